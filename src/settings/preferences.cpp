/*
 * Loads and saves the preferences record, keeping apart a file that is missing, unreadable or
 * damaged. Missing and blank files give defaults; the other two give an error that
 * load_environment turns into production and save_environment into a refusal, so a save cannot
 * wipe out content nobody could read. A damaged file is copied beside the original under a name
 * derived from its bytes. Paths of new copies gather in a process-wide list until they are taken.
 */
#include "settings/preferences.hpp"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::preferences {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view preferences_target = "app_lib::preferences";

// Guards the list below, which load_preferences appends to and take_corrupt_preferences_notices
// empties.
std::mutex notices_mutex;
std::vector<std::string> notices;

// The whole file, or an errno value; ENOENT when it does not exist.
std::expected<std::string, int> read_bytes(const fs::path& path) {
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal can interrupt the read before data arrives; that is no failure, so the read
            // is repeated.
            if (errno == EINTR) continue;
            // Saved before the close, which may change errno.
            int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Text without a single other character counts as blank, and so does empty text.
bool is_blank_content(std::string_view bytes) { return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The record from the file's text; unknown members are ignored.
Result<Preferences> parse_record(std::string_view bytes) { return records::from_text<Preferences>(bytes); }

std::string sha256_prefix_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // Four digest bytes make eight hex digits: ba 78 16 bf becomes "ba7816bf". The prefix only
    // tells copies apart in a file name.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

constexpr std::string_view unusable = "Unusable: read-only callers use defaults, writers stop.";

std::string refusal_text(const PreferencesLoadError& error) {
    return "Nie udało się odczytać pliku ustawień preferences.json, dlatego środowisko nie zostało zmienione, aby nie "
           "nadpisać tego pliku. " +
           load_error_advice(error);
}

} // namespace

const records::RecordDesc& describe(const Preferences*) {
    // Built on the first call and shared afterwards. The field is optional, so a valid record
    // without an environment still loads.
    static const records::RecordDesc desc(
        "Preferences", {records::field<&Preferences::environment>("environment", records::optional)});
    return desc;
}

std::string load_error_advice(const PreferencesLoadError& error) {
    // Must come before the damaged test: an error with a kept copy is flagged as damaged too, and
    // would otherwise get the advice meant for a failed backup.
    if (error.kept_copy)
        return fmt::format("Plik jest uszkodzony; jego kopia leży obok: {}. Aby zacząć od nowa, zamknij aplikację i "
                           "usuń plik preferences.json.",
                           error.kept_copy->string());
    if (error.damaged)
        return "Plik jest uszkodzony, a jego kopii nie udało się zachować: skopiuj preferences.json w bezpieczne "
               "miejsce, zamknij aplikację i usuń uszkodzony plik.";
    return "Sprawdź, czy żaden inny program nie blokuje tego pliku i czy masz do niego dostęp.";
}

fs::path preferences_path(const fs::path& data_dir) { return data_dir / preferences_file_name; }

fs::path corrupt_copy_path(const fs::path& file, std::string_view bytes) {
    fs::path copy = file;
    // Appending to the path extends the file name, giving "preferences.json.corrupt-ba7816bf"; the
    // slash operator would make a child path instead.
    copy += ".corrupt-" + sha256_prefix_hex(bytes);
    return copy;
}

std::expected<Preferences, PreferencesLoadError> load_preferences(const fs::path& data_dir) {
    const fs::path path = preferences_path(data_dir);
    auto bytes = read_bytes(path);
    if (!bytes) {
        // Only a missing file means defaults. Other errors, such as denied access, are reported so
        // that a later save does not replace settings that do exist.
        if (bytes.error() == ENOENT) return Preferences{};
        const std::string error = util::os_error_text(bytes.error());
        log::warn(preferences_target, "Failed to read preferences from '{}': {}. {}", path.string(), error, unusable);
        return std::unexpected(PreferencesLoadError{fmt::format("nie udało się odczytać pliku: {}", error), {}, false});
    }
    // A blank file holds nothing to lose, so it is treated like a missing one and not as damage.
    if (is_blank_content(*bytes)) {
        log::debug(preferences_target, "Preferences file '{}' is empty. Using defaults.", path.string());
        return Preferences{};
    }
    auto record = parse_record(*bytes);
    if (record) return std::move(*record);

    const std::string& parse_error = record.error().text();
    const fs::path copy = corrupt_copy_path(path, *bytes);
    std::optional<fs::path> kept;
    std::error_code ec;
    // The name follows from the content, so a copy found here is taken to hold these bytes.
    // Loading the same damaged file again adds neither a second copy nor a second notice.
    if (fs::exists(copy, ec)) {
        log::debug(preferences_target,
                   "Failed to parse preferences from '{}': {}. {} Original file already kept as '{}'.", path.string(),
                   parse_error, unusable, copy.string());
        kept = copy;
    } else if (auto written = util::write_file_atomic(copy, *bytes); written) {
        log::error(preferences_target, "Failed to parse preferences from '{}': {}. {} Original file kept as '{}'.",
                   path.string(), parse_error, unusable, copy.string());
        kept = copy;
        // The lock is taken only after the copy is written, so it is not held during file access.
        std::lock_guard lock(notices_mutex);
        notices.push_back(copy.string());
    } else {
        log::error(preferences_target, "Failed to back up corrupt preferences '{}' to '{}': {}", path.string(),
                   copy.string(), written.error().text());
    }
    // The original stays in place even when the backup fails; the returned error then has no copy
    // path but is still flagged as damaged.
    if (!kept)
        log::error(preferences_target, "Failed to parse preferences from '{}': {}. {} Backup failed.", path.string(),
                   parse_error, unusable);
    return std::unexpected(
        PreferencesLoadError{fmt::format("plik nie jest poprawnym JSON: {}", parse_error), std::move(kept), true});
}

Result<void> save_preferences(const fs::path& data_dir, const Preferences& preferences) {
    // The engine's writer cannot fail, so "Nie udało się serializować preferencji" never arises.
    const std::string text = records::to_pretty(preferences);
    const fs::path path = preferences_path(data_dir);
    if (auto written = util::write_file_atomic(path, text); !written) {
        std::string message =
            fmt::format("Nie udało się zapisać preferencji do '{}': {}", path.string(), written.error().text());
        log::error(preferences_target, "{}", message);
        // The message is logged above and moved into the result, so the caller gets the same text.
        return fail(std::move(message));
    }
    return {};
}

db::KsefEnvironment load_environment(const fs::path& data_dir) {
    auto preferences = load_preferences(data_dir);
    // An unusable file and a record without an environment end alike here; load_preferences has
    // already logged the former.
    if (!preferences || !preferences->environment) return db::KsefEnvironment::Production;
    auto environment = db::parse_ksef_environment(*preferences->environment);
    if (environment) return *environment;
    // The file parsed but its text names no known environment. The stored value is left untouched.
    log::warn(preferences_target, "Invalid environment '{}' in preferences: {}. Falling back to '{}'",
              *preferences->environment, environment.error().text(), "production");
    return db::KsefEnvironment::Production;
}

Result<void> save_environment(const fs::path& data_dir, db::KsefEnvironment environment) {
    // The current record is loaded first so that a failure to read it stops the switch before
    // anything is written.
    auto preferences = load_preferences(data_dir);
    if (!preferences) {
        log::error(preferences_target, "Not switching the environment, preferences unusable: {}",
                   preferences.error().message);
        return fail(refusal_text(preferences.error()));
    }
    preferences->environment = std::string(db::to_text(environment));
    return save_preferences(data_dir, *preferences);
}

std::vector<std::string> take_corrupt_preferences_notices() {
    std::lock_guard lock(notices_mutex);
    // The exchange returns the list and leaves an empty one in a single step under the lock, so
    // each path is handed out once.
    return std::exchange(notices, {});
}

} // namespace app_lib::preferences
