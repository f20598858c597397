#include "db/sqlite.hpp"

#include <algorithm>
#include <cerrno>
#include <list>

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::db {

namespace {

// Settings of the SQLite library for the whole process, which it takes only
// before its first connection: made when the program is loaded. SQLite's
// memory statistics stay off, as nothing reads them and keeping them takes
// one global lock around every allocation of every connection. A setting
// the library refuses (it was started by someone else first) leaves its
// default.
struct LibrarySettings {
    LibrarySettings() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }
};
const LibrarySettings library_settings;

std::string_view type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
    }
}

std::string column_label(sqlite3_stmt* stmt, int index) {
    const char* name = sqlite3_column_name(stmt, index);
    return name != nullptr ? name : std::to_string(index);
}

Error decode_error(sqlite3_stmt* stmt, int index, std::string_view expected) {
    int type = sqlite3_column_type(stmt, index);
    if (type == SQLITE_NULL)
        return Error(
            fmt::format("error occurred while decoding column \"{}\": unexpected null; try decoding as an `Option`",
                        column_label(stmt, index)));
    return Error(
        fmt::format("error occurred while decoding column \"{}\": mismatched types; expected SQL type `{}`, found `{}`",
                    column_label(stmt, index), expected, type_name(type)));
}

// A yes/no column holds 0 or 1 (or NULL where it may be empty); anything
// else (a text, another number, a fraction) was written past the program,
// by hand or by another tool. The text names the table and the column, so
// whoever reads it knows which row to mend; the stored value goes along,
// shortened.
Error yes_no_error(sqlite3_stmt* stmt, int index) {
    const char* table = sqlite3_column_table_name(stmt, index);
    const char* origin = sqlite3_column_origin_name(stmt, index);
    const std::string column = origin != nullptr ? origin : column_label(stmt, index);
    const std::string where =
        table != nullptr ? fmt::format("kolumna {} tabeli {}", column, table) : fmt::format("kolumna {}", column);
    const int type = sqlite3_column_type(stmt, index);
    std::string found;
    switch (type) {
    case SQLITE_NULL: break;
    case SQLITE_TEXT: {
        const unsigned char* p = sqlite3_column_text(stmt, index);
        const std::string text = p == nullptr ? std::string() : reinterpret_cast<const char*>(p);
        found = fmt::format("'{}'", util::excerpt(text));
        break;
    }
    case SQLITE_BLOB: found = "dane binarne"; break;
    default: {
        const unsigned char* p = sqlite3_column_text(stmt, index);
        found = p == nullptr ? std::string() : reinterpret_cast<const char*>(p);
    }
    }
    log::error("app_lib::db", "Nieprawidłowa wartość tak/nie: {} ma typ {}{}", where, type_name(type),
               found.empty() ? std::string() : fmt::format(" i wartość {}", found));
    if (type == SQLITE_NULL)
        return Error(fmt::format("Nieprawidłowa wartość tak/nie w bazie danych: {} jest pusta, a musi mieć 0 (nie) "
                                 "albo 1 (tak).",
                                 where));
    return Error(fmt::format("Nieprawidłowa wartość tak/nie w bazie danych: {} ma {}, a może mieć tylko 0 (nie) albo "
                             "1 (tak).",
                             where, found));
}

} // namespace

