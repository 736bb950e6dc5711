// TelegramClientGateway::download_message: TDLib downloads into its cache, the adapter moves each 512 KiB
// step into the destination as soon as TDLib has it, then drops TDLib's copy.
#include <openssl/evp.h>

#include <algorithm>
#include <span>
#include <utility>

#include "corvane/gateway/async_event.hpp"
#include "corvane/gateway/normalize.hpp"
#include "corvane/gateway/td_client.hpp"
#include "corvane/gateway/tdlib_gateway.hpp"
#include "corvane/platform/transfer_file.hpp"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int DOWNLOAD_PRIORITY = 32;

// What the one synchronous downloadFile request answered, once it has.
struct _DownloadCall {
    bool done = false;
    std::exception_ptr failure;
    json file;
};

json _local_of(const json& file) {
    return file.is_object() ? file.value("local", json::object()) : json::object();
}

bool _is_complete(const json& file) {
    return _local_of(file).value("is_downloading_completed", false);
}

std::string _local_path(const json& file) {
    return _local_of(file).value("path", "");
}

// Where the bytes TDLib holds without a gap from `position` end.
std::int64_t _readable_end(const json& file, std::int64_t position) {
    const json local = _local_of(file);
    const auto start = local.value("download_offset", std::int64_t{0});
    const auto prefix = local.value("downloaded_prefix_size", std::int64_t{0});
    if (_is_complete(file)) {
        const auto size = file.value("size", std::int64_t{0});
        return size > 0 ? size : start + prefix;
    }
    if (start <= position && start + prefix > position) return start + prefix;
    return position;
}

