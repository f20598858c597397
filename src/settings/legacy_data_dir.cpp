/*
 * Copies an older sibling data folder into the current one at start-up, and decides from the
 * presence of the preferences file whether that work is already done. The top level is walked
 * once: regular files are copied, the attachments folder is copied recursively, and other folders
 * are skipped. Failures are logged and counted instead of stopping the walk. The final count
 * decides whether the preferences file may be written, so that step has to stay after all the
 * others.
 */
#include "settings/legacy_data_dir.hpp"

#include <fstream>
#include <sstream>

#include "settings/preferences.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view db_maintenance_target = "app_lib::db::maintenance";
constexpr std::string_view attachments_dir_name = "attachments";

std::string error_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// Tells a real copy from a file left alone, so that only new copies enter the counts.
enum class FileCopy { Copied, AlreadyThere };

// Copies one file unless the target exists; the target appears only once
// complete, so an interrupted copy is retried instead of being kept.
Result<FileCopy> copy_file_keeping_existing(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    (void)fs::symlink_status(target, ec);
    // The status does not follow links, so even a dangling link at the target counts as present
    // and is left as it is.
    if (!ec) return FileCopy::AlreadyThere;
    // Only a clear "no such file" allows the copy; after another error the state of the target is
    // unknown.
    if (ec != std::errc::no_such_file_or_directory) return fail(error_text(ec));

    const fs::path temporary = util::detail::temporary_path_for(target);
    auto failed = [&](const std::error_code& cause) -> Result<FileCopy> {
        std::error_code ignored;
        // Removal gets its own error code, so the cause, which refers to the outer one, still
        // holds the first failure when it is reported.
        fs::remove(temporary, ignored);
        return fail(error_text(cause));
    };
    // Overwriting applies to the temporary path only, so a file already standing there does not
    // block the copy.
    if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec)) return failed(ec);
    fs::rename(temporary, target, ec);
    if (ec) return failed(ec);
    return FileCopy::Copied;
}

Result<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    // The input stream is tested, not the output one: streaming an empty file sets the fail bit on
    // the output, yet an empty file is a valid result here.
    if (!in || in.bad()) return fail(util::os_error_text(errno));
    return bytes.str();
}

// Hands each entry of an opened listing to `visit(path, status)`, the status
// not following links; an entry that cannot be read is logged and counted.
template <class Visit>
void for_each_entry(fs::directory_iterator it, const fs::path& folder, CopyCounts& counts, Visit&& visit) {
    std::error_code ec;
    // A successful increment clears the error code, so one entry with an unreadable status does
    // not end the walk.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::file_status status = it->symlink_status(ec);
        if (!ec) {
            visit(it->path(), status);
            continue;
        }
        log::error(db_maintenance_target, "Nie udało się odczytać wpisu w katalogu {}: {}", folder.string(),
                   error_text(ec));
        ++counts.failed;
    }
    // An error still set here means that moving to the next entry failed. The rest of the listing
    // is unknown, and it counts as one failure however many entries were left.
    if (ec) {
        log::error(db_maintenance_target, "Nie udało się odczytać wpisu w katalogu {}: {}", folder.string(),
                   error_text(ec));
        ++counts.failed;
    }
}

} // namespace

Result<void> write_preferences_copy(const fs::path& path, std::string_view bytes) {
    // Unlike the other copies, this one replaces what is at the path. The atomic write matters
    // because a half-written preferences file would mark the migration as done.
    return util::write_file_atomic(path, bytes);
}

CopyCounts copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // A directory that already exists is no error, so a repeated run passes here and fills in what
    // is missing.
    fs::create_directories(destination, ec);
    if (ec) {
        log::error(db_maintenance_target, "Nie udało się utworzyć katalogu {}: {}", destination.string(),
                   error_text(ec));
        // A folder that cannot be made or listed counts as one failure, whatever it contains.
        return {0, 1};
    }
    fs::directory_iterator it(source, ec);
    if (ec) {
        log::error(db_maintenance_target, "Nie udało się odczytać katalogu {}: {}", source.string(), error_text(ec));
        return {0, 1};
    }
    CopyCounts counts;
    for_each_entry(std::move(it), source, counts, [&](const fs::path& path, const fs::file_status& status) {
        const fs::path target = destination / path.filename();
        if (fs::is_regular_file(status)) {
            auto copied = copy_file_keeping_existing(path, target);
            if (!copied) {
                log::error(db_maintenance_target, "Nie udało się skopiować {}: {}", path.string(),
                           copied.error().text());
                ++counts.failed;
            } else if (*copied == FileCopy::Copied) {
                ++counts.copied;
            }
        } else if (fs::is_directory(status)) {
            // The subtree's counts flow upwards, so a single failure deep in the attachments
            // withholds the completion marker.
            counts += copy_dir_recursive(path, target);
        } else {
            // Links end up here as well, since the status does not follow them. They do not count
            // as failures and so do not cause a repeat.
            log::info(db_maintenance_target, "Pominięto specjalny plik: {}", path.string());
        }
    });
    return counts;
}