namespace {

constexpr std::string_view log_target = "app_lib::db";

// The database file of a connection, when it has one.
std::filesystem::path file_of(sqlite3* db) {
    const char* name = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

// Who holds the lock a statement waited for: the processes with a lock on
// the file, its write-ahead log or its index of the log.
std::string holder_words(const std::filesystem::path& file) {
    if (file.empty()) return {};
    const auto holders = platform::lock_holders({file, file.string() + "-wal", file.string() + "-shm"});
    std::string words;
    for (const auto& holder : holders) {
        words += words.empty() ? " (" : ", ";
        words += holder.program.empty() ? fmt::format("proces {}", holder.pid)
                                        : fmt::format("{}, proces {}", holder.program, holder.pid);
    }
    return words.empty() ? words : words + ")";
}

std::string folder_words(const std::filesystem::path& file) {
    return file.empty() ? std::string() : fmt::format(" ({})", file.parent_path().string());
}

} // namespace

namespace {

// What kept the storage from its work, as a person is told it: one
// classification for the cause in full and for its short form.
enum class StorageKind : std::uint8_t {
    NoRoom,
    NoWrites,
    Held,
    Damaged,
    NotOpened,
    DiskFailed,
    NoMemory,
    Refused,
    Internal,
};

StorageKind storage_kind(int code, int system_error) {
    const int primary = code & 0xFF;
    // SQLite keeps the system's error number of the last failed file call
    // only; it belongs to this failure when the failure is one of a file.
    const int os = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ? system_error : 0;
    if (primary == SQLITE_FULL || os == ENOSPC || os == EDQUOT) return StorageKind::NoRoom;
    if (primary == SQLITE_READONLY || primary == SQLITE_PERM || os == EROFS || os == EACCES || os == EPERM)
        return StorageKind::NoWrites;
    switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StorageKind::Held;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StorageKind::Damaged;
    case SQLITE_CANTOPEN: return StorageKind::NotOpened;
    case SQLITE_IOERR: return StorageKind::DiskFailed;
    case SQLITE_NOMEM: return StorageKind::NoMemory;
    case SQLITE_CONSTRAINT: return StorageKind::Refused;
    default: return StorageKind::Internal;
    }
}

// The code that says the kind by itself, where the system's error number
// told it rather than SQLite's code.
int code_of_kind(int code, int system_error) {
    const StorageKind kind = storage_kind(code, system_error);
    if (kind == storage_kind(code, 0)) return code;
    return kind == StorageKind::NoRoom ? SQLITE_FULL : SQLITE_READONLY;
}

} // namespace

std::string storage_cause(int code, int system_error, const std::filesystem::path& file) {
    switch (storage_kind(code, system_error)) {
    case StorageKind::NoRoom:
        return fmt::format("brak miejsca na dysku z danymi programu{}: zwolnij miejsce na tym dysku i spróbuj ponownie",
                           folder_words(file));
    case StorageKind::NoWrites:
        return fmt::format("folder danych programu{} jest tylko do odczytu: nadaj prawo zapisu do niego i do jego "
                           "plików albo przenieś dane w miejsce z prawem zapisu, potem spróbuj ponownie",
                           folder_words(file));
    case StorageKind::Held: {
        // A holder of the lock in this process (another of its tasks) is not named.
        const std::string holders = holder_words(file);
        if (holders.empty())
            return "baza danych jest zajęta: inny program albo inna operacja zbyt długo ją zapisuje; poczekaj, aż "
                   "skończy, i spróbuj ponownie";
        return fmt::format("baza danych jest zajęta przez inny program{}: poczekaj, aż skończy, albo go zamknij, i "
                           "spróbuj ponownie",
                           holders);
    }
    case StorageKind::Damaged:
        return fmt::format("plik bazy danych{} jest uszkodzony: przywróć dane z kopii zapasowej",
                           file.empty() ? std::string() : fmt::format(" {}", file.string()));
    case StorageKind::NotOpened:
        return fmt::format("nie można otworzyć pliku bazy danych{}: sprawdź, czy folder danych istnieje i jest "
                           "dostępny",
                           file.empty() ? std::string() : fmt::format(" {}", file.string()));
    case StorageKind::DiskFailed:
        return fmt::format("błąd odczytu lub zapisu dysku z danymi programu{}: sprawdź dysk i spróbuj ponownie",
                           folder_words(file));
    case StorageKind::NoMemory: return "zabrakło pamięci: zamknij inne programy i spróbuj ponownie";
    case StorageKind::Refused:
        return "baza danych odrzuciła zapis, bo jest sprzeczny z zapisanymi danymi; szczegóły są w logu programu";
    case StorageKind::Internal: break;
    }
    return "wewnętrzny błąd bazy danych programu; szczegóły są w logu programu";
}

