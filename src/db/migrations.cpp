#include "db/migrations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db/sqlite.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::db {

namespace {

constexpr std::string_view runner_target = "app_lib::db::migrations";
constexpr std::string_view runner_repair_target = "app_lib::db::maintenance";
constexpr std::string_view runner_wal_target = "app_lib::db::wal";

constexpr int busy_timeout_ms = 30'000;
constexpr const char* repair_flag = "039_repair_jst_gv_columns";
constexpr const char* jst_gv_migration = "037_additional_subjects";

// The six columns of migration 037 that migration 056 copies by name.
struct RepairColumn {
    const char* table;
    const char* column;
    const char* definition;
};
constexpr RepairColumn repair_columns[] = {
    {"contractors", "is_jst", "BOOLEAN NOT NULL DEFAULT 0"},
    {"contractors", "is_gv", "BOOLEAN NOT NULL DEFAULT 0"},
    {"invoices", "contractor_is_jst", "BOOLEAN NOT NULL DEFAULT 0"},
    {"invoices", "contractor_is_gv", "BOOLEAN NOT NULL DEFAULT 0"},
    {"invoice_templates", "contractor_is_jst", "BOOLEAN NOT NULL DEFAULT 0"},
    {"invoice_templates", "contractor_is_gv", "BOOLEAN NOT NULL DEFAULT 0"},
};

// Every failure of a run leaves the file as it was before the failed step.
std::unexpected<Error> logged(Error error) {
    log::error(runner_target, "{}", error.text());
    error.kind = ErrorKind::DatabaseNotUpdated;
    return fail(std::move(error));
}

ConnectOptions runner_options(const std::filesystem::path& path, OpenMode mode) {
    return ConnectOptions{.path = path, .mode = mode, .foreign_keys = false, .busy_timeout_ms = busy_timeout_ms};
}

Result<void> ensure_migrations_table(Connection& connection) {
    return connection.execute_batch("CREATE TABLE IF NOT EXISTS _migrations (\n"
                                    "    name TEXT PRIMARY KEY,\n"
                                    "    applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
                                    ")");
}

Result<bool> is_recorded(Connection& connection, std::string_view name) {
    auto row = TRY(connection.query_optional(
        "SELECT 1 FROM _migrations WHERE name = ?", [](const Row& r) { return r.get_first<std::int64_t>(); }, name));
    return row.has_value();
}

// The journal mode as the side connection answers it, or the step's error text.
Result<std::string> switch_to_wal(const std::filesystem::path& path) {
    // A side connection that never creates the file: a file gone meanwhile
    // must not come back empty.
    auto side = Connection::open(runner_options(path, OpenMode::ReadWrite));
    if (!side) return fail(side.error().context("nie udało się otworzyć połączenia z bazą"));
    auto stmt = side->prepare("PRAGMA journal_mode=WAL");
    if (!stmt) return fail(stmt.error().context("PRAGMA journal_mode=WAL"));
    auto stepped = stmt->step();
    if (!stepped) return fail(stepped.error().context("PRAGMA journal_mode=WAL"));
    if (!*stepped) return fail(row_not_found().context("PRAGMA journal_mode=WAL"));
    auto mode = stmt->row().get_first<std::string>();
    if (!mode) return fail(mode.error().context("PRAGMA journal_mode nie zwrócił nazwy trybu"));
    return std::move(*mode);
}

// Never ends the run: a file that stays in its old mode still works, only
// with writers blocking readers of other processes. Reports whether the
// file is in WAL mode.
bool enable_wal_mode(const std::filesystem::path& path) {
    auto mode = switch_to_wal(path);
    if (!mode) {
        const bool held = is_lock_conflict(mode.error());
        log::warn(runner_target,
                  "{}. Nie udało się włączyć trybu WAL; baza pracuje w dotychczasowym trybie, zapis blokuje odczyt "
                  "z innych procesów.{}",
                  mode.error().text(),
                  held ? " Bazę trzyma inny proces Tolvki (stara wersja aplikacji, CLI albo MCP): zamknij go i "
                         "uruchom aplikację ponownie."
                       : "");
        return false;
    }
    if (util::to_lower_ascii(*mode) != "wal") {
        log::warn(runner_wal_target,
                  "Baza pozostaje w trybie journal_mode={}: SQLite nie włączył WAL (system plików bez pamięci "
                  "współdzielonej?). Zapis będzie blokować odczyt z innych procesów.",
                  *mode);
        return false;
    }
    return true;
}

// Adds the JST/GV columns that a database records as migrated by 037 but
// lacks. A column is added only when 037 is recorded: on an older database
// 037 is still pending and adds the columns itself, and adding them here
// first would make 037 fail at every start. Reports false on failure.
bool repair_jst_gv_columns(Connection& connection) {
    auto done = is_recorded(connection, repair_flag);
    if (!done) {
        log::error(runner_repair_target, "Repair 039: błąd sprawdzania flagi ukończenia: {}", done.error().text());
        return false;
    }
    if (*done) return true;

    int added = 0;
    int failed = 0;
    int left_to_037 = 0;
    std::optional<bool> migration_037_applied;
    for (const RepairColumn& entry : repair_columns) {
        // Table names come from the fixed table above, never from outside.
        bool unreadable = false;
        auto names =
            connection.query_all(fmt::format("PRAGMA table_info({})", entry.table), [&unreadable](const Row& r) {
                auto name = r.get<std::string>("name");
                unreadable = !name;
                return name;
            });
        if (!names) {
            if (unreadable) {
                log::error(runner_repair_target,
                           "Repair 039: nie można odczytać nazwy kolumny z PRAGMA table_info({}): {}", entry.table,
                           names.error().text());
            } else {
                log::error(runner_repair_target, "Repair 039: błąd PRAGMA table_info({}): {}", entry.table,
                           names.error().text());
            }
            ++failed;
            continue;
        }
        if (names->empty()) {
            log::debug(runner_repair_target, "Repair 039: tabela {} jeszcze nie istnieje — pominięto kolumnę {}",
                       entry.table, entry.column);
            continue;
        }
        if (std::find(names->begin(), names->end(), entry.column) != names->end()) continue;
        if (!migration_037_applied) {
            auto recorded = is_recorded(connection, jst_gv_migration);
            if (!recorded) {
                log::error(runner_repair_target, "Repair 039: błąd sprawdzania migracji {}: {}", jst_gv_migration,
                           recorded.error().text());
                ++failed;
                continue;
            }
            migration_037_applied = *recorded;
        }
        if (!*migration_037_applied) {
            ++left_to_037;
            continue;
        }
        auto altered = connection.execute_batch(
            fmt::format("ALTER TABLE {} ADD COLUMN {} {}", entry.table, entry.column, entry.definition));
        if (altered) {
            log::warn(runner_repair_target, "Repair 039: dodano brakującą kolumnę {}.{} z migracji 037", entry.table,
                      entry.column);
            ++added;
        } else {
            log::error(runner_repair_target, "Repair 039: błąd dodawania {}.{}: {}", entry.table, entry.column,
                       altered.error().text());
            ++failed;
        }
    }
    if (failed > 0) return false;
    if (added > 0) {
        log::warn(runner_repair_target, "Repair 039: naprawiono {} brakujących kolumn z migracji 037", added);
    } else if (left_to_037 > 0) {
        log::debug(runner_repair_target, "Repair 039: {} kolumn JST/GV doda oczekująca migracja {}", left_to_037,
                   jst_gv_migration);
    } else {
        log::debug(runner_repair_target, "Repair 039: wszystkie kolumny JST/GV są obecne, nic do naprawy");
    }
    auto flagged = connection.execute("INSERT INTO _migrations (name) VALUES (?)", repair_flag);
    if (!flagged) {
        log::error(runner_repair_target, "Repair 039: nie udało się zapisać flagi ukończenia: {}",
                   flagged.error().text());
        return false;
    }
    return true;
}

enum class Applied { Now, Meanwhile };

struct Sequence {
    std::string table;
    std::int64_t value = 0;
};

Result<std::vector<Sequence>> read_sequences(Connection& connection) {
    const bool numbered =
        TRY(connection.query_optional("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'", [](const Row& r) {
            return r.get_first<std::int64_t>();
        })).has_value();
    if (!numbered) return std::vector<Sequence>{};
    return connection.query_all("SELECT name, seq FROM sqlite_sequence", [](const Row& r) -> Result<Sequence> {
        return Sequence{TRY(r.get_at<std::string>(0)), r.opt_int64(1).value_or(0)};
    });
}

// A rebuilt table is numbered from its copy's largest id: the ids of rows
// deleted at its end would be given again. Every table keeps the number it
// had reached.
Result<void> keep_sequences(Connection& connection, const std::vector<Sequence>& before) {
    for (const Sequence& sequence : before) {
        TRY(connection.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?", sequence.value,
                               sequence.table, sequence.value));
        TRY(connection.execute("INSERT INTO sqlite_sequence (name, seq) SELECT ?, ? WHERE NOT EXISTS "
                               "(SELECT 1 FROM sqlite_sequence WHERE name = ?) AND EXISTS (SELECT 1 FROM "
                               "sqlite_master WHERE type = 'table' AND name = ? AND sql LIKE '%AUTOINCREMENT%')",
                               sequence.table, sequence.value, sequence.table, sequence.table));
    }
    return {};
}

