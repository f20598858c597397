/*
 * Gives a test a migrated database by copying a template file instead of running the migrations.
 * The first request in a process looks for a template whose name carries the hash of the migration
 * list and makes it if absent; later requests reuse the remembered path. Opening a pool places the
 * copy first, so the pool finds a file with the schema already in it.
 */
#include "support/migrated_db.hpp"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <fmt/core.h>

#include "db/migrations.hpp"

namespace test_support {

namespace fs = std::filesystem;

namespace {

// FNV-1a over the names and texts of the migrations: a changed list gets a
// new template instead of a stale one.
std::uint64_t schema_hash() {
    std::uint64_t hash = 14695981039346656037ull;
    auto add = [&](std::string_view text) {
        for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
        // 0xff ends each text and cannot occur in UTF-8, so moving a character across a boundary,
        // as from "ab", "c" to "a", "bc", still changes the hash.
        hash = (hash ^ 0xff) * 1099511628211ull;
    };
    for (const auto& migration : app_lib::db::migration_list()) {
        add(migration.name);
        add(migration.sql);
    }
    return hash;
}

fs::path templates_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("the test executable's folder is unknown: " + ec.message());
    return exe.parent_path() / "db-templates";
}

// Migrates under a private name and renames into place, so that test
// processes starting at the same time never see a half-migrated template.
fs::path make_template() {
    const fs::path dir = templates_dir();
    fs::create_directories(dir);
    const fs::path final_path = dir / fmt::format("migrated-{:016x}.db", schema_hash());
    if (fs::exists(final_path)) return final_path;
    const fs::path scratch = dir / fmt::format("migrating-{}.db", ::getpid());
    // A process that died while migrating may have left a file under a process id that is now used
    // again; migrations have to start from an empty database.
    fs::remove(scratch);
    if (auto migrated = app_lib::db::run_migrations(scratch); !migrated)
        throw std::runtime_error("migrating the template database failed: " + migrated.error().text());
    // The rename moves the main file alone, so changes still sitting in a write-ahead log would be
    // lost from the template.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (fs::exists(scratch.string() + suffix))
            throw std::runtime_error("the template database was left with a " + std::string(suffix) + " file");
    }
    // Both names are in one folder, so the rename is atomic. When two processes migrate at once,
    // the later one replaces the template with an equivalent one.
    fs::rename(scratch, final_path);
    return final_path;
}

const fs::path& template_path() {
    static std::once_flag once;
    static fs::path path;
    // If make_template throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] { path = make_template(); });
    return path;
}

} // namespace

void place_migrated_database(const fs::path& path) {
    if (fs::exists(path)) return;
    fs::create_directories(path.parent_path());
    fs::copy_file(template_path(), path);
}

app_lib::Result<app_lib::db::Pool> open_migrated_pool(const fs::path& data_dir,
                                                      app_lib::db::KsefEnvironment environment) {
    place_migrated_database(data_dir / app_lib::startup::database_file_name(environment));
    return app_lib::startup::open_database_pool(data_dir, environment);
}

std::filesystem::path make_data_dir(const std::filesystem::path& root) {
    auto dir = root / "data";
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace test_support