std::string_view short_storage_cause(int code) {
    switch (storage_kind(code, 0)) {
    case StorageKind::NoRoom: return "brak miejsca na dysku z danymi programu";
    case StorageKind::NoWrites: return "folder danych programu jest tylko do odczytu";
    case StorageKind::Held: return "baza danych jest zajęta";
    case StorageKind::Damaged: return "plik bazy danych jest uszkodzony";
    case StorageKind::NotOpened: return "nie można otworzyć pliku bazy danych";
    case StorageKind::DiskFailed: return "błąd odczytu lub zapisu dysku z danymi programu";
    case StorageKind::NoMemory: return "zabrakło pamięci";
    case StorageKind::Refused: return "baza danych odrzuciła zapis";
    case StorageKind::Internal: break;
    }
    return "wewnętrzny błąd bazy danych programu";
}

namespace {
// `disk_refused`, when given, is set where the disk's state caused the failure.
Error database_error_with(int code, const char* message, int system_error, const std::filesystem::path& file,
                          bool* disk_refused = nullptr) {
    const int primary = code & 0xFF;
    // SQLite's own words stay in the log; the caller reads the cause.
    const bool expected = primary == SQLITE_CONSTRAINT || primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
    // SQLite reports the error of its last attempt (often a fallback's
    // ENOENT); whether the folder or the file takes writes says more.
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && !file.empty()) {
        for (const auto& path : {file.parent_path(), file})
            if (::access(path.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
                system_error = errno;
                break;
            }
    }
    // A connection that reads the file as it stands on a full disk is
    // refused its writes as read-only: the disk's room says why.
    if (primary == SQLITE_READONLY && !file.empty() && ::access(file.parent_path().c_str(), W_OK) == 0 &&
        disk_has_no_room(file.parent_path()))
        code = SQLITE_FULL;
    log::emit(expected ? log::Level::Debug : log::Level::Warn, log_target, "SQLite ({}, errno {}) {}{}", code,
              system_error, message, file.empty() ? std::string() : fmt::format(" [{}]", file.string()));
    if (disk_refused) {
        const StorageKind kind = storage_kind(code, system_error);
        *disk_refused = kind == StorageKind::NoRoom || kind == StorageKind::NoWrites;
    }
    // A connection opened for reading refuses a write as read-only however
    // the folder stands: the folder is blamed only where it takes no writes.
    if (code == SQLITE_READONLY && !file.empty() && ::access(file.parent_path().c_str(), W_OK) == 0 &&
        ::access(file.c_str(), W_OK) == 0) {
        Error error(ErrorKind::Database, "ta operacja próbowała zapisać bazę danych otwartą tylko do odczytu; to "
                                         "błąd programu, szczegóły są w logu programu");
        error.sqlite_code = code;
        return error;
    }
    Error error(ErrorKind::Database, storage_cause(code, system_error, file));
    // The code names the cause the text tells, so that whoever has the code
    // alone (a relayed answer, a stored outcome, a short line) tells that one.
    error.sqlite_code = code_of_kind(code, system_error);
    return error;
}
} // namespace

namespace {
Error database_error_at(sqlite3* db, int rc, const std::filesystem::path& file, bool* disk_refused = nullptr) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    const int system_error = db != nullptr ? sqlite3_system_errno(db) : 0;
    return database_error_with(code, message != nullptr ? message : sqlite3_errstr(rc), system_error, file,
                               disk_refused);
}
} // namespace

Error database_error(sqlite3* db, int rc) { return database_error_at(db, rc, file_of(db)); }

bool disk_has_no_room(const std::filesystem::path& folder) noexcept {
    struct statvfs disk {};
    return ::statvfs(folder.c_str(), &disk) == 0 &&
           static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize < no_room_bytes;
}