void migrate_legacy_data_dir(const fs::path& data_dir) {
    fs::path dir = data_dir;
    // A trailing slash leaves the file name empty. For "/data/app/" this gives "/data/app", whose
    // parent is "/data"; without the step the older folder would be sought inside the data
    // directory itself.
    if (!dir.has_filename()) dir = dir.parent_path();
    // An empty path or a bare root has no sibling to look for.
    if (!dir.has_relative_path()) {
        log::warn(db_maintenance_target, "Nie udało się określić katalogu nadrzędnego — pominięto migrację");
        return;
    }
    const fs::path legacy = dir.parent_path() / legacy_data_dir_name;
    std::error_code ec;
    (void)fs::status(legacy, ec);
    // No older folder is the ordinary case for a new installation, so this leaves without a log
    // line and without writing a marker.
    if (ec) return;
    const fs::path marker = preferences::preferences_path(dir);
    // Checked before the data directory is created, so a finished migration costs two status calls
    // and changes nothing.
    if (fs::exists(fs::symlink_status(marker, ec))) return;

    log::info(db_maintenance_target, "Kopiowanie danych z {} do {}", legacy.string(), dir.string());
    fs::create_directories(dir, ec);
    if (ec) {
        log::error(db_maintenance_target, "Nie udało się utworzyć nowego katalogu danych: {}: {}", dir.string(),
                   error_text(ec));
        return;
    }
    fs::directory_iterator it(legacy, ec);
    if (ec) {
        log::error(db_maintenance_target, "Nie udało się odczytać starego katalogu danych: {}", error_text(ec));
        return;
    }

    CopyCounts counts;
    // Stays empty when the older folder has no regular file of that name, which later selects the
    // branch that writes default preferences.
    std::optional<fs::path> legacy_preferences;
    for_each_entry(std::move(it), legacy, counts, [&](const fs::path& path, const fs::file_status& status) {
        const std::string name = path.filename().string();
        if (fs::is_regular_file(status)) {
            if (name == preferences::preferences_file_name) {
                legacy_preferences = path; // copied last, as the completion marker
                return;
            }
            auto copied = copy_file_keeping_existing(path, dir / name);
            if (!copied) {
                log::error(db_maintenance_target, "Nie udało się skopiować {}: {}", name, copied.error().text());
                ++counts.failed;
            } else if (*copied == FileCopy::Copied) {
                log::info(db_maintenance_target, "Skopiowano: {}", name);
                ++counts.copied;
            } else {
                log::debug(db_maintenance_target, "Pominięto, plik już istnieje: {}", name);
            }
        } else if (fs::is_directory(status)) {
            if (name == attachments_dir_name) {
                counts += copy_dir_recursive(path, dir / attachments_dir_name);
            } else {
                log::info(db_maintenance_target, "Pominięto katalog: {}", name);
            }
        }
    });

    // Without the marker the next start runs the copy again, and files that already arrived are
    // then skipped.
    if (counts.failed > 0) {
        if (legacy_preferences)
            log::warn(db_maintenance_target,
                      "Nie skopiowano preferences.json z powodu wcześniejszych błędów — migracja zostanie ponowiona");
    } else if (legacy_preferences) {
        auto bytes = read_whole_file(*legacy_preferences);
        // A read failure is turned into the same result type as a write failure, so both end in
        // the one error branch below.
        Result<void> written = bytes ? write_preferences_copy(marker, *bytes) : Result<void>(fail(bytes.error()));
        if (written) {
            log::info(db_maintenance_target, "Skopiowano: {}", preferences::preferences_file_name);
            ++counts.copied;
        } else {
            log::error(db_maintenance_target, "Nie udało się skopiować {}: {}", preferences::preferences_file_name,
                       written.error().text());
            // This branch is entered only with no failures, so setting 1 equals adding one.
            counts.failed = 1;
        }
    } else if (auto written = preferences::save_preferences(dir, {}); !written) {
        // Without the marker the next start would copy everything again.
        ++counts.failed;
    }

    // Tested again because writing the marker may itself have failed since the first check.
    if (counts.failed > 0) {
        log::error(db_maintenance_target, "Migracja zakończona z błędami: skopiowano {}, nie udało się {} plików",
                   counts.copied, counts.failed);
    } else {
        log::info(db_maintenance_target, "Migracja danych zakończona pomyślnie: skopiowano {} plików", counts.copied);
    }
}

} // namespace app_lib::startup