fs::path _from_utf8(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Decodes TDLib's base64 into `out`; returns the number of bytes, or -1 for malformed text.
std::int64_t _decode_base64(const std::string& text, std::span<std::byte> out) {
    if (text.size() % 4 != 0 || text.size() / 4 * 3 > out.size() + 2) return -1;
    std::vector<unsigned char> decoded(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return -1;
    std::size_t length = static_cast<std::size_t>(n);
    if (!text.empty() && text.back() == '=') --length;  // the block decoder counts padding as zero bytes
    if (text.size() > 1 && text[text.size() - 2] == '=') --length;
    if (length > out.size()) return -1;
    std::copy_n(reinterpret_cast<const std::byte*>(decoded.data()), length, out.begin());
    return static_cast<std::int64_t>(length);
}

std::optional<std::int64_t> _retry_after(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TdLibError& e) {
        const MappedError mapped = _mapped_error(e);
        if (const auto* transient = std::get_if<TransientTelegramError>(&mapped))
            return transient->retry_after();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

awaitable<void> TelegramClientGateway::_copy_range(std::int64_t file_id, std::int64_t from,
                                                   std::int64_t count, std::vector<std::byte>& buffer) {
    const auto target = std::span<std::byte>(buffer.data(), static_cast<std::size_t>(count));
    std::string path = _local_path(watched_files_[file_id]);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!path.empty()) {
            try {
                if (platform::read_file_at(_from_utf8(path), static_cast<std::uint64_t>(from), target) ==
                    target.size()) {
                    co_return;
                }
            } catch (const fs::filesystem_error&) {
                // TDLib may just have moved its finished file; ask where it is now.
            }
        }
        if (attempt == 0) path = _local_path(co_await _call(_td("getFile", "file_id", file_id)));
    }
    // TDLib's own read: slower, for a cache this process cannot open directly.
    const json part = co_await _call(_td("readFilePart", "file_id", file_id, "offset", from, "count", count));
    if (_decode_base64(part.value("data", ""), target) != count) {
        throw RuntimeError("TDLib 返回的文件数据不完整");
    }
}

awaitable<void> TelegramClientGateway::_transfer(std::int64_t file_id, platform::OutputFile& destination,
                                                 std::int64_t offset, std::optional<std::int64_t> total,
                                                 const DownloadProgressCallback& progress) {
    const std::shared_ptr<TdClient> client = client_;
    std::shared_ptr<_DownloadCall> call;
    const std::weak_ptr<AsyncEvent> file_event = file_event_;
    const auto start_download = [&](std::int64_t from) {
        call = std::make_shared<_DownloadCall>();
        // The synchronous form answers once the download has ended, with its error if it failed; the
        // steps in between arrive as updateFile.
        client->async_request(_td("downloadFile", "file_id", file_id, "priority", DOWNLOAD_PRIORITY, "offset",
                                  from, "limit", 0, "synchronous", true),
                              [call, file_event](std::exception_ptr failure, json file) {
                                  call->done = true;
                                  call->failure = failure;
                                  call->file = std::move(file);
                                  if (const auto event = file_event.lock()) event->notify_all();
                              });
    };

    watched_files_[file_id] = json::object();
    std::vector<std::byte> buffer(static_cast<std::size_t>(DOWNLOAD_CHUNK_SIZE));
    std::int64_t downloaded = offset;
    std::int64_t unsynced = 0;
    MonotonicTime last_sync = _monotonic_now();
    std::exception_ptr failure;
    try {
        start_download(offset);
        for (;;) {
            const bool answered = call->done;
            const std::uint64_t updates_seen = file_updates_;
            if (answered && !call->failure && call->file.is_object()) watched_files_[file_id] = call->file;
            const json file = watched_files_[file_id];
            const bool complete = _is_complete(file);
            const std::int64_t end = _readable_end(file, downloaded);
            // Whole steps while TDLib is still downloading; the last, shorter one once the file is complete.
            while (end - downloaded >= DOWNLOAD_CHUNK_SIZE || (complete && downloaded < end)) {
                const std::int64_t count = std::min(DOWNLOAD_CHUNK_SIZE, end - downloaded);
                co_await _copy_range(file_id, downloaded, count, buffer);
                destination.write(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(count)));
                downloaded += count;
                unsynced += count;
                if (progress) progress(downloaded, total);
                const MonotonicTime now = _monotonic_now();
                if (unsynced >= SYNC_BYTES || seconds_between(last_sync, now) >= SYNC_SECONDS) {
                    destination.sync();
                    unsynced = 0;
                    last_sync = now;
                }
            }
            if (complete && downloaded >= end) break;
            // News that came in while this round was copying is looked at before waiting for more.
            if (file_updates_ != updates_seen || call->done != answered) continue;
            if (answered) {
                if (!call->failure) throw RuntimeError("Telegram 下载意外中断");
                const auto wait = _retry_after(call->failure);
                if (!wait || *wait > options_.flood_sleep_threshold) std::rethrow_exception(call->failure);
                co_await _sleep(std::chrono::seconds(*wait));
                start_download(downloaded);
                continue;
            }
            co_await file_event_->wait();
        }
        destination.sync();
    } catch (...) {
        failure = std::current_exception();
    }
    watched_files_.erase(file_id);
    if (failure) {
        // Stop TDLib's transfer and drop its copy at once; nobody waits for the answers.
        client->send(_td("cancelDownloadFile", "file_id", file_id, "only_if_pending", false));
        client->send(_td("deleteFile", "file_id", file_id));
        std::rethrow_exception(failure);
    }
    // The destination holds the video now: TDLib's copy in its cache would only double the disk space.
    co_await _call(_td("deleteFile", "file_id", file_id));
}

awaitable<fs::path> TelegramClientGateway::download_message(std::int64_t chat_id, std::int64_t message_id,
                                                            fs::path destination, std::int64_t offset,
                                                            DownloadProgressCallback progress) {
    _require_client();
    try {
        co_await _ensure_chat(chat_id);
        json message;
        bool missing = false;
        try {
            message = co_await _call(
                _td("getMessage", "chat_id", chat_id, "message_id", _tdlib_message_id(message_id)));
        } catch (const TdLibError& e) {
            // TDLib words a missing message as 404 "Not Found" or, in places, as "Message not found".
            if (e.code() != 404 && std::string_view(e.what()) != "Message not found") throw;
            missing = true;
        }
        if (missing) throw PermanentMessageError("消息不存在或已被删除");
        const json* file = _media_file(message);
        if (file == nullptr || !file->contains("id")) throw PermanentMessageError("消息没有可下载的媒体");
        const auto file_id = file->value("id", std::int64_t{0});
        std::optional<std::int64_t> total;
        if (const auto size = file->value("size", std::int64_t{0}); size > 0 && _has_document(message))
            total = size;

        if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
        const auto output =
            platform::OutputFile::open(destination, offset > 0 ? platform::OutputFile::Mode::APPEND
                                                               : platform::OutputFile::Mode::TRUNCATE);
        co_await _transfer(file_id, *output, offset, total, progress);
    } catch (...) {
        _rethrow_mapped(std::current_exception());
    }
    co_return destination;
}

}  // namespace corvane