// One migration and its bookkeeping row commit together or not at all. The
// write lock is taken first and the name looked up again under it: another
// process opening the same file may have applied the migration while this
// one waited, and running it twice would fail on its own tables.
Result<Applied> apply_one(Connection& connection, const Migration& migration) {
    Transaction transaction = TRY(Transaction::begin(connection, Begin::Immediate));
    if (TRY(is_recorded(connection, migration.name))) return Applied::Meanwhile;
    const auto sequences = TRY(read_sequences(connection));
    TRY(connection.execute_batch(migration.sql));
    if (migration.step != nullptr) TRY(migration.step(connection));
    TRY(keep_sequences(connection, sequences));
    TRY(connection.execute("INSERT INTO _migrations (name) VALUES (?)", migration.name));
    TRY(transaction.commit());
    return Applied::Now;
}

// Rows that refer to a row no longer there are reported, not refused: an
// older version may have left one (foreign keys are off while migrations
// run), and a single one must not keep the user from the program. Each is
// named in the log, as the start-up repairs name what they find.
void report_dangling_references(Connection& connection) {
    struct Dangling {
        std::string table;
        std::optional<std::int64_t> rowid;
        std::string parent;
    };
    auto checked = connection.query_all("PRAGMA foreign_key_check", [](const Row& r) -> Result<Dangling> {
        return Dangling{r.opt_text(0).value_or(std::string()), r.opt_int64(1), r.opt_text(2).value_or(std::string())};
    });
    if (!checked) {
        log::error(runner_target, "Migracje: foreign_key_check nieudane: {}", checked.error().text());
        return;
    }
    if (checked->empty()) return;
    std::vector<std::string> tables;
    constexpr std::size_t named_rows = 20;
    for (std::size_t i = 0; i < checked->size(); ++i) {
        const Dangling& row = (*checked)[i];
        if (!row.table.empty()) tables.push_back(row.table);
        if (i < named_rows)
            log::warn(runner_repair_target,
                      "Migracje: wiersz tabeli {} (rowid {}) odwołuje się do nieistniejącego "
                      "wiersza tabeli {}; zostawiono go bez zmian",
                      row.table, row.rowid ? std::to_string(*row.rowid) : std::string("?"), row.parent);
    }
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    std::string joined;
    for (const std::string& table : tables) {
        if (!joined.empty()) joined += ", ";
        joined += table;
    }
    log::warn(runner_repair_target,
              "Migracje: foreign_key_check wykrył {} osieroconych wierszy po migracjach (tabele: {}){}",
              checked->size(), joined,
              checked->size() > named_rows ? fmt::format("; w dzienniku nazwano pierwsze {}", named_rows) : "");
}

