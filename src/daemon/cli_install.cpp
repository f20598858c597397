/*
 * Manages a per-user console command as a symbolic link to the program shipped beside the running
 * executable. A CliSite snapshot of executable, home and search path is passed to the functions,
 * which keep no state between calls, so what they find depends on that snapshot and the disk.
 * Installing and the start-up update both locate the companion first and then go through
 * install_cli; the update also runs both copies to compare their versions. The status functions
 * gather the same lookups into one record, and installing or removing ends by building that record
 * afresh.
 */
#include "daemon/cli_install.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "daemon/spawn.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::startup::cli_install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "app_lib::commands::cli";

// An unset variable gives none while an empty one gives an empty string, so the caller decides
// whether empty counts.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Invalid UTF-8 replaced, as paths are shown to the user.
std::string path_text(const fs::path& path) { return util::lossy_utf8(path.string()); }

std::string lossy(std::string_view bytes) { return util::lossy_utf8(bytes); }

// A dangling link counts as missing here, and a failed lookup gives false instead of throwing.
bool exists_following(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::status(path, error));
}
// Looks at the link itself, so a link whose target is gone still counts as present.
bool exists_not_following(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

} // namespace

CliSite current_cli_site() {
    CliSite site;
    std::error_code error;
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) site.executable = executable;
    // An empty HOME is treated like an unset one. PATH is kept even when empty; find_external_cli
    // then sees one empty entry and skips it.
    if (auto home = env_text("HOME"); home && !home->empty()) site.home = fs::path(*home);
    site.search_path = env_text("PATH");
    return site;
}

Result<fs::path> cli_install_path(const CliSite& site) {
    // A relative home is refused as well, since the install path would otherwise depend on the
    // current working folder.
    if (!site.home || !site.home->is_absolute()) return fail("Nie można ustalić katalogu domowego");
    return *site.home / ".local" / "bin" / command_file_name;
}

std::optional<fs::path> companion_cli_path(const CliSite& site) {
    if (!site.executable) {
        log::warn(log_target, "Nie można ustalić ścieżki bieżącego pliku wykonywalnego: {}", "brak /proc/self/exe");
        return std::nullopt;
    }
    std::error_code error;
    // Links are resolved before the neighbour is looked up, so starting the program through a link
    // elsewhere still searches the folder that really holds it.
    const fs::path executable = fs::canonical(*site.executable, error);
    if (error) {
        log::warn(log_target, "Nie można ustalić ścieżki bieżącego pliku wykonywalnego: {}", error.message());
        return std::nullopt;
    }
    if (!executable.has_parent_path()) {
        log::warn(log_target, "current_exe() nie ma katalogu nadrzędnego: {}", path_text(executable));
        return std::nullopt;
    }
    const fs::path companion = executable.parent_path() / companion_file_name;
    // canonical fails for a path that does not exist, so this call is the existence check too. A
    // missing companion is logged only at debug level and gives none.
    const fs::path canonical = fs::canonical(companion, error);
    if (error) {
        log::debug(log_target, "Bundled CLI nie znalezione w {}", path_text(companion));
        return std::nullopt;
    }
    return canonical;
}

bool cli_present(const fs::path& path) { return exists_following(path); }

// Three outcomes: an error when the home folder is unusable, an empty optional when nothing is
// present at the path, else the path. A dangling link counts as not present.
Result<std::optional<std::string>> installed_cli_path(const CliSite& site) {
    const fs::path target = TRY(cli_install_path(site));
    if (!cli_present(target)) return std::optional<std::string>();
    return std::optional<std::string>(path_text(target));
}

Result<void> install_cli(const CliSite& site, const fs::path& source) {
    const fs::path target = TRY(cli_install_path(site));
    const fs::path folder = target.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail(
            fmt::format("Nie można utworzyć katalogu {}: {}", path_text(folder), util::os_error_text(error.value())));
    // The source is resolved before any link is made, so a missing source leaves an installed
    // command untouched. The link then points straight at the real file and not at another link.
    const fs::path link_target = fs::canonical(source, error);
    if (error)
        return fail(
            fmt::format("Nie można zainstalować CLI w {}: {}", path_text(target), util::os_error_text(error.value())));

    // A new link under a private name, renamed over the old command in one step.
    std::random_device random;
    // The name looks like ".tolvka.4312-0a1b2c3d.tmp". It lies in the target's own folder because
    // rename cannot cross file systems, and the process id with a random number keeps parallel
    // installs apart.
    const fs::path temporary = folder / fmt::format(".{}.{}-{:08x}.tmp", command_file_name, ::getpid(), random());
    fs::create_symlink(link_target, temporary, error);
    if (error)
        return fail(
            fmt::format("Nie można zainstalować CLI w {}: {}", path_text(target), util::os_error_text(error.value())));
    // rename replaces an old link itself and does not touch the file it pointed to.
    fs::rename(temporary, target, error);
    if (error) {
        // The clean-up gets its own error code so that the message below still tells why the
        // rename failed.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(
            fmt::format("Nie można zainstalować CLI w {}: {}", path_text(target), util::os_error_text(error.value())));
    }
    log::info(log_target, "CLI zainstalowane w {} (dowiązanie do {})", path_text(target), path_text(link_target));
    return {};
}

