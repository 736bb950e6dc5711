// Safe Windows names, the collection folder of a message and the final path of a download.
#include "corvane/naming.hpp"

#include <algorithm>
#include <array>

#include <date/tz.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>

#include "corvane/errors.hpp"
#include "corvane/storage.hpp"
#include "corvane/text.hpp"

namespace corvane {
namespace {

// Builds the path a message's video is stored under: a chat folder, a collection folder and a file
// name that starts with the message id. Titles, original names and extensions pass through
// sanitize_windows_name before they become path components. The folders are settled first, because
// the file name gets only the length they leave. Lengths count code points, not UTF-8 bytes. The
// finished path goes through assert_download_path together with the resolved root.
constexpr std::size_t MAX_PATH_LENGTH = 240;
constexpr std::size_t MAX_FILE_NAME_LENGTH = 180;
constexpr std::size_t MIN_FILE_NAME_LENGTH = 32;
constexpr std::size_t ORIGINAL_NAME_LENGTH = 150;
constexpr std::size_t DIGEST_SUFFIX_LENGTH = 10;
constexpr const char* MONTH_ZONE = "Asia/Shanghai";

bool _is_forbidden(char32_t c) {
    static constexpr std::u32string_view FORBIDDEN = U"<>:\"/\\|?*";
    return c <= 0x1F || FORBIDDEN.find(c) != std::u32string_view::npos;
}

void _strip_trailing_spaces_and_dots(std::u32string& name) {
    while (!name.empty() && (name.back() == U' ' || name.back() == U'.')) name.pop_back();
}

// Compares the whole part before the first dot, in upper case: "nul.tar.gz" is caught as "NUL",
// while "console" passes because it merely begins with "CON".
bool _is_reserved(std::u32string_view name) {
    const std::u32string_view stem = name.substr(0, name.find(U'.'));
    std::u32string upper;
    for (const char32_t c : stem) upper.push_back(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    const std::string text = to_utf8(upper);
    return std::find(WINDOWS_RESERVED.begin(), WINDOWS_RESERVED.end(), text) != WINDOWS_RESERVED.end();
}

// Four digits, "-", two digits, digits of any script: the shape of a month folder.
bool _looks_like_month(std::string_view name) {
    const std::u32string cps = to_code_points(name);
    if (cps.size() != 7 || cps[4] != U'-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
        if (!u_isdigit(static_cast<UChar32>(cps[i]))) return false;
    }
    return true;
}

std::string _sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw RuntimeError("SHA-256 计算失败");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(HEX[digest[i] >> 4]);
        hex.push_back(HEX[digest[i] & 0x0F]);
    }
    return hex;
}

// The zone decides the month: 16:30 UTC on 31 January 2024 is already 00:30 on 1 February in
// Shanghai, so the folder is "2024-02".
std::string _month_folder(Instant date) {
    const date::zoned_time<std::chrono::microseconds> local{date::locate_zone(MONTH_ZONE), date};
    return date::format("%Y-%m", std::chrono::floor<std::chrono::seconds>(local.get_local_time()));
}

}  // namespace

std::string sanitize_windows_name(std::string_view value, std::size_t max_length) {
    std::u32string name = to_code_points(value);
    std::replace_if(name.begin(), name.end(), _is_forbidden, U'_');
    _strip_trailing_spaces_and_dots(name);
    if (name.empty()) return "_";
    // Inserted before the cut so that the prefix counts towards max_length.
    if (_is_reserved(name)) name.insert(name.begin(), U'_');
    if (name.size() > max_length) name.resize(max_length);
    // The cut can leave a space or dot at the end that stood in the middle before: "ab. cd" cut to
    // 4 is "ab. ", which becomes "ab".
    _strip_trailing_spaces_and_dots(name);
    if (name.empty()) return "_";
    return to_utf8(name);
}

std::string collection_directory(const MessageInfo& message) {
    if (!message.collection_title || message.collection_title->empty()) return _month_folder(message.date);
    const std::string& title = *message.collection_title;
    // "A/B" and "A:B" both come out as "A_B"; the digest is taken from the original title, so
    // their folders differ. A title "2024-05" survives unchanged but still gets the suffix,
    // because it has the shape of a month.
    std::string directory = sanitize_windows_name(title);
    // A changed title gets a digest so two titles that sanitize alike stay apart, and no title can pass
    // for a month folder.
    if (directory != title || _looks_like_month(directory)) {
        directory += "_" + _sha256_hex(title).substr(0, DIGEST_SUFFIX_LENGTH);
    }
    return directory;
}

fs::path build_final_path(const ProjectPaths& paths, const std::string& group_title,
                          const MessageInfo& message, const std::optional<fs::path>& download_root) {
    const std::string chat_folder =
        sanitize_windows_name(group_title + "_" + std::to_string(message.chat_id));
    const fs::path root = resolve_path(download_root ? *download_root : paths.downloads);
    const fs::path parent =
        root / path_from_utf8(chat_folder) / path_from_utf8(collection_directory(message));

    const std::size_t parent_length = code_point_length(path_to_utf8(parent));
    // The 1 is the separator before the file name, and the comparison keeps the unsigned
    // subtraction from wrapping. A parent of 100 leaves 139, which becomes the limit; a parent of
    // 40 leaves 199, capped at 180; a parent of 230 leaves 9, raised to 32, so the minimum
    // outranks the total length.
    const std::size_t room = parent_length + 1 < MAX_PATH_LENGTH ? MAX_PATH_LENGTH - parent_length - 1 : 0;
    const std::size_t limit = std::min(MAX_FILE_NAME_LENGTH, std::max(MIN_FILE_NAME_LENGTH, room));

    const std::string id = std::to_string(message.message_id);
    std::string name;
    if (message.original_name && !message.original_name->empty()) {
        const std::string safe = sanitize_windows_name(*message.original_name, ORIGINAL_NAME_LENGTH);
        // The id stands in front and a cut takes from the end, so the id survives: it has at most
        // 20 characters and limit is at least 32.
        name = sanitize_windows_name(id + "_" + safe, limit);
    } else {
        name = id + "_video" + (message.extension.empty() ? std::string(".mp4") : message.extension);
        // The extension comes from outside too; one that would not survive as a Windows name (a separator,
        // "..", a device name, an overlong text) is made safe like any other name.
        const std::string safe = sanitize_windows_name(name, limit);
        if (safe != name) name = safe;
    }
    return assert_download_path(root, parent / path_from_utf8(name));
}

}  // namespace corvane
