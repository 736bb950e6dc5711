// The fake's file cache: generated media bytes downloaded into files_directory as TDLib does it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shapes.hpp"
#include "world.hpp"

namespace corvane::fake_td {

// Byte `offset` of a generated file with this seed.
std::uint8_t generated_byte(std::int64_t offset, int seed);

class FileStore {
public:
    using UpdateSink = std::function<void(json update)>;
    using AnswerSink = std::function<void(const json& request, json result)>;

    FileStore(std::filesystem::path files_directory, FakeTransfer transfer, UpdateSink update,
              AnswerSink answer);
    ~FileStore();
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    int add(std::int64_t chat_id, std::int64_t message_id, const FakeMedia& media);
    [[nodiscard]] bool has(int file_id) const { return files_.contains(file_id); }
    [[nodiscard]] json object(int file_id) const;
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> owner(int file_id) const;

    // downloadFile after its arguments were checked; answers now or when the download ends.
    void download(const json& request, int file_id, std::int64_t offset, std::int64_t limit, int priority,
                  bool synchronous);
    void cancel(int file_id);
    void remove(int file_id);
    // readFilePart: the bytes, or an error object when they are not in the cache.
    [[nodiscard]] json read_part(int file_id, std::int64_t offset, std::int64_t count) const;

    // Moves up to `budget` bytes of the active downloads onto disk.
    void pump(std::int64_t budget);
    [[nodiscard]] bool has_pending_bytes() const;
    // Aborts every waiting synchronous download, as TDLib does on close.
    void abort_all();

private:
    struct Waiter {
        json request;
        std::int64_t offset = 0;
        std::int64_t limit = 0;
    };
    struct File {
        int id = 0;
        std::int64_t chat_id = 0;
        std::int64_t message_id = 0;
        FakeMedia media;
        std::filesystem::path final_path;
        std::filesystem::path temp_path;
        std::vector<std::pair<std::int64_t, std::int64_t>>
            ranges;  // downloaded [begin, end), disjoint, sorted
        bool completed = false;
        int fd = -1;
        bool active = false;
        std::int64_t download_offset = 0;
        std::int64_t download_limit = 0;
        int priority = 0;
        std::vector<Waiter> waiters;
        std::int64_t delivered = 0;
    };

    [[nodiscard]] std::filesystem::path _current_path(const File& f) const;
    [[nodiscard]] static std::int64_t _prefix(const File& f, std::int64_t from);
    [[nodiscard]] static bool _covers(const File& f, std::int64_t offset, std::int64_t limit);
    [[nodiscard]] bool _stalled(const File& f) const;
    [[nodiscard]] static std::optional<std::pair<std::int64_t, std::int64_t>> _next_gap(const File& f);
    [[nodiscard]] json _object(const File& f) const;
    void _finish(File& f);
    bool _write(File& f, std::int64_t at, std::int64_t count);
    void _close(File& f);

    std::filesystem::path files_directory_;
    FakeTransfer transfer_;
    UpdateSink update_;
    AnswerSink answer_;
    std::map<int, File> files_;
    int next_id_ = 1;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace corvane::fake_td