Result<void> uninstall_cli(const fs::path& path) {
    // The second test finds a dangling link, which the first reports as missing; without it such a
    // link would be left behind.
    if (!exists_following(path) && !exists_not_following(path)) {
        log::info(log_target, "CLI nie znalezione w {} — nic do usunięcia", path_text(path));
        return {};
    }
    std::error_code error;
    // remove deletes the link and leaves the program it points to in place.
    fs::remove(path, error);
    if (error) return fail(fmt::format("Nie można usunąć {}: {}", path_text(path), util::os_error_text(error.value())));
    log::info(log_target, "CLI usunięte z {}", path_text(path));
    return {};
}

std::optional<std::string> cli_version(const fs::path& path, std::chrono::milliseconds limit) {
    auto run = daemon::run_captured(path, {"--version"}, limit);
    if (!run) {
        log::warn(log_target, "Nie można uruchomić CLI w {}: {}", path_text(path), run.error().text());
        return std::nullopt;
    }
    // Tested before the exit code so that a run over the limit is logged as a timeout and not as a
    // failed exit.
    if (run->timed_out) {
        log::warn(log_target, "CLI w {} nie odpowiedziało na --version w {} s; wersja nieznana", path_text(path),
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        return std::nullopt;
    }
    // An empty optional also differs from 0, so a run that ended without an exit code is treated
    // as a failure and logged as "None".
    if (run->exit_code != 0) {
        log::warn(log_target, "CLI w {} zwróciło kod wyjścia {}: {}", path_text(path),
                  run->exit_code ? fmt::format("Some({})", *run->exit_code) : std::string("None"), lossy(run->err));
        return std::nullopt;
    }
    const std::string text(util::trim(lossy(run->out)));
    // "tolvka 1.4.2 x" becomes "1.4.2 x": seven characters go, and whatever follows the number
    // stays. Output without the prefix is returned whole, even when it is empty.
    if (text.size() > 6 && text.starts_with("tolvka ")) return text.substr(7);
    return text;
}

// One leading plus sign is allowed, so "+7" gives 7. An empty segment, a stray character or a
// number too large for 64 bits makes the whole segment 0: "4-beta" gives 0, not 4.
std::uint64_t parse_version_segment(std::string_view segment, std::string_view whole) {
    std::string_view digits = segment;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool valid = !digits.empty();
    for (char c : digits) {
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit 5 just fits the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (valid) return value;
    log::warn(log_target, "Non-numeric version segment '{}' in version '{}', treating as 0", segment, whole);
    return 0;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto numbers = [](std::string_view text) {
        // The release number alone: the console's `--version` follows it with
        // the build time after a blank.
        text = text.substr(0, text.find(' '));
        std::vector<std::uint64_t> out;
        // Gives at least one number: "1.10.2" becomes 1, 10, 2 and empty text becomes a single 0.
        // At the last segment dot is npos, and substr cuts the oversized length at the end of the
        // text.
        for (std::size_t start = 0;;) {
            const std::size_t dot = text.find('.', start);
            out.push_back(parse_version_segment(text.substr(start, dot - start), text));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        return out;
    };
    const auto a = numbers(candidate);
    const auto b = numbers(current);
    // The shorter list is padded with zeros, so 1.2 and 1.2.0 are equal and neither is newer.
    // Segments compare as numbers, which makes 1.10 newer than 1.9.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Failures are logged and end the update, as nobody receives a result. The path checks come first
// because each version check starts a program and may wait out its whole limit.
void auto_update_cli(const CliSite& site) {
    const auto companion = companion_cli_path(site);
    if (!companion) return;
    auto installed = installed_cli_path(site);
    if (!installed) {
        log::warn(log_target, "CLI auto-update: cannot determine install path: {}", installed.error().text());
        return;
    }
    // A command that is not installed stays that way; this updates and never installs for the
    // first time.
    if (!*installed) return;
    const auto bundled_version = cli_version(*companion);
    if (!bundled_version) {
        log::warn(log_target, "CLI auto-update: cannot determine bundled CLI version");
        return;
    }
    const auto installed_version = cli_version(fs::path(**installed));
    if (!installed_version) {
        log::warn(log_target, "CLI auto-update: cannot determine installed CLI version");
        return;
    }
    // Compares the whole texts. Copies with the same release number but different text after the
    // blank pass this line, yet are not newer below, so the link stays.
    if (*bundled_version == *installed_version) return;
    if (is_newer_version(*bundled_version, *installed_version)) {
        log::info(log_target, "Auto-updating CLI: {} → {}", *installed_version, *bundled_version);
        if (auto done = install_cli(site, *companion); !done)
            log::error(log_target, "CLI auto-update failed: {}", done.error().text());
    } else {
        log::debug(log_target, "CLI bundled {} is not newer than installed {}", *bundled_version, *installed_version);
    }
}

// Only the folder is resolved and the last name is kept, so a link and its target remain different
// paths. If /a is a link to /b, /a/tolvka becomes /b/tolvka even when tolvka is itself a link. A
// path that cannot be split or resolved comes back unchanged.
fs::path resolve_dir_keep_name(const fs::path& path) {
    if (!path.has_parent_path() || !path.has_filename()) return path;
    std::error_code error;
    const fs::path folder = fs::canonical(path.parent_path(), error);
    if (error) return path;
    return folder / path.filename();
}

// Accepts whatever exists and is not a directory, with links followed; the execute permission is
// not looked at.
bool is_regular_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

std::optional<std::string> find_external_cli(const CliSite& site, const std::optional<fs::path>& companion) {
    // The install path, the companion and the running executable are this program's own copies and
    // must not be reported as external. They are compared in the same resolved form as the
    // candidates, so another spelling of a folder does not hide a match.
    std::vector<fs::path> excluded;
    if (auto target = cli_install_path(site)) excluded.push_back(resolve_dir_keep_name(*target));
    if (companion) excluded.push_back(resolve_dir_keep_name(*companion));
    if (site.executable) excluded.push_back(resolve_dir_keep_name(*site.executable));
    if (!site.search_path) return std::nullopt;
    std::string_view rest = *site.search_path;
    while (true) {
        const std::size_t colon = rest.find(':');
        const fs::path folder(std::string(rest.substr(0, colon)));
        // Empty and relative search path entries are skipped, as they depend on the working
        // folder.
        if (folder.is_absolute()) {
            for (const char* name : {command_file_name, companion_file_name}) {
                const fs::path candidate = folder / name;
                // The namespace is spelled out because the argument's type also brings in
                // std::filesystem::is_regular_file, and the plain call would be ambiguous.
                if (!cli_install::is_regular_file(candidate)) continue;
                const fs::path comparable = resolve_dir_keep_name(candidate);
                if (std::find(excluded.begin(), excluded.end(), comparable) == excluded.end())
                    return path_text(candidate);
            }
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

nlohmann::ordered_json write_cli_install_status(const CliInstallStatus& status) {
    auto optional = [](const std::optional<std::string>& value) {
        // A missing value is written as null, so each key is present in the output whatever was
        // found.
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["bundled_path"] = optional(status.bundled_path);
    out["installed_path"] = optional(status.installed_path);
    out["external_path"] = optional(status.external_path);
    out["version"] = optional(status.version);
    out["bundled_version"] = optional(status.bundled_version);
    out["update_available"] = status.update_available;
    out["packaged"] = status.packaged;
    return out;
}

// An unusable home folder is the one error returned; a missing companion or unreadable version
// just leaves its fields empty. The search path is consulted only when nothing is installed.
Result<CliInstallStatus> cli_status(const CliSite& site) {
    CliInstallStatus status;
    const auto companion = companion_cli_path(site);
    status.installed_path = TRY(installed_cli_path(site));
    if (status.installed_path)
        status.version = cli_version(fs::path(*status.installed_path));
    else
        status.external_path = find_external_cli(site, companion);
    if (companion) {
        status.bundled_version = cli_version(*companion);
        status.bundled_path = path_text(*companion);
    }
    // Both versions must be known; if either program could not be asked, no update is offered.
    status.update_available =
        status.version && status.bundled_version && is_newer_version(*status.bundled_version, *status.version);
    return status;
}

Result<CliInstallStatus> cli_install(const CliSite& site) {
    const auto companion = companion_cli_path(site);
    if (!companion) return fail("CLI nie jest dołączone do aplikacji");
    TRY(install_cli(site, *companion));
    return cli_status(site);
}

// The returned status is taken after the removal, so it can name an external copy that was not
// searched for while the command was installed.
Result<CliInstallStatus> cli_uninstall(const CliSite& site) {
    const fs::path target = TRY(cli_install_path(site));
    TRY(uninstall_cli(target));
    return cli_status(site);
}

} // namespace app_lib::startup::cli_install