bool is_lock_conflict(const Error& error) noexcept {
    if (!error.sqlite_code) return false;
    const int primary = *error.sqlite_code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_foreign_key_violation(const Error& error) noexcept {
    // SQLite runs an ON DELETE/UPDATE RESTRICT action as a trigger program that
    // raises, so that refusal comes as SQLITE_CONSTRAINT_TRIGGER. The schema
    // has no RAISE triggers of its own, so that code means a foreign key too.
    return error.sqlite_code == SQLITE_CONSTRAINT_FOREIGNKEY || error.sqlite_code == SQLITE_CONSTRAINT_TRIGGER;
}

bool is_value_refused(const Error& error) noexcept {
    return error.sqlite_code == SQLITE_CONSTRAINT_CHECK || error.sqlite_code == SQLITE_CONSTRAINT_NOTNULL;
}

bool is_key_taken(const Error& error) noexcept {
    return error.sqlite_code == SQLITE_CONSTRAINT_UNIQUE || error.sqlite_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// ---- Row

int Row::column_count() const { return sqlite3_column_count(stmt_); }

Result<int> Row::index_of(std::string_view name) const {
    const int n = sqlite3_column_count(stmt_);
    if (names_ == nullptr) {
        for (int i = 0; i < n; ++i) {
            const char* column = sqlite3_column_name(stmt_, i);
            if (column != nullptr && name == column) return i;
        }
        return fail(fmt::format("no column found for name: {}", name));
    }
    auto& sorted = names_->sorted;
    auto& in_order = names_->in_order;
    if (!names_->built) {
        sorted.clear();
        sorted.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            if (const char* column = sqlite3_column_name(stmt_, i)) sorted.emplace_back(column, i);
        // Stable, so that of two equal names the first column wins, as a scan would find it.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        in_order.assign(static_cast<std::size_t>(n), {});
        for (std::size_t i = 0; i < sorted.size(); ++i)
            if (i == 0 || sorted[i].first != sorted[i - 1].first)
                in_order[static_cast<std::size_t>(sorted[i].second)] = sorted[i].first;
        names_->next = 0;
        names_->built = true;
    }
    auto& next = names_->next;
    if (next >= in_order.size() || in_order[next] != name || name.empty()) {
        auto found = std::lower_bound(sorted.begin(), sorted.end(), name,
                                      [](const auto& entry, std::string_view key) { return entry.first < key; });
        if (found == sorted.end() || found->first != name)
            return fail(fmt::format("no column found for name: {}", name));
        next = static_cast<std::size_t>(found->second);
    }
    return static_cast<int>(next++);
}

bool Row::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::int64_t Row::int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Row::real(int index) const { return sqlite3_column_double(stmt_, index); }
std::string Row::text(int index) const {
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}
std::optional<std::int64_t> Row::opt_int64(int index) const {
    if (is_null(index)) return std::nullopt;
    return int64(index);
}
std::optional<double> Row::opt_real(int index) const {
    if (is_null(index)) return std::nullopt;
    return real(index);
}
std::optional<std::string> Row::opt_text(int index) const {
    if (is_null(index)) return std::nullopt;
    return text(index);
}

template <> Result<std::int64_t> Row::get_at<std::int64_t>(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(decode_error(stmt_, index, "INTEGER"));
    return int64(index);
}
template <> Result<bool> Row::get_at<bool>(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_INTEGER) {
        const std::int64_t value = int64(index);
        if (value == 0 || value == 1) return value == 1;
    }
    return fail(yes_no_error(stmt_, index));
}
template <> Result<double> Row::get_at<double>(int index) const {
    int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(decode_error(stmt_, index, "REAL"));
    return real(index);
}
template <> Result<std::string> Row::get_at<std::string>(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(decode_error(stmt_, index, "TEXT"));
    return text(index);
}
template <> Result<std::optional<std::int64_t>> Row::get_at<std::optional<std::int64_t>>(int index) const {
    if (is_null(index)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(TRY(get_at<std::int64_t>(index)));
}
template <> Result<std::optional<bool>> Row::get_at<std::optional<bool>>(int index) const {
    if (is_null(index)) return std::optional<bool>{};
    return std::optional<bool>(TRY(get_at<bool>(index)));
}
template <> Result<std::optional<double>> Row::get_at<std::optional<double>>(int index) const {
    if (is_null(index)) return std::optional<double>{};
    return std::optional<double>(TRY(get_at<double>(index)));
}
template <> Result<std::optional<std::string>> Row::get_at<std::optional<std::string>>(int index) const {
    if (is_null(index)) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(get_at<std::string>(index)));
}

// ---- Statement

// The idle prepared statements of one connection, the most recently used
// first, at most `capacity` of them; one per SQL text.
class StatementCache {
  public:
    static constexpr std::size_t capacity = 64;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() {
        for (auto& entry : entries_) sqlite3_finalize(entry.second);
    }

    sqlite3_stmt* take(std::string_view sql) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == sql) {
                sqlite3_stmt* stmt = it->second;
                entries_.erase(it);
                return stmt;
            }
        }
        return nullptr;
    }

    // Reset, so the statement holds no read transaction and no bound values.
    void give_back(sqlite3_stmt* stmt, std::string sql) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        for (const auto& entry : entries_) {
            if (entry.first == sql) {
                sqlite3_finalize(stmt);
                return;
            }
        }
        entries_.emplace_front(std::move(sql), stmt);
        if (entries_.size() > capacity) {
            sqlite3_finalize(entries_.back().second);
            entries_.pop_back();
        }
    }

  private:
    std::list<std::pair<std::string, sqlite3_stmt*>> entries_;
};