// Where SQLite writes its temporary files (a VACUUM's copy among them): the
// first folder of its own list that exists.
std::filesystem::path temporary_folder() {
    for (const char* variable : {"SQLITE_TMPDIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        std::error_code ec;
        if (value != nullptr && *value != '\0' && std::filesystem::is_directory(value, ec)) return value;
    }
    for (const char* folder : {"/var/tmp", "/usr/tmp", "/tmp"}) {
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec)) return folder;
    }
    return ".";
}

std::uintmax_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

std::string megabytes(std::uintmax_t bytes) {
    constexpr std::uintmax_t mb = 1'000'000;
    return fmt::format("{} MB", (bytes + mb - 1) / mb);
}

// A run that rebuilds tables writes each copy beside the table (the file
// grows by it) and the same pages again in the write-ahead log; giving the
// old pages back afterwards copies the file once more, through SQLite's
// temporary folder, and the log again. Nothing is checked for runs whose
// SQL only adds tables and columns and that have no step.
Result<void> check_free_space(const std::filesystem::path& path, std::span<const Migration> pending,
                              const DiskOf& disk_of) {
    if (std::none_of(pending.begin(), pending.end(), [](const Migration& m) { return rebuilds_tables(m); })) return {};
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const std::uintmax_t size = size_or_zero(path) + size_or_zero(path.string() + "-wal");
    const std::filesystem::path temporary = temporary_folder();
    const FolderDisk here = disk_of(folder);
    const FolderDisk there = disk_of(temporary);
    const bool shared = here.device && there.device && *here.device == *there.device;
    const std::uintmax_t margin = 16'000'000;
    const std::uintmax_t need_here = (shared ? 3 : 2) * size + margin;
    const auto& free_here = here.free;
    if (free_here && *free_here < need_here) {
        return fail(Error(fmt::format(
            "Za mało miejsca na dysku, by zaktualizować bazę danych: aktualizacja potrzebuje około {} wolnego "
            "miejsca na dysku folderu danych {}, a wolne jest {}. Zwolnij miejsce na tym dysku i uruchom program "
            "ponownie; dane nie zostały zmienione.",
            megabytes(need_here), folder.string(), megabytes(*free_here))));
    }
    if (!shared) {
        const auto& free_there = there.free;
        if (free_there && *free_there < size + margin) {
            return fail(Error(fmt::format(
                "Za mało miejsca na dysku, by zaktualizować bazę danych: aktualizacja potrzebuje około {} wolnego "
                "miejsca w folderze plików tymczasowych {}, a wolne jest {}. Zwolnij tam miejsce (albo wskaż inny "
                "folder zmienną TMPDIR) i uruchom program ponownie; dane nie zostały zmienione.",
                megabytes(size + margin), temporary.string(), megabytes(*free_there))));
        }
    }
    return {};
}

