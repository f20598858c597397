// A thin RAII layer over the SQLite C API: connections, prepared statements
// with bound parameters, typed column reads and transactions.
//
// Values are always bound, never spliced into SQL text. A failure that SQLite
// answers is told by its cause in the words a person reads (a full disk, a
// folder without the right to write, a database held by another program, a
// damaged file), with what to do; SQLite's own message goes to the log. The
// result code stays in the error for callers that decide by it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace app_lib::db {

inline constexpr const char* row_not_found_text =
    "no rows returned by a query that expected to return at least one row";
// The failure of a look-up that found no row: kind NotFound, the text above.
inline Error row_not_found() { return Error(ErrorKind::NotFound, row_not_found_text); }

// Immutable reads a file that nothing can change while it is open (a folder
// that takes no writes), without the shared-memory index of the write-ahead
// log, which such a folder cannot hold.
enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly, Immutable };

struct ConnectOptions {
    std::filesystem::path path;
    OpenMode mode = OpenMode::ReadWriteCreate;
    bool foreign_keys = true;
    int busy_timeout_ms = 10'000;
};

// SQL NULL as a bindable value.
struct Null {};
inline constexpr Null null{};

class Statement;
class ConnectionShared;

// Column names of a statement, sorted for look-up; built on the first read by
// name, after the first step (a step may prepare the statement again).
struct ColumnNames {
    bool built = false;
    // Each name with its first index, sorted by name.
    std::vector<std::pair<std::string_view, int>> sorted;
    // Each column's name in column order, empty where an earlier column has
    // the same name; readers mostly ask for the columns in this order, so the
    // column after the last one found is tried first.
    std::vector<std::string_view> in_order;
    std::size_t next = 0;
};

// The current row of a statement that has just stepped onto a row.
class Row {
  public:
    explicit Row(sqlite3_stmt* stmt, ColumnNames* names = nullptr) : stmt_(stmt), names_(names) {}

    int column_count() const;
    // Index of a named column, or the access layer's "no column found for name: {}" error.
    Result<int> index_of(std::string_view name) const;
    bool is_null(int index) const;

    std::int64_t int64(int index) const;
    double real(int index) const;
    std::string text(int index) const;
    std::optional<std::int64_t> opt_int64(int index) const;
    std::optional<double> opt_real(int index) const;
    std::optional<std::string> opt_text(int index) const;

    // Typed reads checking the stored type: T is std::int64_t, double, bool,
    // std::string or std::optional of those. NULL is accepted only by optionals;
    // an INTEGER is accepted where a double is asked for.
    template <class T> Result<T> get(std::string_view name) const {
        int index = TRY(index_of(name));
        return get_at<T>(index);
    }
    template <class T> Result<T> get_first() const { return get_at<T>(0); }
    template <class T> Result<T> get_at(int index) const;

  private:
    sqlite3_stmt* stmt_;
    ColumnNames* names_;
};

// The typed reads that exist, defined in sqlite.cpp; any other T fails to link.
template <> Result<std::int64_t> Row::get_at<std::int64_t>(int index) const;
template <> Result<bool> Row::get_at<bool>(int index) const;
template <> Result<double> Row::get_at<double>(int index) const;
template <> Result<std::string> Row::get_at<std::string>(int index) const;
template <> Result<std::optional<std::int64_t>> Row::get_at<std::optional<std::int64_t>>(int index) const;
template <> Result<std::optional<bool>> Row::get_at<std::optional<bool>>(int index) const;
template <> Result<std::optional<double>> Row::get_at<std::optional<double>>(int index) const;
template <> Result<std::optional<std::string>> Row::get_at<std::optional<std::string>>(int index) const;

class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), shared_(std::move(other.shared_)),
          key_(std::move(other.key_)), names_(std::exchange(other.names_, {})) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in "?" placeholders.
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view value);
    Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Result<void> bind(int index, Null);
    template <class T> Result<void> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, null);
        return bind(index, *value);
    }
    // Binds all values in order from parameter 1.
    template <class... Args> Result<void> bind_all(const Args&... args) {
        int index = 0;
        Result<void> result{};
        ((result ? (result = bind(++index, args), 0) : 0), ...);
        return result;
    }

    // Steps once: true when a row is available (read it with row()), false when done.
    Result<bool> step();
    Row row() const { return Row(stmt_, &names_); }
    Result<void> reset();

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db, std::weak_ptr<ConnectionShared> shared, std::string key)
        : stmt_(stmt), db_(db), shared_(std::move(shared)), key_(std::move(key)) {}
    void release();
    // The failure of a call, noted on the connection when the disk's state caused it.
    Error failure(int rc) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    // The connection's: where the statement goes back when dropped (expired
    // once the connection is gone, and then the statement is finalized).
    std::weak_ptr<ConnectionShared> shared_;
    // The SQL text the statement was asked for, its key in the connection's
    // cache; empty for a text of several statements, which is not kept.
    std::string key_;
    mutable ColumnNames names_;
};

// Every connection knows the SQL function contains_folded(text, part): 1
// when `text` holds `part` with letters compared without regard to case, in
// Polish and the other alphabets as util::to_lower lower-cases them, else 0;
// NULL when either is NULL. Searches use it, not LIKE or LOWER, which fold
// ASCII letters alone.
class Connection {
  public:
    static Result<Connection> open(const ConnectOptions& options);