// What a connection shares with its statements.
class ConnectionShared {
  public:
    StatementCache statements;
    // A call failed for the disk's state (see Connection::met_disk_refusal).
    bool disk_refused = false;
};

void Statement::release() {
    if (stmt_ == nullptr) return;
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    auto shared = shared_.lock();
    if (!shared || key_.empty()) {
        sqlite3_finalize(stmt);
        return;
    }
    shared->statements.give_back(stmt, std::move(key_));
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        shared_ = std::move(other.shared_);
        key_ = std::move(other.key_);
        names_ = std::exchange(other.names_, {});
    }
    return *this;
}

Statement::~Statement() { release(); }

Result<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(database_error(db_, rc));
    return {};
}
Result<void> Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(database_error(db_, rc));
    return {};
}
Result<void> Statement::bind(int index, std::string_view value) {
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return fail(database_error(db_, rc));
    return {};
}
Result<void> Statement::bind(int index, Null) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return fail(database_error(db_, rc));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(failure(rc));
}

Error Statement::failure(int rc) const {
    bool disk_refused = false;
    Error error = database_error_at(db_, rc, file_of(db_), &disk_refused);
    if (disk_refused)
        if (auto shared = shared_.lock()) shared->disk_refused = true;
    return error;
}

Result<void> Statement::reset() {
    names_.built = false; // the next run's first step may prepare it again
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return {};
}

// ---- Connection

namespace {

// contains_folded(text, part): whether `text` holds `part`, both lower-cased
// by util::to_lower (so Polish capitals too, which LIKE and LOWER leave as
// they are); NULL when either is NULL, as LIKE answers. `part` is mostly a
// bound search text, the same for every row, so it is lower-cased once per
// statement run; the rows' texts go through one buffer of the thread.
std::string_view value_text(sqlite3_value* value) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

void contains_folded(sqlite3_context* context, int, sqlite3_value** args) {
    // No text (NULL) for NULL alone: an empty text is "".
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    if (text == nullptr) {
        sqlite3_result_null(context);
        return;
    }
    const std::string_view whole(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
    std::string made;
    const auto* part = static_cast<const std::string*>(sqlite3_get_auxdata(context, 1));
    if (part == nullptr) {
        if (sqlite3_value_type(args[1]) == SQLITE_NULL) {
            sqlite3_result_null(context);
            return;
        }
        // SQLite may drop what it is handed at once, so this call keeps its own copy.
        made = util::to_lower(value_text(args[1]));
        sqlite3_set_auxdata(context, 1, new std::string(made),
                            [](void* held) { delete static_cast<std::string*>(held); });
        part = &made;
    }
    thread_local std::string folded;
    folded.clear();
    util::append_lower(folded, whole);
    sqlite3_result_int(context, folded.find(*part) != std::string::npos ? 1 : 0);
}

std::string immutable_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const char c : path.native()) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '/' || c == '-' ||
            c == '.' || c == '_' || c == '~')
            uri.push_back(c);
        else
            uri += fmt::format("%{:02X}", u);
    }
    return uri + "?immutable=1";
}
} // namespace