// Pages of the file that no table uses after a run: those of the tables it
// rebuilt. Past a fifth of the file they are given back with a VACUUM, so
// that an update leaves the file at most a quarter larger than it was. A
// compaction that fails leaves a whole, working file.
void give_back_free_pages(Connection& connection) {
    auto pages = connection.query_scalar<std::int64_t>("PRAGMA page_count");
    auto free_pages = connection.query_scalar<std::int64_t>("PRAGMA freelist_count");
    if (!pages || !free_pages || *free_pages * 5 <= *pages) return;
    auto page_size = connection.query_scalar<std::int64_t>("PRAGMA page_size");
    const std::int64_t bytes = page_size ? *page_size : 4096;
    // The log of the run goes back into the file first, so that it does not
    // hold the run and the compaction at once.
    (void)connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    if (auto vacuumed = connection.execute_batch("VACUUM"); !vacuumed) {
        log::warn(runner_target, "Migracje: nie udało się zwolnić {} nieużywanego miejsca w pliku bazy: {}",
                  megabytes(static_cast<std::uintmax_t>(*free_pages * bytes)), vacuumed.error().text());
        return;
    }
    (void)connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    auto after = connection.query_scalar<std::int64_t>("PRAGMA page_count");
    log::info(runner_target, "Migracje: plik bazy zmniejszony z {} do {} po przebudowie tabel",
              megabytes(static_cast<std::uintmax_t>(*pages * bytes)),
              megabytes(static_cast<std::uintmax_t>((after ? *after : *pages) * bytes)));
}

