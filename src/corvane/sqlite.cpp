// SQLite connection, statement and transaction owners; every SQLite failure becomes a DatabaseError.
#include "corvane/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace corvane {
namespace {

// The message has to be fetched before another call on the connection replaces it; the exception
// then keeps its own copy. Without a connection the text comes from the code alone.
[[noreturn]] void _fail(sqlite3* db, int code) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
    throw DatabaseError(message != nullptr ? message : "SQLite error", extended);
}

// SQLite expects file names in UTF-8 on every platform, including Windows, where the native path
// is UTF-16.
std::string _u8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

Database::Database(const std::filesystem::path& file, OpenMode mode) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (mode == OpenMode::READ_WRITE) flags = SQLITE_OPEN_READWRITE;
    if (mode == OpenMode::READ_ONLY) flags = SQLITE_OPEN_READONLY;
    // NOMUTEX turns off SQLite's own locking of the connection, so one Database must not be used
    // by two threads at the same time.
    const int code = sqlite3_open_v2(_u8(file).c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. Message and code are copied
        // first, because closing that handle frees them.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        const int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : code;
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(message, extended);
    }
    // From here on calls return extended codes, so a DatabaseError can tell a foreign key
    // violation from other constraint failures.
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
    close();
}

// Can be called repeatedly: the null check makes the destructor's later call do nothing.
void Database::close() {
    if (db_ == nullptr) return;
    // Statements are owned by RAII objects that outlive no connection, so v2 only guards against leaks.
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

// All use of the connection goes through here, so work after close() ends in a DatabaseError, not
// in a null handle.
sqlite3* Database::handle() const {
    if (db_ == nullptr) throw DatabaseError("数据库连接已关闭", SQLITE_MISUSE);
    return db_;
}

void Database::check(int code) const {
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) _fail(db_, code);
}

void Database::execute(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string text(sql);
    check(sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, nullptr));
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(handle());
}

void Database::set_busy_timeout(int milliseconds) {
    check(sqlite3_busy_timeout(handle(), milliseconds));
}

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
    db.check(sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr));
    // SQLite reports success with a null statement for text that holds only blanks or comments.
    if (stmt_ == nullptr) throw DatabaseError("空的 SQL 语句", SQLITE_MISUSE);
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// The source is left with a null statement, which sqlite3_finalize ignores, so the statement is
// freed once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::bind(int index, std::int64_t value) {
    db_->check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    db_->check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as a freshly formatted
    // date can be bound.
    db_->check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    db_->check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    // The statement keeps its own error; reset it so a later reuse starts clean.
    const std::string message = sqlite3_errmsg(db_->handle());
    const int extended = sqlite3_extended_errcode(db_->handle());
    sqlite3_reset(stmt_);
    throw DatabaseError(message, extended);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset alone keeps the old parameters; clearing them stops a value from a previous
    // use leaking into the next one.
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
    // Text first, length second: fetching the text may convert the value and change its byte
    // count. NULL reads as an empty string here; column_optional_text keeps the two apart.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_int64(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

Transaction::Transaction(Database& db, TransactionMode mode) : db_(db) {
    // IMMEDIATE takes the write lock now, while a plain BEGIN takes it only at the first write.
    db_.execute(mode == TransactionMode::IMMEDIATE ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (!open_) return;
    // A failed statement may already have ended the transaction; ROLLBACK then reports an error we ignore.
    if (db_.is_open()) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.execute("COMMIT");
    // Cleared only after COMMIT succeeded; if it throws, the destructor still rolls back.
    open_ = false;
}

}  // namespace corvane
