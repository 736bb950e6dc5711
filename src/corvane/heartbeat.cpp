// The heartbeat file: sorted one-line JSON replaced atomically, read tolerantly.
#include <system_error>

#include "corvane/atomic_file.hpp"
#include "corvane/errors.hpp"
#include "corvane/json_text.hpp"
#include "corvane/observability.hpp"

namespace corvane {
namespace {

constexpr std::string_view TEMP_SUFFIX = ".new";
// Readers hold the file open for a moment at every look, which refuses a Windows rename meanwhile.
constexpr int RENAME_ATTEMPTS = 20;

}  // namespace

void HeartbeatWriter::write(const nlohmann::json& snapshot) const {
    if (!snapshot.is_object()) throw TypeError("心跳快照必须是 JSON 对象");
    AtomicWriteOptions options;
    options.rename_attempts = RENAME_ATTEMPTS;
    write_atomically(path_, dump_sorted_json(snapshot) + "\n", TEMP_SUFFIX, options);
}

nlohmann::json HeartbeatWriter::read() const {
    std::string text;
    try {
        text = read_file_bytes(path_);
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return nlohmann::json::object();
        throw;
    }
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        throw ValidationError(error.what());
    }
    if (!value.is_object()) throw ValidationError("心跳文件必须包含 JSON 对象");
    return value;
}

}  // namespace corvane
