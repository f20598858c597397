// The background-work policy: the background mode of an environment database
// and how it is read, the background prompt's answer and stored state, the
// policy record the front-end receives, and the desktop program's start and
// exit decisions that follow from the mode. Each closed vocabulary has one
// table of texts that drives both reading and writing.
//
// A missing or unknown stored mode is `with_app` (an unknown one with a WARN);
// only a read error is left to the caller, which decides what it means.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/login_start.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::daemon {

enum class BackgroundMode : std::uint8_t { WithApp, UntilLogout, Always };
enum class PromptOutcome : std::uint8_t { Answered, Dismissed };
enum class PromptState : std::uint8_t { NotShown, Dismissed, Closed };

const records::EnumDesc& describe_enum(const BackgroundMode*);
const records::EnumDesc& describe_enum(const PromptOutcome*);

std::string_view background_mode_text(BackgroundMode mode);
// Exact, case included.
std::optional<BackgroundMode> parse_background_mode(std::string_view text);
// "Answered", "Dismissed": the outcome in log lines.
std::string_view prompt_outcome_name(PromptOutcome outcome);
// "Test", "Demo", "Production": the environment in log lines.
std::string_view environment_display_name(db::KsefEnvironment environment);

// The stored `background_prompt_shown`; an unknown text counts as closed, with a WARN.
PromptState read_prompt_state(const std::optional<std::string>& stored);

// The stored mode, trimmed; no row is with_app, an unknown text is with_app
// after a WARN. A database error is returned unchanged.
Result<BackgroundMode> read_background_mode(const db::Pool& pool);
// As above, a read error counting as with_app (with a WARN).
BackgroundMode read_background_mode_or_default(const db::Pool& pool);
Result<void> save_background_mode(const db::Pool& pool, BackgroundMode mode);

struct BackgroundPolicy {
    BackgroundMode mode = BackgroundMode::WithApp;
    std::optional<LoginStartStatus> login_start;
    std::optional<std::string> login_start_notice;
};
nlohmann::ordered_json write_background_policy(const BackgroundPolicy& policy);

// ---- start and exit decisions of the desktop program

inline constexpr const char* no_daemon_variable = "TOLVKA_NO_DAEMON";

// True only when TOLVKA_NO_DAEMON, trimmed, is "1".
bool no_daemon_requested();
// Why supervision of the service is off, or none. An unreadable switch keeps it off.
std::optional<std::string> daemon_disabled_reason(bool no_daemon, const Result<bool>& daemon_disabled);

struct LoginEntryDecision {
    bool start_through_entry = false;
    std::optional<std::string> notice;
    friend bool operator==(const LoginEntryDecision&, const LoginEntryDecision&) = default;
};
// `read_entry` is asked only in mode always.
LoginEntryDecision login_entry_decision(const Result<BackgroundMode>& mode,
                                        const std::function<Result<LoginStartStatus>()>& read_entry);

struct ExitDecision {
    bool stop_service = true;
    // Why the service keeps working; none when it is stopped.
    std::optional<std::string> reason;
    friend bool operator==(const ExitDecision&, const ExitDecision&) = default;
};
// A mode that cannot be read keeps the service (it decides for itself), with a WARN.
ExitDecision exit_decision(const Result<BackgroundMode>& mode);

// ---- the start-at-login entry and the mode of every environment

// "tolvka-{environment}.db" in the data directory.
std::filesystem::path environment_database_file(const std::filesystem::path& data_dir, db::KsefEnvironment environment);
// Resolves the console program (reinstalling a broken one), notes whether an
// entry is there and writes the entry. True when one was there before.
Result<bool> install_login_entry(LoginStartBackend& backend);
// The entry written and `always` stored. When storing fails a new entry is
// removed again (an earlier one stays) and the failure says which.
Result<void> enable_always_mode(LoginStartBackend& backend, const db::Pool& pool);
// Every environment database that exists, in the order test, demo,
// production, but `skip`: a stored `always` becomes `with_app`. The failures,
// one "{environment}: {error}" each; the other environments are still visited.
std::vector<std::string> reset_always_mode(const std::filesystem::path& data_dir,
                                           std::optional<db::KsefEnvironment> skip);
// What the user is told when some environments kept `always` after the entry went.
std::string always_reset_failure_text(const std::vector<std::string>& problems);

} // namespace app_lib::daemon
