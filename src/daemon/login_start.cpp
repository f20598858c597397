/*
 * Renders, reads back and manages the entry that runs the CLI with `serve` at login. One part
 * turns a CLI path into entry text for three platforms and parses the path out again; another
 * checks that the CLI behind a path is usable and can install it again from its companion.
 * XdgLoginStart applies both to the autostart file: install writes it, status compares it with a
 * fresh rendering, and start_task runs the command that status found. The PID and end of that
 * child live in a mutex-guarded Task shared with a reaper thread, and task_running and task_state
 * answer from it.
 */
#include "daemon/login_start.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "daemon/spawn.hpp"
#include "platform/dirs.hpp"
#include "util/background.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view login_log_target = "app_lib::daemon::login_start";
constexpr std::string_view entry_prefix = "Nie mogę włączyć startu po zalogowaniu";
constexpr std::string_view unit_description = "Tolvka - praca w tle (synchronizacja z KSeF)";

std::string lossy_path(const fs::path& path) { return util::lossy_utf8(path.string()); }

// Takes and returns the text by value so that calls can be nested; the innermost replacement runs
// first.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    util::replace_all(text, from, to);
    return text;
}

// Splits at each newline and trims the pieces, so "a\r\nb" gives "a" and "b". An empty text yields
// one empty line, and a text that ends in a newline yields an empty last line.
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(util::trim(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The quoted argument at the start of `value`: backslash escapes the next
// character; none when it does not open with a quote or never closes.
std::optional<std::string> leading_quoted(std::string_view value) {
    if (!value.starts_with('"')) return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            // A backslash as the last character has nothing to escape, so the argument counts as
            // never closed.
            if (++i == value.size()) return std::nullopt;
            out.push_back(value[i]);
        } else if (c == '"') {
            // Whatever follows the closing quote, such as ` serve`, is ignored.
            return out;
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

bool has_control_character(std::string_view text) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative there and pass as smaller than 0x20.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; });
}

} // namespace

// ---- entry texts

