// The start-at-login entry that starts the background service (`tolvka serve`)
// when the user logs in, behind one interface, LoginStartBackend.
//
// The three entry texts (launch agent, XDG autostart file, Run value) are
// rendered and read back byte-exactly on every platform, so the console
// program can print any of them. The Linux backend keeps the entry as the
// autostart file, $XDG_CONFIG_HOME/autostart/pl.tovo.tolvka.daemon.desktop,
// which needs no systemd user manager; its Exec line quotes the path by the
// Desktop Entry rules and a path with a control character is refused, never
// written. An entry that cannot be read back counts as naming no command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/cli_install.hpp"
#include "util/result.hpp"

namespace app_lib::util {
class BackgroundThreads;
}

namespace app_lib::daemon {

inline constexpr const char* login_entry_label = "pl.tovo.tolvka.daemon";

enum class EntryPlatform : std::uint8_t { MacOs, Linux, Windows };

// The entry of that system for the command; the Linux entry is the
// autostart file, which fails for a path holding a control character.
Result<std::string> render_login_entry(EntryPlatform platform, const std::filesystem::path& cli_path);
std::optional<std::string> parse_entry_cli_path(EntryPlatform platform, std::string_view text);

// The autostart file; fails for a path holding a control character.
Result<std::string> render_autostart_entry(const std::filesystem::path& cli_path);
std::optional<std::string> parse_autostart_cli_path(std::string_view text);

struct LoginStartStatus {
    bool installed = false;
    std::string location;
    std::optional<std::string> cli_path;
    std::string expected_cli_path;
    bool path_matches = false;
    bool content_matches = false; // not serialised
    friend bool operator==(const LoginStartStatus&, const LoginStartStatus&) = default;
};
nlohmann::ordered_json serialize_login_start_status(const LoginStartStatus& status);

struct LoginStartError {
    enum class Kind : std::uint8_t {
        AppInTemporaryLocation,
        CliTargetMissing,
        CliNotInstalled,
        AliasDisabled,
        NoSystemdUser,
        CliLocationUnknown,
        CliInstallFailed,
    };
    Kind kind;
    std::string detail; // the path or the text the kind carries
    friend bool operator==(const LoginStartError&, const LoginStartError&) = default;
};
std::string login_start_error_text(const LoginStartError& error);
// The text above as an error, of kind CliNotInstalled where installing the
// console command again is the way out.
Error login_start_error(const LoginStartError& error);

struct LoginTaskState {
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint32_t> process_id;
    friend bool operator==(const LoginTaskState&, const LoginTaskState&) = default;
};

template <class T> using LoginStartResult = std::expected<T, LoginStartError>;

class LoginStartBackend {
  public:
    virtual ~LoginStartBackend() = default;
    virtual LoginStartResult<std::filesystem::path> ensure_cli() = 0;
    virtual Result<LoginStartStatus> status() = 0;
    virtual Result<void> install(const std::filesystem::path& cli_path) = 0;
    virtual Result<void> update(const std::filesystem::path& cli_path) = 0;
    virtual Result<void> remove() = 0;
    virtual LoginStartResult<void> check_cli(const std::filesystem::path& path) = 0;
    // None: the entry's command was started now; else why not.
    virtual std::optional<std::string> start_task() = 0;
    virtual Result<bool> task_running() = 0;
    virtual Result<LoginTaskState> task_state() = 0;
};

bool is_disk_image_or_translocated(const std::filesystem::path& path);
LoginStartResult<void> check_cli_path(bool packaged, const std::filesystem::path& path);
// The command path for an entry, reinstalling a broken command from the companion.
LoginStartResult<std::filesystem::path> ensure_cli_with(const startup::cli_install::CliSite& site);

// The Linux backend: an XDG autostart file.
class XdgLoginStart final : public LoginStartBackend {
  public:
    // `config_home` none: $XDG_CONFIG_HOME, else ~/.config.
    explicit XdgLoginStart(startup::cli_install::CliSite site, std::optional<std::filesystem::path> config_home = {});

    std::optional<std::filesystem::path> entry_path() const;

    LoginStartResult<std::filesystem::path> ensure_cli() override;
    Result<LoginStartStatus> status() override;
    Result<void> install(const std::filesystem::path& cli_path) override;
    Result<void> update(const std::filesystem::path& cli_path) override;
    Result<void> remove() override;
    LoginStartResult<void> check_cli(const std::filesystem::path& path) override;
    std::optional<std::string> start_task() override;
    Result<bool> task_running() override;
    Result<LoginTaskState> task_state() override;

    struct Task;

  private:
    startup::cli_install::CliSite site_;
    std::optional<std::filesystem::path> config_home_;
    std::shared_ptr<Task> task_;
    // Reap the runs of start_task; the last copy of the backend stops and joins them.
    std::shared_ptr<util::BackgroundThreads> reapers_;
};

} // namespace app_lib::daemon
