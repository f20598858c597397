#include "db/migrations.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::unexpected<Error> logged(Error error) {
    log::error(runner_target, "{}", error.message);
    return fail(std::move(error));
}
std::unexpected<Error> logged(std::string text) { return logged(Error(std::move(text))); }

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
                  mode.error().message,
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
        log::error(runner_repair_target, "Repair 039: błąd sprawdzania flagi ukończenia: {}", done.error().message);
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
                           names.error().message);
            } else {
                log::error(runner_repair_target, "Repair 039: błąd PRAGMA table_info({}): {}", entry.table,
                           names.error().message);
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
                           recorded.error().message);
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
                       altered.error().message);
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
                   flagged.error().message);
        return false;
    }
    return true;
}

enum class Applied { Now, Meanwhile };

// One migration and its bookkeeping row commit together or not at all. The
// write lock is taken first and the name looked up again under it: another
// process opening the same file may have applied the migration while this
// one waited, and running it twice would fail on its own tables.
Result<Applied> apply_one(Connection& connection, const Migration& migration) {
    Transaction transaction = TRY(Transaction::begin(connection, Begin::Immediate));
    if (TRY(is_recorded(connection, migration.name))) return Applied::Meanwhile;
    TRY(connection.execute_batch(migration.sql));
    TRY(connection.execute("INSERT INTO _migrations (name) VALUES (?)", migration.name));
    TRY(transaction.commit());
    return Applied::Now;
}

Result<void> check_foreign_keys(Connection& connection) {
    // A row whose table name cannot be read still counts, but names no table.
    auto checked = connection.query_all("PRAGMA foreign_key_check", [](const Row& r) -> Result<std::string> {
        return r.get_first<std::string>().value_or(std::string());
    });
    if (!checked) return logged(checked.error().context("Migracje: foreign_key_check nieudane"));
    if (checked->empty()) return {};
    std::vector<std::string> tables;
    for (const std::string& table : *checked) {
        if (!table.empty()) tables.push_back(table);
    }
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    std::string joined;
    for (const std::string& table : tables) {
        if (!joined.empty()) joined += ", ";
        joined += table;
    }
    return logged(fmt::format("Migracje: foreign_key_check wykrył {} osieroconych wierszy po migracjach (tabele: {})",
                              checked->size(), joined));
}

Result<void> apply_migrations(Connection& connection, std::span<const Migration> list) {
    if (auto ensured = ensure_migrations_table(connection); !ensured) {
        return logged(ensured.error().context("Nie udało się utworzyć tabeli migracji"));
    }
    int applied = 0;
    for (const Migration& migration : list) {
        auto count = connection.query_scalar<std::int64_t>("SELECT COUNT(*) as cnt FROM _migrations WHERE name = ?",
                                                           migration.name);
        if (!count) {
            return logged(
                count.error().context(fmt::format("Nie udało się sprawdzić statusu migracji {}", migration.name)));
        }
        if (*count > 0) continue;
        auto done = apply_one(connection, migration);
        if (!done) {
            return logged(done.error().context(fmt::format("Nie udało się uruchomić migracji {}", migration.name)));
        }
        if (*done == Applied::Now) ++applied;
    }
    if (applied == 0) return {};
    return check_foreign_keys(connection);
}

} // namespace

Result<void> run_migrations(const std::filesystem::path& path) { return run_migrations(path, migration_list()); }

Result<void> run_migrations(const std::filesystem::path& path, std::span<const Migration> list) {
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
    return apply_migrations(*connection, list);
}

Result<std::vector<std::string>> applied_migration_names(Connection& connection) {
    return connection.query_all("SELECT name FROM _migrations ORDER BY rowid",
                                [](const Row& row) { return row.get_first<std::string>(); });
}

} // namespace app_lib::db