Result<Connection> Connection::open(const ConnectOptions& options) {
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (options.mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::Immutable: flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI; break;
    }
    sqlite3* db = nullptr;
    // The path is handed over as a plain file name, or as a URI with every
    // byte but the plainest escaped, so "?" and "%" in a folder name cannot
    // change the connection's options.
    const std::string name = options.mode == OpenMode::Immutable ? immutable_uri(options.path) : options.path.string();
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error error = database_error_at(db, rc, options.path);
        sqlite3_close_v2(db);
        return fail(std::move(error));
    }
    Connection connection(db);
    connection.path_ = options.path;
    connection.writes_ = options.mode == OpenMode::ReadWriteCreate || options.mode == OpenMode::ReadWrite;
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    if (int made =
            sqlite3_create_function_v2(db, "contains_folded", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                       nullptr, &contains_folded, nullptr, nullptr, nullptr);
        made != SQLITE_OK)
        return fail(database_error(db, made));
    TRY(connection.execute_batch(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"));
    return connection;
}

Connection::Connection(sqlite3* db) : db_(db), shared_(std::make_shared<ConnectionShared>()) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        shared_.reset();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        shared_ = std::move(other.shared_);
        path_ = std::move(other.path_);
        writes_ = other.writes_;
    }
    return *this;
}

Connection::~Connection() {
    shared_.reset(); // finalizes the idle statements before the close
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Connection::failure(int code, const char* message) const {
    bool disk_refused = false;
    Error error = database_error_with(code, message, sqlite3_system_errno(db_), file_of(db_), &disk_refused);
    if (disk_refused && shared_) shared_->disk_refused = true;
    return error;
}

bool Connection::met_disk_refusal() const {
    return (shared_ && shared_->disk_refused) || (writes_ && db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (shared_) {
        if (sqlite3_stmt* cached = shared_->statements.take(sql))
            return Statement(cached, db_, shared_, std::string(sql));
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return fail(failure(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
    // Only a text holding exactly one statement is kept under its key: the
    // cached statement must be what preparing the same text again would give.
    const bool single =
        tail == nullptr ||
        std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") == std::string_view::npos;
    if (!single || !shared_) return Statement(stmt, db_, shared_, {});
    return Statement(stmt, db_, shared_, std::string(sql));
}

Result<void> Connection::execute_batch(std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error error = failure(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return fail(std::move(error));
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& connection, Begin kind) {
    const char* sql = kind == Begin::Immediate   ? "BEGIN IMMEDIATE"
                      : kind == Begin::Exclusive ? "BEGIN EXCLUSIVE"
                                                 : "BEGIN";
    TRY(connection.execute_batch(sql));
    return Transaction(connection);
}

Result<void> Transaction::commit() {
    if (connection_ == nullptr) return fail("transaction already finished");
    Connection* c = std::exchange(connection_, nullptr);
    auto r = c->execute_batch("COMMIT");
    if (!r && c->in_transaction()) (void)c->execute_batch("ROLLBACK");
    return r;
}

Result<void> Transaction::rollback() {
    if (connection_ == nullptr) return {};
    Connection* c = std::exchange(connection_, nullptr);
    return c->execute_batch("ROLLBACK");
}

Transaction::~Transaction() {
    if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->execute_batch("ROLLBACK");
}

// ---- Savepoint

Result<Savepoint> Savepoint::begin(Connection& connection) {
    TRY(connection.execute_batch("SAVEPOINT part"));
    return Savepoint(connection);
}

Result<void> Savepoint::release() {
    if (connection_ == nullptr) return fail("savepoint already finished");
    Connection* c = std::exchange(connection_, nullptr);
    auto released = c->execute_batch("RELEASE part");
    if (!released && c->in_transaction()) (void)c->execute_batch("ROLLBACK TO part; RELEASE part");
    return released;
}

Savepoint::~Savepoint() {
    if (connection_ != nullptr && connection_->in_transaction())
        (void)connection_->execute_batch("ROLLBACK TO part; RELEASE part");
}

} // namespace app_lib::db
