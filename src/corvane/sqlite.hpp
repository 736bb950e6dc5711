// A small RAII layer over the SQLite C API: connection, prepared statement, transaction guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

// A failure reported by SQLite; what() is SQLite's own message.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    // SQLite's extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_FOREIGNKEY, ...).
    [[nodiscard]] int code() const noexcept { return code_; }

private:
    int code_;
};

enum class OpenMode { READ_WRITE_CREATE, READ_WRITE, READ_ONLY };

class Database;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Binds every argument in order, starting at parameter 1.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Runs to the next row: true when a row is available, false when done.
    bool step();
    // Runs a statement that returns no rows to its end.
    void run();
    // Makes the statement runnable again and clears its bindings.
    void reset();

    [[nodiscard]] bool is_null(int column) const;
    [[nodiscard]] std::int64_t column_int64(int column) const;
    [[nodiscard]] bool column_bool(int column) const { return column_int64(column) != 0; }
    [[nodiscard]] std::string column_text(int column) const;
    [[nodiscard]] std::optional<std::int64_t> column_optional_int64(int column) const;
    [[nodiscard]] std::optional<std::string> column_optional_text(int column) const;

private:
    Database* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    explicit Database(const std::filesystem::path& file, OpenMode mode = OpenMode::READ_WRITE_CREATE);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without parameters (pragmas, schema).
    void execute(std::string_view sql);
    [[nodiscard]] Statement prepare(std::string_view sql) { return Statement(*this, sql); }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    [[nodiscard]] std::int64_t changes() const;
    void set_busy_timeout(int milliseconds);
    [[nodiscard]] bool is_open() const noexcept { return db_ != nullptr; }
    void close();

    [[nodiscard]] sqlite3* handle() const;
    // Throws DatabaseError with the connection's current message when `code` is an error.
    void check(int code) const;

private:
    sqlite3* db_ = nullptr;
};

enum class TransactionMode { DEFERRED, IMMEDIATE };

// Begins a transaction; rolls it back on destruction unless commit() ran.
class Transaction {
public:
    explicit Transaction(Database& db, TransactionMode mode = TransactionMode::DEFERRED);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Database& db_;
    bool open_ = true;
};

}  // namespace corvane
