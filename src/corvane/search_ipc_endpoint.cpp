// The endpoint file through which the service announces its search channel, and the channel's tokens.
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "corvane/atomic_file.hpp"
#include "corvane/errors.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/search_ipc_protocol.hpp"

namespace corvane {
namespace {

template <std::size_t N>
std::array<unsigned char, N> _random_bytes() {
    std::array<unsigned char, N> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw RuntimeError("安全随机数不可用");
    }
    return bytes;
}

// "search-endpoint.json.{pid}.{16 hex}.tmp": a name no other writer picks.
std::string _temp_suffix() {
    std::string suffix = "." + std::to_string(platform::current_pid()) + ".";
    for (const unsigned char byte : _random_bytes<8>()) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        suffix += hex;
    }
    return suffix + ".tmp";
}

// The file's bytes; anything that keeps them from being read (size above the limit included) is stale.
std::string _read_endpoint_bytes(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) throw SearchChannelError(ENDPOINT_ERROR);
    if (error || !fs::is_regular_file(status)) throw SearchChannelError(STALE_ENDPOINT_ERROR);
    const auto size = fs::file_size(path, error);
    if (error || size > MAX_ENDPOINT_BYTES) throw SearchChannelError(STALE_ENDPOINT_ERROR);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!fs::exists(path, error) && !error) throw SearchChannelError(ENDPOINT_ERROR);
        throw SearchChannelError(STALE_ENDPOINT_ERROR);
    }
    // Read one byte past the limit so a file that grew after the size check is still refused.
    std::string bytes(MAX_ENDPOINT_BYTES + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw SearchChannelError(STALE_ENDPOINT_ERROR);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

}  // namespace

bool search_tokens_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_search_token() {
    const auto bytes = _random_bytes<32>();
    std::array<unsigned char, 48> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    std::string token(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
    while (!token.empty() && token.back() == '=') token.pop_back();
    for (char& c : token) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return token;
}

void write_search_endpoint(const ProjectPaths& paths, const SearchEndpoint& endpoint) {
    paths.ensure_directories();
    const auto bytes = encode_endpoint(endpoint);
    AtomicWriteOptions options;
    // The token grants searches with the user's Telegram session: nobody else may read it.
    options.prepare = [](const fs::path& temp) { platform::restrict_to_owner(temp); };
    const auto suffix = _temp_suffix();
    fs::path temp = paths.search_endpoint();
    temp += suffix;
    // Claims the temporary name: creation fails when it exists; the writer below removes it in every case.
    platform::write_new_file(temp, {});
    write_atomically(paths.search_endpoint(), bytes, suffix, options);
}

SearchEndpoint read_search_endpoint(const ProjectPaths& paths) {
    const auto bytes = _read_endpoint_bytes(paths.search_endpoint());
    try {
        return decode_endpoint(bytes);
    } catch (const SearchChannelError&) {
        throw SearchChannelError(STALE_ENDPOINT_ERROR);
    }
}

void remove_search_endpoint(const ProjectPaths& paths, std::string_view token) noexcept {
    const auto carries_token = [&] {
        try {
            return search_tokens_equal(read_search_endpoint(paths).token, token);
        } catch (...) {
            return false;
        }
    };
    // Checked twice: an old instance still closing must not delete a newer instance's file.
    if (!carries_token() || !carries_token()) return;
    std::error_code ignored;
    fs::remove(paths.search_endpoint(), ignored);
}

}  // namespace corvane
