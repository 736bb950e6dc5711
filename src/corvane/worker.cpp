// The download worker: claim, bind, resume, guard the disk, stream under a stall watch, move into place.
#include "corvane/worker.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/errors.hpp"
#include "corvane/gateway/errors.hpp"
#include "corvane/naming.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/storage.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// An operating-system error whose text is ours alone, without the platform's wording appended.
class _OsError : public std::system_error {
public:
    _OsError(std::errc code, std::string message)
        : std::system_error(std::make_error_code(code)), message_(std::move(message)) {}
    // This text is what mark_retry() receives. The error code stays available, and the
    // std::system_error handler in _run_claimed() catches this type too.
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

std::string _utf8(const fs::path& path) {
    const auto text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

bool _is_cancellation(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

// Renames; only a file from another volume (the legacy partial folder) is copied across.
void _move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    // A rename that fails for another reason leaves the source in place and goes to the caller as
    // an error.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", from, to, ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Reached only when the copy succeeded, since copy_file() throws otherwise; the source is the
    // only full copy until then.
    fs::remove(from);
}

// Clears what the heartbeat reads when a turn ends, however it ends.
class _TurnScope {
public:
    // Holds references to the worker's own fields, so the scope must end before the worker does.
    _TurnScope(std::optional<std::string>& file, std::optional<DownloadProgress>& progress)
        : file_(file), progress_(progress) {}
    ~_TurnScope() {
        file_.reset();
        progress_.reset();
    }
    _TurnScope(const _TurnScope&) = delete;
    _TurnScope& operator=(const _TurnScope&) = delete;

private:
    std::optional<std::string>& file_;
    std::optional<DownloadProgress>& progress_;
};

// The gateway's download, running as its own task so the monitor can cancel it and wait for its end.
struct _DownloadTask {
    explicit _DownloadTask(const asio::any_io_executor& executor) : finished(executor) {}
    // Set last, after error and result are stored, so whoever sees it set can read both.
    StopSignal finished;
    std::exception_ptr error;
    fs::path result;
    asio::cancellation_signal cancel;
};

// Ends at the first of its waits and cancels the others. It does not say which one it was; the
// monitor loop finds out by testing its conditions again.
awaitable<void> _wait_monitor_interval(Seconds interval, StopSignal& finished, StopSignal* stop) {
    using namespace asio::experimental::awaitable_operators;
    if (stop != nullptr) {
        co_await (sleep_for(interval) || finished.wait() || stop->wait());
    } else {
        co_await (sleep_for(interval) || finished.wait());
    }
}

}  // namespace

// Bookkeeping of one download, shared by the monitor loop and the progress callback. The loop
// measures the stall from last_progress; the callback moves that time and derives the speed from
// started and offset.
struct DownloadWorker::Attempt {
    std::string file_name;
    std::optional<std::int64_t> expected_size;
    std::int64_t offset = 0;
    bool resumed = false;
    MonotonicTime started{};
    MonotonicTime last_progress{};
    std::int64_t last_downloaded = 0;
};

DiskGuard::DiskGuard(fs::path folder, FreeSpaceFunction free_space)
    : folder_(std::move(folder)), free_space_(std::move(free_space)) {}

bool DiskGuard::has_space(std::optional<std::int64_t> expected_size) const {
    // An unknown or negative size counts as zero, so the reserve alone is still required. For 500
    // bytes to fetch, the folder needs 500 plus SAFETY_FREE_BYTES.
    const std::int64_t needed = std::max<std::int64_t>(0, expected_size.value_or(0)) + SAFETY_FREE_BYTES;
    return free_space_(folder_) >= static_cast<std::uint64_t>(needed);
}

std::int64_t _retry_delay(std::int64_t attempts) {
    constexpr auto quick = std::size(QUICK_RETRY_DELAYS);
    // Attempts count from 1, so attempt 1 takes the first quick delay. Zero, negative and too
    // large counts fall through to the long delay, which keeps the index inside the table.
    if (attempts >= 1 && static_cast<std::size_t>(attempts) <= quick) return QUICK_RETRY_DELAYS[attempts - 1];
    return LONG_RETRY_SECONDS;
}

std::optional<double> _percent(std::int64_t downloaded, std::optional<std::int64_t> total) {
    // Without a positive total there is no percentage, which also rules out a division by zero. 50
    // of 200 gives 25; 250 of 200 is held at 100.
    if (!total || *total <= 0) return std::nullopt;
    const double value = static_cast<double>(downloaded) * 100.0 / static_cast<double>(*total);
    return std::clamp(value, 0.0, 100.0);
}

// Decides how much of a partial file can be kept, and changes the file to match. The result is the
// offset the gateway continues from; equality with the expected size means that nothing is left to
// fetch.
std::int64_t _resume_offset(const fs::path& part_path, std::optional<std::int64_t> expected_size) {
    if (!fs::exists(part_path)) return 0;
    if (!expected_size) {
        // Without an expected size a partial file cannot be judged complete or too long, so the
        // download starts afresh.
        fs::remove(part_path);
        return 0;
    }
    const auto size = static_cast<std::int64_t>(fs::file_size(part_path));
    if (size > *expected_size) {
        fs::remove(part_path);
        return 0;
    }
    // Returned before the rounding below, which would cut the tail off a complete file whose size
    // is not a multiple of the chunk size.
    if (size == *expected_size) return size;
    // Rounds down to whole chunks: two chunks plus 5 bytes resume after two chunks, and less than
    // one chunk resumes at 0.
    const std::int64_t rounded = size - size % DOWNLOAD_CHUNK_SIZE;
    // The file is cut to the returned offset, so its length and the position where new data begins
    // agree.
    if (rounded != size) fs::resize_file(part_path, static_cast<std::uintmax_t>(rounded));
    return rounded;
}

DownloadWorker::DownloadWorker(ProjectPaths paths, StateStore& state, TelegramGateway& gateway,
                               WorkerOptions options)
    : paths_(std::move(paths)),
      state_(state),
      gateway_(gateway),
      options_(std::move(options)),
      disk_guard_(paths_.downloads, {}) {
    if (!options_.download_root) {
        // Captures a copy of the path instead of the worker, so the function does not depend on
        // the worker's address.
        options_.download_root = [downloads = paths_.downloads] { return downloads; };
    }
    if (!options_.free_space) {
        options_.free_space = [](const fs::path& folder) { return platform::free_space_bytes(folder); };
    }
    if (!options_.clock) options_.clock = steady_clock_function();
    // Replaces the guard from the initializer list, which had an empty function because the
    // default for free_space is only settled above.
    disk_guard_ = DiskGuard(paths_.downloads, options_.free_space);
}

std::int64_t DownloadWorker::recover() {
    return static_cast<std::int64_t>(state_.recover_inflight().size());
}

// Runs one job after another. Completed, retried and permanently failed jobs lead straight to the
// next claim; only the idle and disk outcomes pause. Exceptions that run_one() lets through end
// the loop.
awaitable<void> DownloadWorker::run(StopSignal& stop) {
    while (!stop.is_set()) {
        const std::string outcome = co_await run_one(&stop);
        if (outcome == OUTCOME_STOPPED) co_return;
        if (outcome == OUTCOME_IDLE) {
            // A stop request cuts the pause short, and the loop condition then ends the run.
            co_await wait_or_stop(stop, options_.idle_pause);
        } else if (outcome == OUTCOME_DISK_PAUSED) {
            co_await wait_or_stop(stop, options_.disk_pause);
        }
    }
}

awaitable<std::string> DownloadWorker::run_one(StopSignal* stop) {
    std::optional<DownloadJob> job = state_.claim_next();
    if (!job) co_return OUTCOME_IDLE;
    // Lives in the coroutine frame, so the fields stay filled across every suspension and are
    // cleared when the turn returns or throws.
    _TurnScope scope(current_file_, progress_);
    co_return co_await _run_claimed(std::move(*job), stop);
}

awaitable<std::string> DownloadWorker::_run_claimed(DownloadJob job, StopSignal* stop) {
    // Matches the name build_part_path() uses, so the same job can be found in the old temp
    // folder.
    const std::string part_name =
        std::to_string(job.chat_id) + "_" + std::to_string(job.message_id) + ".part";
    const fs::path legacy = paths_.assert_within_root(paths_.temp / part_name);
    std::optional<fs::path> part_path;
    std::string outcome;
    try {
        if (!job.output_root) {
            // A job without a root is bound once and keeps that root on later attempts. An old
            // partial file ties it to the default downloads folder; otherwise the currently
            // configured root is taken.
            const fs::path choice = fs::exists(legacy) ? paths_.downloads : options_.download_root();
            job = state_.bind_output_root(job, choice);
        }
        if (!job.output_root) throw RuntimeError("下载任务缺少输出目录");
        const fs::path root = *job.output_root;

        const fs::path final_path = build_final_path(paths_, job.group_title, job.message, root);
        fs::create_directories(final_path.parent_path());

        const fs::path partial_folder = ensure_partial_directory(root);
        part_path = build_part_path(root, job.chat_id, job.message_id);
        // The folder is worked out by two functions. They must agree, because the check after the
        // download tests against partial_folder while the file is written to part_path.
        if (part_path->parent_path() != partial_folder) throw RuntimeError("断点目录解析不一致");

        if (fs::exists(legacy) && legacy != *part_path) {
            // With two partial files there is no telling which to continue, so neither is touched.
            // The error reaches the std::system_error handler and the job waits for a retry.
            if (fs::exists(*part_path)) throw _OsError(std::errc::file_exists, PARTIAL_CONFLICT_MESSAGE);
            _move_file(legacy, *part_path);
        }

        // Set before any download, since _download() copies the name into its progress reports.
        current_file_ = _utf8(final_path.filename());
        const std::optional<std::int64_t> expected = job.message.size;

        std::error_code probe;
        // Covers a turn that moved the file into place but ended before recording it. A matching
        // size is taken as completion, so the job is recorded without fetching again.
        if (expected && fs::is_regular_file(final_path, probe) &&
            static_cast<std::int64_t>(fs::file_size(final_path)) == *expected) {
            fs::remove(*part_path);
            state_.mark_completed(job, final_path);
            co_return OUTCOME_COMPLETED;
        }

        const std::int64_t offset = _resume_offset(*part_path, expected);
        // A zero-byte job has no partial file to move; it is fetched like any other.
        if (expected && offset == *expected && fs::exists(*part_path)) {
            // An earlier turn fetched everything but did not move it, so the rename is all that
            // remains.
            fs::rename(*part_path, final_path);
            state_.mark_completed(job, final_path);
            co_return OUTCOME_COMPLETED;
        }

        std::optional<std::int64_t> remaining;
        // Only the missing bytes need room: with 100 expected and 40 on disk, 60 are asked for.
        if (expected) remaining = std::max<std::int64_t>(0, *expected - offset);
        const bool default_root = resolve_path(root) == resolve_path(paths_.downloads);
        // Another root gets its own guard, because it may lie on a volume with different free
        // space.
        const bool has_space = default_root ? disk_guard_.has_space(remaining)
                                            : DiskGuard(root, options_.free_space).has_space(remaining);
        if (!has_space) {
            // Uses the fixed disk pause instead of the attempt-based delay, and the outcome makes
            // run() pause as well before it claims again.
            state_.mark_retry(job, LOW_DISK_MESSAGE, DISK_PAUSE_SECONDS);
            co_return OUTCOME_DISK_PAUSED;
        }

        bool stopped = false;
        fs::path written = co_await _download(job, *part_path, offset, stop, stopped);
        if (stopped) {
            // A stop is not a failure: the job is released without a retry delay, and the partial
            // file stays for a later turn to resume.
            state_.release(job);
            co_return OUTCOME_STOPPED;
        }

        // The gateway returns the path it wrote, which must lie in the partial folder. Another
        // name there is changed to part_path, where the size check and a later resume look.
        written = assert_download_path(partial_folder, written);
        if (written != *part_path) fs::rename(written, *part_path);

        std::error_code ec;
        const bool size_matches = expected && fs::is_regular_file(*part_path, ec) &&
                                  static_cast<std::int64_t>(fs::file_size(*part_path, ec)) == *expected &&
                                  !ec;
        // The partial file is kept. On the next attempt _resume_offset() continues a short one and
        // removes one that is too long.
        if (!size_matches) throw TransientTelegramError(SIZE_MISMATCH_MESSAGE);

        // The move comes before the record, so a failed rename leads to a retry and no job is
        // marked completed without its file in place.
        fs::rename(*part_path, final_path);
        // A finished download shows that the chat can be read, so an access error recorded earlier
        // is cleared.
        state_.set_access_error(job.chat_id, std::nullopt);
        state_.mark_completed(job, final_path);
        outcome = OUTCOME_COMPLETED;
    } catch (const boost::system::system_error& error) {
        // The download task has already been cancelled and awaited; give the job back.
        if (_is_cancellation(error)) state_.release(job);
        throw;
    } catch (const AuthenticationRequiredError&) {
        // Stays 'downloading' until the next start's recovery.
        throw;
    } catch (const PermanentMessageError& error) {
        // Empty when the failure came before the path was worked out. A failed removal is ignored
        // so that the job is still marked.
        if (part_path) {
            std::error_code ignored;
            fs::remove(*part_path, ignored);
        }
        state_.mark_permanent_error(job, error.what());
        outcome = OUTCOME_PERMANENT_ERROR;
    } catch (const GroupAccessError& error) {
        // The error is kept on the chat as well as on the job, until a later download from that
        // chat completes.
        state_.set_access_error(job.chat_id, std::string(error.what()));
        state_.mark_retry(job, error.what(), static_cast<double>(LONG_RETRY_SECONDS));
        outcome = OUTCOME_RETRY_WAIT;
    } catch (const TransientTelegramError& error) {
        state_.mark_retry(job, error.what(), static_cast<double>(_retry_delay(job.attempts)));
        outcome = OUTCOME_RETRY_WAIT;
    } catch (const std::system_error& error) {
        // Filesystem errors from the renames, size queries and folder creation above end here too,
        // as does the conflict between two partial files.
        state_.mark_retry(job, error.what(), static_cast<double>(_retry_delay(job.attempts)));
        outcome = OUTCOME_RETRY_WAIT;
    }
    co_return outcome;
}

awaitable<fs::path> DownloadWorker::_download(const DownloadJob& job, const fs::path& part_path,
                                              std::int64_t offset, StopSignal* stop, bool& stopped) {
    const auto executor = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>();
    attempt->file_name = current_file_.value_or(std::string());
    attempt->expected_size = job.message.size;
    attempt->offset = offset;
    attempt->resumed = offset > 0;
    attempt->started = options_.clock();
    attempt->last_progress = attempt->started;
    // Starting at the resume offset keeps a first report of bytes already on disk from counting as
    // progress.
    attempt->last_downloaded = offset;
    // Published before the first callback, so a resumed job shows its starting percentage at once.
    progress_ = DownloadProgress{
        attempt->file_name, offset, job.message.size, _percent(offset, job.message.size), 0.0,
        attempt->resumed};

    auto task = std::make_shared<_DownloadTask>(executor);
    asio::co_spawn(
        executor,
        gateway_.download_message(
            job.chat_id, job.message_id, part_path, offset,
            [this, attempt](std::int64_t downloaded, std::optional<std::int64_t> total) {
                // The callback uses the worker itself, which is one reason why _download() does
                // not return before the task has ended.
                _on_progress(*attempt, downloaded, total);
            }),
        asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr error, fs::path result) {
            task->error = std::move(error);
            task->result = std::move(result);
            task->finished.set();
        }));

    bool stalled = false;
    std::exception_ptr failure;
    try {
        while (!task->finished.is_set()) {
            if (stop != nullptr && stop->is_set()) {
                stopped = true;
                break;
            }
            // Measured from the last growth in bytes, or from the start when none has come, so a
            // download that reports nothing is caught too.
            if (options_.clock() - attempt->last_progress >= options_.stall_time) {
                stalled = true;
                break;
            }
            co_await _wait_monitor_interval(options_.monitor_interval, task->finished, stop);
        }
    } catch (...) {
        // co_await is not allowed inside a catch block, so the exception is stored and the cleanup
        // runs below it.
        failure = std::current_exception();  // the worker itself is being cancelled
    }

    // Reached with the task still running after a stop, a stall or the worker's own cancellation.
    // Waiting for its end keeps it from writing the partial file once the job has been given back
    // or scheduled again.
    if (!task->finished.is_set()) {
        task->cancel.emit(asio::cancellation_type::terminal);
        // A cancelled coroutine cannot suspend; shield the wait for the task's end, then restore.
        if (failure) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await task->finished.wait();
        if (failure) co_await asio::this_coro::reset_cancellation_state();
    }
    // The order sets which cause wins: the worker's cancellation, then a stop, then a stall. The
    // error a cancelled task ends with is dropped; only a task that ended by itself reports its
    // own.
    if (failure) std::rethrow_exception(failure);
    if (stopped) co_return fs::path();
    if (stalled) throw TransientTelegramError(STALLED_MESSAGE);
    if (task->error) std::rethrow_exception(task->error);
    co_return task->result;
}

void DownloadWorker::_on_progress(Attempt& attempt, std::int64_t downloaded,
                                  std::optional<std::int64_t> total) {
    const MonotonicTime now = options_.clock();
    // Only a count above the highest so far resets the stall time; repeated or lower reports do
    // not keep a download alive.
    if (downloaded > attempt.last_downloaded) {
        attempt.last_downloaded = downloaded;
        attempt.last_progress = now;
    }
    // The total reported by the gateway comes first; the size from the message fills in when there
    // is none.
    const std::optional<std::int64_t> shown_total = total ? total : attempt.expected_size;
    const double elapsed = seconds_between(attempt.started, now);
    // Bytes from earlier attempts are left out: resuming at 40 and reaching 100 after 30 seconds
    // gives 2 bytes per second, not 3.3. A zero elapsed time gives 0 instead of a division by
    // zero.
    const double speed =
        elapsed > 0.0 ? static_cast<double>(std::max<std::int64_t>(0, downloaded - attempt.offset)) / elapsed
                      : 0.0;
    progress_ =
        DownloadProgress{attempt.file_name, downloaded, shown_total, _percent(downloaded, shown_total), speed,
                         attempt.resumed};
}

}  // namespace corvane