    Connection(Connection&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), shared_(std::move(other.shared_)), path_(std::move(other.path_)),
          writes_(other.writes_) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Prepared statements are kept per connection and handed out again for
    // the same SQL text once the previous user has dropped them.
    Result<Statement> prepare(std::string_view sql);
    // Runs one or more statements without parameters.
    Result<void> execute_batch(std::string_view sql);

    // Runs one statement with bound parameters; returns the number of changed rows.
    template <class... Args> Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
        Statement stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(args...));
        while (TRY(stmt.step())) {
        }
        return changes();
    }

    // Runs a query and hands every row to `fn(const Row&) -> Result<T>`.
    template <class Fn, class... Args>
    auto query_all(std::string_view sql, Fn&& fn, const Args&... args)
        -> Result<std::vector<typename std::invoke_result_t<Fn, const Row&>::value_type>> {
        using T = typename std::invoke_result_t<Fn, const Row&>::value_type;
        Statement stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(args...));
        std::vector<T> rows;
        while (TRY(stmt.step())) rows.push_back(TRY(fn(stmt.row())));
        return rows;
    }
    // The first row mapped by `fn`, or none.
    template <class Fn, class... Args>
    auto query_optional(std::string_view sql, Fn&& fn, const Args&... args)
        -> Result<std::optional<typename std::invoke_result_t<Fn, const Row&>::value_type>> {
        Statement stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(args...));
        if (!TRY(stmt.step())) return std::nullopt;
        return TRY(fn(stmt.row()));
    }
    // The first row mapped by `fn`; no row is the row-not-found error.
    template <class Fn, class... Args>
    auto query_one(std::string_view sql, Fn&& fn, const Args&... args)
        -> Result<typename std::invoke_result_t<Fn, const Row&>::value_type> {
        auto row = TRY(query_optional(sql, std::forward<Fn>(fn), args...));
        if (!row) return fail(row_not_found());
        return std::move(*row);
    }
    // A single column of the first row ("SELECT COUNT(*) ...").
    template <class T, class... Args> Result<T> query_scalar(std::string_view sql, const Args&... args) {
        return query_one(
            sql, [](const Row& r) { return r.get_first<T>(); }, args...);
    }

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

    // Whether the connection carries a state of the disk that may since have
    // passed: SQLite opened for reading a file it was asked to write (the
    // folder took no writes then), or one of its calls failed because the
    // disk took no writes or had no room. A pool drops such a connection,
    // so that the next one finds the disk as it is now.
    bool met_disk_refusal() const;

  private:
    explicit Connection(sqlite3* db);
    // The failure of a call, noted on the connection when the disk's state caused it.
    Error failure(int code, const char* message) const;
    sqlite3* db_ = nullptr;
    std::shared_ptr<ConnectionShared> shared_;
    std::filesystem::path path_;
    bool writes_ = false; // opened to write
};

enum class Begin { Deferred, Immediate, Exclusive };

// A transaction that rolls back when dropped without commit().
class Transaction {
  public:
    static Result<Transaction> begin(Connection& connection, Begin kind = Begin::Immediate);
    Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Connection& connection() { return *connection_; }
    Connection* operator->() { return connection_; }
    Result<void> commit();
    Result<void> rollback();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// A savepoint: within the connection's transaction a part of it that can be
// undone alone, outside one a transaction of its own. Kept by `release`;
// dropped without it, rolled back to and released (while the transaction
// around it still stands: an error that ended the whole transaction leaves
// nothing to undo).
class Savepoint {
  public:
    static Result<Savepoint> begin(Connection& connection);
    Savepoint(Savepoint&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    ~Savepoint();

    Result<void> release();

  private:
    explicit Savepoint(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// The failure for an SQLite result code: kind Database, the cause from
// `storage_cause`, and the extended result code of that cause (SQLite's own,
// or SQLITE_READONLY or SQLITE_FULL where the system's error number behind it
// told a folder that takes no writes or a disk without room); SQLite's
// message and code are logged.
Error database_error(sqlite3* db, int rc);
// The cause of a failed statement as a person reads it, from the extended
// result code, the system's error number behind it (0 when none) and the
// database file (empty when unknown); a held database names its holders.
std::string storage_cause(int code, int system_error, const std::filesystem::path& file);
// The same cause in short, what a line cut to its room keeps: without the
// folder, the file or the holders it names and without the advice
// ("folder danych programu jest tylko do odczytu").
std::string_view short_storage_cause(int code);

// Another connection or process holds the lock the statement needed (SQLITE_BUSY, SQLITE_LOCKED).
bool is_lock_conflict(const Error& error) noexcept;

// Whether the disk under a folder has too little room left for SQLite to
// begin a write (under 1 MiB for this user).
inline constexpr std::uintmax_t no_room_bytes = 1024 * 1024;
bool disk_has_no_room(const std::filesystem::path& folder) noexcept;
// The statement broke a FOREIGN KEY constraint (a RESTRICT action included).
bool is_foreign_key_violation(const Error& error) noexcept;
// SQLite refused a value of the row: a CHECK or NOT NULL constraint failed.
bool is_value_refused(const Error& error) noexcept;
// Another row holds the key: a UNIQUE or PRIMARY KEY constraint failed.
bool is_key_taken(const Error& error) noexcept;

} // namespace app_lib::db