// The migrations of `list` that the file has not recorded, in list order.
Result<std::vector<Migration>> pending_migrations(Connection& connection, std::span<const Migration> list) {
    std::vector<Migration> pending;
    for (const Migration& migration : list) {
        auto count = connection.query_scalar<std::int64_t>("SELECT COUNT(*) as cnt FROM _migrations WHERE name = ?",
                                                           migration.name);
        if (!count) {
            return logged(
                count.error().context(fmt::format("Nie udało się sprawdzić statusu migracji {}", migration.name)));
        }
        if (*count == 0) pending.push_back(migration);
    }
    return pending;
}

bool disk_full(const Error& error) { return error.sqlite_code && (*error.sqlite_code & 0xFF) == SQLITE_FULL; }

Result<void> apply_migrations(const std::filesystem::path& path, Connection& connection,
                              std::span<const Migration> list, const DiskOf& disk_of) {
    if (auto ensured = ensure_migrations_table(connection); !ensured) {
        return logged(ensured.error().context("Nie udało się utworzyć tabeli migracji"));
    }
    const auto pending = TRY(pending_migrations(connection, list));
    if (pending.empty()) return {};
    if (auto room = check_free_space(path, pending, disk_of); !room) return logged(room.error());
    int applied = 0;
    for (const Migration& migration : pending) {
        auto done = apply_one(connection, migration);
        if (!done) {
            Error error = done.error().context(fmt::format("Nie udało się uruchomić migracji {}", migration.name));
            if (disk_full(done.error()))
                error.cause += ". Na dysku folderu danych zabrakło miejsca: zwolnij miejsce i uruchom program "
                               "ponownie; dane nie zostały zmienione.";
            return logged(std::move(error));
        }
        if (*done == Applied::Now) ++applied;
    }
    if (applied == 0) return {};
    report_dangling_references(connection);
    give_back_free_pages(connection);
    return {};
}

} // namespace

Result<void> run_migrations(const std::filesystem::path& path) { return run_migrations(path, migration_list()); }

Result<void> run_migrations(const std::filesystem::path& path, std::span<const Migration> list) {
    return run_migrations(path, list, [](const std::filesystem::path& folder) {
        FolderDisk disk;
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0) disk.device = static_cast<std::uintmax_t>(status.st_dev);
        std::error_code ec;
        const auto space = std::filesystem::space(folder, ec);
        if (!ec) disk.free = space.available;
        return disk;
    });
}

Result<void> run_migrations(const std::filesystem::path& path, std::span<const Migration> list, const DiskOf& disk_of) {
    auto connection = Connection::open(runner_options(path, OpenMode::ReadWriteCreate));
    if (!connection) {
        return logged(connection.error().context("Migracje: nie udało się otworzyć połączenia FK-off"));
    }
    // In WAL mode the runner's commits need not wait for the disk one by one:
    // a new database has some ninety of them, and on a slow disk each sync
    // costs a good part of a second. The file stays whole through a power
    // loss; migrations lost with one are found pending and run again.
    if (enable_wal_mode(path)) (void)connection->execute_batch("PRAGMA synchronous = NORMAL");
    if (auto ensured = ensure_migrations_table(*connection); !ensured) {
        return logged(ensured.error().context("Nie udało się utworzyć tabeli migracji"));
    }
    if (!repair_jst_gv_columns(*connection)) {
        log::error(runner_target,
                   "Repair 039 nie powiódł się — migracja 056 może zgłosić brak kolumn; szczegóły wyżej w logu");
    }
    return apply_migrations(path, *connection, list, disk_of);
}

Result<std::vector<std::string>> applied_migration_names(Connection& connection) {
    return connection.query_all("SELECT name FROM _migrations ORDER BY rowid",
                                [](const Row& row) { return row.get_first<std::string>(); });
}

Result<bool> migrations_pending(Connection& connection) {
    const auto table = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '_migrations'"));
    if (table == 0) return true;
    const std::span<const Migration> list = migration_list();
    for (const Migration& migration : list)
        if (!TRY(is_recorded(connection, migration.name))) return true;
    return false;
}

} // namespace app_lib::db