Result<std::string> render_login_entry(EntryPlatform platform, const fs::path& cli_path) {
    const std::string path = lossy_path(cli_path);
    switch (platform) {
    // The path needs no escaping between the quotes, because a Windows file name cannot contain
    // one. The headless conhost keeps a console window from opening at login.
    case EntryPlatform::Windows: return fmt::format("conhost.exe --headless \"{}\" serve", path);
    case EntryPlatform::MacOs: {
        // `&` has to be replaced first. Done last, it would also hit the `&` of a fresh `&lt;` and
        // turn it into `&amp;lt;`.
        const std::string escaped = replace_all(replace_all(replace_all(path, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
        // With KeepAlive limited to Crashed, launchd starts the service again after a crash but
        // not after an ordinary exit, and ThrottleInterval keeps two starts at least 60 seconds
        // apart.
        return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n"
                           "<dict>\n"
                           "  <key>Label</key>\n"
                           "  <string>{}</string>\n"
                           "  <key>ProgramArguments</key>\n"
                           "  <array>\n"
                           "    <string>{}</string>\n"
                           "    <string>serve</string>\n"
                           "  </array>\n"
                           "  <key>RunAtLoad</key>\n"
                           "  <true/>\n"
                           "  <key>KeepAlive</key>\n"
                           "  <dict>\n"
                           "    <key>Crashed</key>\n"
                           "    <true/>\n"
                           "  </dict>\n"
                           "  <key>ThrottleInterval</key>\n"
                           "  <integer>60</integer>\n"
                           "  <key>ProcessType</key>\n"
                           "  <string>Background</string>\n"
                           "</dict>\n"
                           "</plist>\n",
                           login_entry_label, escaped);
    }
    case EntryPlatform::Linux: return render_autostart_entry(cli_path);
    }
    // Reached only by a value outside the enum, since each case above returns.
    return {};
}

// Undoes render_login_entry for the same platform. The Windows and macOS branches search for the
// marks around the path instead of parsing the whole text, and give none when one of those marks
// is absent.
std::optional<std::string> parse_entry_cli_path(EntryPlatform platform, std::string_view text) {
    switch (platform) {
    case EntryPlatform::Windows: {
        const auto first = text.find('"');
        if (first == std::string_view::npos) return std::nullopt;
        const auto second = text.find('"', first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        // Backslashes are kept as they are, because rendering did not escape them: `conhost.exe
        // --headless "C:\a b\t.exe" serve` gives `C:\a b\t.exe`.
        return std::string(text.substr(first + 1, second - first - 1));
    }
    case EntryPlatform::MacOs: {
        const auto array = text.find("<array>");
        if (array == std::string_view::npos) return std::nullopt;
        // Searching from `<array>` onward skips the earlier `<string>` that holds the label. The
        // first one after it is the program path.
        const auto open = text.find("<string>", array);
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = text.find("</string>", open);
        if (close == std::string_view::npos) return std::nullopt;
        // 8 is the length of `<string>`.
        std::string path(text.substr(open + 8, close - open - 8));
        // `&amp;` comes last here, the reverse of rendering. A path with the literal text `&lt;`
        // is stored as `&amp;lt;` and must come back as `&lt;`, not as `<`.
        return replace_all(replace_all(replace_all(path, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
    }
    case EntryPlatform::Linux: return parse_autostart_cli_path(text);
    }
    return std::nullopt;
}

// Inside a quoted Exec argument `"`, `` ` ``, `$` and `\` take a backslash and
// `%` is doubled; then the value's own escaping doubles every backslash.
Result<std::string> render_autostart_entry(const fs::path& cli_path) {
    const std::string path = lossy_path(cli_path);
    // A raw newline would end the Exec line in the middle of the path. parse_autostart_cli_path
    // refuses such paths too, so both directions accept the same set.
    if (has_control_character(path))
        return fail(
            fmt::format("Ścieżka CLI zawiera znak sterujący, więc nie może trafić do wpisu startowego: {:?}", path));
    std::string quoted;
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        // A single `%` would start a field code in an Exec line.
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    // This second layer also doubles the backslashes added above: `/opt/a$b` becomes `/opt/a\$b`
    // and then `/opt/a\\$b`. A backslash that belongs to the path ends up as four.
    const std::string value = replace_all(quoted, "\\", "\\\\");
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name={}\n"
                       "Exec=\"{}\" serve\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       unit_description, value);
}

// Undoes render_autostart_entry from the outside in: value escapes, then quoting, then `%%`. The
// first Exec line of the [Desktop Entry] group decides; if it is malformed the result is none and
// no later line is tried.
std::optional<std::string> parse_autostart_cli_path(std::string_view text) {
    bool in_entry_group = false;
    for (const auto& line : trimmed_lines(text)) {
        if (line.starts_with('[')) {
            // Set anew at each group header, so that an Exec line belonging to another group is
            // passed over.
            in_entry_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry_group || !line.starts_with("Exec=")) continue;
        // The value's escapes first (\s \n \t \r \\), then the argument's quoting.
        std::string value;
        // 5 is the length of `Exec=`.
        const std::string_view raw = std::string_view(line).substr(5);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // A backslash at the very end of the line has no partner and is kept as an ordinary
            // character.
            if (raw[i] != '\\' || i + 1 == raw.size()) {
                value.push_back(raw[i]);
                continue;
            }
            switch (raw[++i]) {
            case 's': value.push_back(' '); break;
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case '\\': value.push_back('\\'); break;
            // An unknown escape keeps its backslash for leading_quoted to resolve. An entry that
            // has `\$` with one backslash therefore reads as `$`, just as the rendered `\\$` does.
            default: value.push_back('\\'); value.push_back(raw[i]);
            }
        }
        auto quoted = leading_quoted(value);
        if (!quoted) return std::nullopt;
        std::string path = replace_all(*quoted, "%%", "%");
        // Checked after decoding, because an escape such as `\n` brings in a control character
        // that the raw line did not contain.
        if (path.empty() || has_control_character(path)) return std::nullopt;
        return path;
    }
    return std::nullopt;
}

nlohmann::ordered_json serialize_login_start_status(const LoginStartStatus& status) {
    nlohmann::ordered_json out;
    out["installed"] = status.installed;
    out["location"] = status.location;
    // A path that could not be read is written as an explicit null, so the key is present in
    // either case.
    out["cli_path"] = status.cli_path ? nlohmann::ordered_json(*status.cli_path) : nlohmann::ordered_json(nullptr);
    out["expected_cli_path"] = status.expected_cli_path;
    out["path_matches"] = status.path_matches;
    return out;
}

std::string login_start_error_text(const LoginStartError& error) {
    using Kind = LoginStartError::Kind;
    switch (error.kind) {
    case Kind::AppInTemporaryLocation:
        // The wording depends on how detail begins, so for this kind detail has to be the bare
        // path.
        return fmt::format("{}: Tolvka leży {} ({}). Przenieś ją do folderu Programy, otwórz stamtąd, zainstaluj CLI w "
                           "Ustawieniach i spróbuj ponownie",
                           entry_prefix,
                           error.detail.starts_with("/Volumes/")
                               ? "na obrazie dysku"
                               : "w tymczasowej kopii, którą macOS uruchomił zamiast oryginału (np. z Pobranych)",
                           error.detail);
    case Kind::CliTargetMissing:
        return fmt::format("{}: zainstalowane CLI wskazuje plik, którego już nie ma ({}). Otwórz Tolvkę i zainstaluj "
                           "CLI ponownie w Ustawieniach",
                           entry_prefix, error.detail);
    case Kind::CliNotInstalled:
        return fmt::format("{}: CLI nie jest zainstalowane. Zainstaluj je w Ustawieniach aplikacji", entry_prefix);
    case Kind::AliasDisabled:
        return fmt::format("{}: alias polecenia tolvka.exe jest wyłączony. Włącz go w Ustawieniach Windows (Aplikacje, "
                           "Zaawansowane ustawienia aplikacji, Aliasy wykonywania aplikacji) albo zainstaluj Tolvkę "
                           "ponownie ze sklepu Microsoft Store",
                           entry_prefix);
    case Kind::NoSystemdUser:
        return fmt::format("{}: ten system nie ma usług użytkownika systemd ({}). Uruchamiaj demona sam: tolvka daemon "
                           "start",
                           entry_prefix, error.detail);
    case Kind::CliLocationUnknown:
        return fmt::format("{}: nie można ustalić, gdzie leży CLI: {}. Zainstaluj CLI w Ustawieniach aplikacji",
                           entry_prefix, error.detail);
    case Kind::CliInstallFailed:
        return fmt::format("{}: nie udało się zainstalować CLI: {}. Sprawdź uprawnienia i wolne miejsce, potem "
                           "zainstaluj CLI w Ustawieniach aplikacji",
                           entry_prefix, error.detail);
    }
    // Only a value outside the enum gets here; each listed kind returns above.
    return std::string(entry_prefix);
}

Error login_start_error(const LoginStartError& error) {
    using Kind = LoginStartError::Kind;
    switch (error.kind) {
    case Kind::AppInTemporaryLocation:
    case Kind::CliTargetMissing:
    case Kind::CliNotInstalled:
    case Kind::CliLocationUnknown:
    case Kind::CliInstallFailed: return Error(ErrorKind::CliNotInstalled, login_start_error_text(error));
    // These two leave the switch and become an Error built from the text alone, without the
    // CliNotInstalled kind.
    case Kind::AliasDisabled:
    case Kind::NoSystemdUser: break;
    }
    return Error(login_start_error_text(error));
}

// ---- the command behind the entry

bool is_disk_image_or_translocated(const fs::path& path) {
    // macOS mounts disk images under /Volumes/ and may run a downloaded app from a temporary path
    // containing /AppTranslocation/. Both can be gone by the next login, so an entry must not
    // depend on them.
    const std::string text = lossy_path(path);
    return text.starts_with("/Volumes/") || text.find("/AppTranslocation/") != std::string::npos;
}

// Decides whether an entry may point at `path`. A symbolic link is judged by its target, while a
// plain file only has to exist.
LoginStartResult<void> check_cli_path(bool packaged, const fs::path& path) {
    using Kind = LoginStartError::Kind;
    // For a packaged app only presence is tested, and absence is reported as a disabled alias,
    // without a path in detail.
    if (packaged) {
        if (startup::cli_install::cli_present(path)) return {};
        return std::unexpected(LoginStartError{Kind::AliasDisabled, {}});
    }
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    // read_symlink fails for a plain file and for a missing one alike; both go on to the existence
    // test at the end.
    if (!error) {
        // A relative target counts from the folder of the link, not from the working directory:
        // `/usr/local/bin/x` pointing to `../lib/x` resolves to `/usr/local/bin/../lib/x`.
        const fs::path resolved = target.is_relative() ? path.parent_path() / target : target;
        // Existence is tested before location. A link into a disk image thus gives
        // AppInTemporaryLocation while the image is mounted and CliTargetMissing after it is
        // ejected.
        if (!fs::exists(fs::status(resolved, error)))
            return std::unexpected(LoginStartError{Kind::CliTargetMissing, lossy_path(resolved)});
        if (is_disk_image_or_translocated(resolved))
            return std::unexpected(LoginStartError{Kind::AppInTemporaryLocation, lossy_path(resolved)});
        return {};
    }
    if (fs::exists(fs::status(path, error))) return {};
    return std::unexpected(LoginStartError{Kind::CliNotInstalled, {}});
}

// Installs only when the first check fails and a companion is known; without a companion the error
// of that check is returned. The path handed back is the install path in both successful cases,
// not that of the companion.
LoginStartResult<fs::path> ensure_cli_with(const startup::cli_install::CliSite& site) {
    using Kind = LoginStartError::Kind;
    auto expected = startup::cli_install::cli_install_path(site);
    if (!expected) return std::unexpected(LoginStartError{Kind::CliLocationUnknown, expected.error().text()});
    auto checked = check_cli_path(false, *expected);
    if (checked) return *expected;
    const auto companion = startup::cli_install::companion_cli_path(site);
    const Kind kind = checked.error().kind;
    if (companion &&
        (kind == Kind::AppInTemporaryLocation || kind == Kind::CliTargetMissing || kind == Kind::CliNotInstalled)) {
        // A CLI installed from such a place would stop working when the place disappears, so this
        // returns before install_cli changes anything.
        if (is_disk_image_or_translocated(*companion))
            return std::unexpected(LoginStartError{Kind::AppInTemporaryLocation, lossy_path(*companion)});
        if (auto installed = startup::cli_install::install_cli(site, *companion); !installed)
            return std::unexpected(LoginStartError{Kind::CliInstallFailed, installed.error().text()});
        log::warn(login_log_target, "Start po zalogowaniu: CLI zainstalowane ponownie ({} -> {})",
                  lossy_path(*expected), lossy_path(*companion));
        // A successful install_cli is not enough: the path goes through the same check again, and
        // whatever that finds is the error returned.
        auto again = check_cli_path(false, *expected);
        if (!again) return std::unexpected(again.error());
        return *expected;
    }
    return std::unexpected(checked.error());
}

// ---- the autostart backend

// The run of the entry's command started by start_task, reaped by its own thread.
struct XdgLoginStart::Task {
    // Guards the fields below, which callers and reaper threads both use.
    std::mutex mutex;
    // The child started last; none until start_task has launched one.
    std::optional<pid_t> pid;
    bool ended = false;
    std::optional<int> exit_code;
};

// The record and the reapers are held by shared_ptr, so copies of the backend share them: a run
// started through one copy is seen through the others.
XdgLoginStart::XdgLoginStart(startup::cli_install::CliSite site, std::optional<fs::path> config_home)
    : site_(std::move(site)), config_home_(std::move(config_home)), task_(std::make_shared<Task>()),
      reapers_(std::make_shared<util::BackgroundThreads>()) {}

std::optional<fs::path> XdgLoginStart::entry_path() const {
    // A folder given to the constructor takes precedence over the platform's own.
    auto folder = config_home_ ? config_home_ : platform::config_dir();
    if (!folder) return std::nullopt;
    return *folder / "autostart" / fmt::format("{}.desktop", login_entry_label);
}

LoginStartResult<fs::path> XdgLoginStart::ensure_cli() { return ensure_cli_with(site_); }

LoginStartResult<void> XdgLoginStart::check_cli(const fs::path& path) { return check_cli_path(false, path); }

Result<LoginStartStatus> XdgLoginStart::status() {
    const fs::path expected = TRY(startup::cli_install::cli_install_path(site_));
    const auto path = entry_path();
    if (!path) return fail("Nie można ustalić katalogu domowego");
    LoginStartStatus status;
    status.location = lossy_path(*path);
    status.expected_cli_path = lossy_path(expected);
    std::error_code error;
    // Does not follow a link. A dangling link at this place counts as present and ends in the read
    // error below, not in "not installed".
    const auto file_status = fs::symlink_status(*path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return fail(fmt::format("Nie można odczytać {}: {}", status.location, util::os_error_text(error.value())));
    // A missing entry is an ordinary answer: installed stays false, while the location and the
    // expected path are already filled in.
    if (!fs::exists(file_status)) return status;
    std::ifstream file(*path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // Copying an empty file sets the fail bit on `text`, not on `file`, so an empty entry passes
    // here and is reported as installed without a CLI path.
    if (!file || file.bad())
        return fail(fmt::format("Nie można odczytać {}: {}", status.location, util::os_error_text(errno)));
    status.installed = true;
    status.cli_path = parse_autostart_cli_path(text.str());
    // An entry that could not be parsed has no path and so does not match.
    status.path_matches = status.cli_path == status.expected_cli_path;
    auto current = render_autostart_entry(expected);
    // Compares every byte. An entry that names the right CLI but differs in another line has
    // path_matches true and content_matches false. If the expected path cannot be rendered, this
    // stays false.
    status.content_matches = current && *current == text.str();
    return status;
}

Result<void> XdgLoginStart::install(const fs::path& cli_path) {
    const auto path = entry_path();
    if (!path) return fail("Nie można ustalić katalogu domowego");
    // Rendered before the folder is created, so that a refused path leaves the disk untouched.
    const std::string text = TRY(render_autostart_entry(cli_path));
    std::error_code error;
    // The autostart folder may not exist yet; one that is already there is no error.
    fs::create_directories(path->parent_path(), error);
    // When the folder could not be created, that cause is the one reported, ahead of the failed
    // write it leads to.
    if (auto written = util::write_file_atomic(*path, text); !written || error)
        return fail(fmt::format("Nie można zapisać {}: {}", lossy_path(*path),
                                error ? util::os_error_text(error.value()) : written.error().text()));
    return {};
}

// install replaces the whole file, so a changed path needs no separate handling.
Result<void> XdgLoginStart::update(const fs::path& cli_path) { return install(cli_path); }

Result<void> XdgLoginStart::remove() {
    const auto path = entry_path();
    if (!path) return fail("Nie można ustalić katalogu domowego");
    std::error_code error;
    // Removing an entry that is not there succeeds, so the call can be repeated. If the entry is a
    // link, the link itself goes and its target stays.
    fs::remove(*path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return fail(fmt::format("Nie można usunąć {}: {}", lossy_path(*path), util::os_error_text(error.value())));
    return {};
}

// Runs the path read from the entry, even if it differs from the expected one, so the result shows
// what the entry itself would start. Nothing is recorded in the Task unless the child was spawned.
std::optional<std::string> XdgLoginStart::start_task() {
    auto status = this->status();
    if (!status) return status.error().text();
    if (!status->installed) return fmt::format("Brak wpisu startowego ({})", status->location);
    if (!status->cli_path) return fmt::format("Wpis startowy {} nie wskazuje polecenia", status->location);
    auto pid = spawn_detached(fs::path(*status->cli_path), {"serve"});
    if (!pid) return fmt::format("Nie można uruchomić {}: {}", *status->cli_path, pid.error().text());
    {
        // The end and exit code of the previous run are cleared under the same lock that stores
        // the new PID, so no reader can pair the new PID with old results.
        std::lock_guard lock(task_->mutex);
        task_->pid = *pid;
        task_->ended = false;
        task_->exit_code.reset();
    }
    // Captures a share of the Task and a copy of the PID but not `this`, so the thread does not
    // depend on the backend object that started it.
    reapers_->start([task = task_, child = *pid](std::stop_token stop) {
        const auto ended = wait_for_child(child, stop);
        // Without a result nothing is recorded, and the run still counts as running.
        if (!ended) return;
        std::lock_guard lock(task->mutex);
        // A later start_task may have stored a newer PID while this child was running; the end of
        // the old run must not mark the new one as ended.
        if (task->pid != child) return;
        task->ended = true;
        task->exit_code = ended->exit_code;
    });
    log::info(login_log_target, "Wpis startowy uruchomił demona (PID {})", *pid);
    return std::nullopt;
}

Result<bool> XdgLoginStart::task_running() {
    std::lock_guard lock(task_->mutex);
    // Knows only runs made through start_task. A service started at login or by hand gives false.
    return task_->pid.has_value() && !task_->ended;
}

// Fills at most one field: neither before the first start, the PID while the child runs, the exit
// code once its end is recorded.
Result<LoginTaskState> XdgLoginStart::task_state() {
    std::lock_guard lock(task_->mutex);
    LoginTaskState state;
    if (!task_->pid) return state;
    if (task_->ended)
        state.exit_code = task_->exit_code;
    else
        state.process_id = static_cast<std::uint32_t>(*task_->pid);
    return state;
}

} // namespace app_lib::daemon
