// The console program's command line and the dispatch of the commands that
// work on one company's data.
//
// Grammar: the global overrides `--env` and `--company-id` (accepted before
// or after any sub-command name), the built-in sub-commands, the hidden
// legacy `proforma <akcja>` form (rewritten here into a registry
// sub-command) and one sub-command per registry entry offered on the
// command line, in registry order. A malformed command line ends with its
// message on standard error and exit code 2 before anything runs; help and
// version end with exit code 0.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.hpp"
#include "cli/registry/registry.hpp"
#include "db/enums.hpp"

namespace CLI {
class App;
}

namespace tolvka_cli::cli {

enum class LoginStartAction : std::uint8_t { On, Off, Status };
enum class LoginStartPlatform : std::uint8_t { Macos, Linux, Windows };

struct DaemonStart {
    friend bool operator==(const DaemonStart&, const DaemonStart&) = default;
};
struct DaemonStop {
    friend bool operator==(const DaemonStop&, const DaemonStop&) = default;
};
struct DaemonStatusCommand {
    friend bool operator==(const DaemonStatusCommand&, const DaemonStatusCommand&) = default;
};
struct DaemonLoginStart {
    std::optional<LoginStartAction> action;
    bool print = false;
    std::optional<LoginStartPlatform> platform;
    friend bool operator==(const DaemonLoginStart&, const DaemonLoginStart&) = default;
};
using DaemonCommand = std::variant<DaemonStart, DaemonStop, DaemonStatusCommand, DaemonLoginStart>;

struct ProcessRecurringCommand {
    friend bool operator==(const ProcessRecurringCommand&, const ProcessRecurringCommand&) = default;
};
struct McpCommand {
    friend bool operator==(const McpCommand&, const McpCommand&) = default;
};
struct ServeCommand {
    std::optional<std::uint32_t> follow_parent;
    friend bool operator==(const ServeCommand&, const ServeCommand&) = default;
};
struct SyncCommand {
    bool wait = false;
    bool local = false;
    friend bool operator==(const SyncCommand&, const SyncCommand&) = default;
};
struct SendCommand {
    std::optional<std::int64_t> invoice_id;
    bool local = false;
    friend bool operator==(const SendCommand&, const SendCommand&) = default;
};
struct DaemonSubcommand {
    DaemonCommand command;
    friend bool operator==(const DaemonSubcommand&, const DaemonSubcommand&) = default;
};
using CliCommand =
    std::variant<ProcessRecurringCommand, McpCommand, ServeCommand, SyncCommand, SendCommand, DaemonSubcommand>;

struct ParsedCommandLine {
    std::optional<app_lib::db::KsefEnvironment> env;
    std::optional<std::int64_t> company_id;
    std::variant<CliCommand, registry::ToolCall> invocation;

    const CliCommand* built_in() const { return std::get_if<CliCommand>(&invocation); }
    const registry::ToolCall* tool() const { return std::get_if<registry::ToolCall>(&invocation); }
};

// "0.19.1 (2026-12-06 20:33 UTC)": the release and the build's time in UTC.
std::string version_line();

// Parses the arguments (the first is the program path). A usage error, help
// or version prints on the given streams and gives the exit code instead.
std::variant<ParsedCommandLine, int> try_parse_from(std::vector<std::string> args, std::ostream& out,
                                                    std::ostream& err);

// The legacy form's rewrite: the new argument list, or the usage outcome
// (printed on the streams) as an exit code.
std::variant<std::vector<std::string>, int>
rewrite_legacy_proforma(const std::optional<app_lib::db::KsefEnvironment>& env,
                        const std::optional<std::int64_t>& company_id, std::vector<std::string> raw, std::ostream& out,
                        std::ostream& err);

// Whether a parsed command writes stored data (the writable, migrated pool).
bool command_needs_write(const ParsedCommandLine& parsed);

// The dispatcher of the commands that work on one company: resolves the
// company, runs the command, prints a tool's result, finishes the pool (a
// checkpoint labelled "CLI" after a writable run, else a plain close).
CommandOutcome run(const ParsedCommandLine& parsed, const app_lib::db::Pool& pool,
                   const std::filesystem::path& data_dir, app_lib::db::KsefEnvironment environment, bool writable);

// Everything after parsing: the data directory, the environment, the
// database by the command's class, then the command.
CommandOutcome run_service(const ParsedCommandLine& parsed);

// The process entry's body: parse, log to standard error, run, print the
// outcome; gives the exit code.
int console_main(int argc, char** argv);

// The company a command works for: `--company-id`, else the stored active
// company; it must exist and be active.
Result<std::int64_t> resolve_company_context(const app_lib::db::Pool& pool, std::optional<std::int64_t> company_id);

} // namespace tolvka_cli::cli
