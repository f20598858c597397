// The tool registry: the one table of tools that the command line and the MCP
// server both read. Each entry names a tool, says on which face it is
// offered, whether it writes stored data, and is bound to its parameter
// record, whose binding builds the tool's sub-command and reads the record
// back from the parsed arguments.
//
// Invariants: the entries are constants in their fixed order; on each face a
// name is offered at most once (the command-line lookup takes the first entry
// not reserved for MCP). A tool body reports every failure as its text.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/registry/command_line.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "util/result.hpp"

namespace app_lib::nbp {
class NbpRateClient;
}

namespace tolvka_cli::cli::registry {

// A client of the NBP rate service at the configured address, with its own cache.
std::shared_ptr<app_lib::nbp::NbpRateClient> make_nbp_client();

enum class ToolForm : std::uint8_t { Both = 0, CliOnly = 1, McpOnly = 2 };

// The context of one tool call.
// Database work on a pool that its holder may refuse (the hold of
// commands/held_writes.hpp).
using HeldPool = std::function<app_lib::Result<void>(const std::function<void(const app_lib::db::Pool&)>&)>;

struct ToolContext {
    std::filesystem::path data_dir;
    std::int64_t company_id = 0;
    app_lib::db::Pool pool;
    bool no_changes = false; // set by a writing tool that wrote nothing in this call
    app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Production;
    bool from_mcp = false;
    bool writes = false; // the call may change stored data (the entry's flag, cleared for a draft)
    // The NBP client the call's rates come through; the MCP server hands every
    // call its one client, so the rate cache outlives the call.
    std::shared_ptr<app_lib::nbp::NbpRateClient> nbp_client = make_nbp_client();
    // Set by an MCP session: runs the call's database work on the session's
    // pool while the session is still in the environment the call began in, a
    // switch waiting for it, and refuses it once the session switched. Empty
    // on the command line, whose process never switches.
    HeldPool environment_hold{};
};

// The call's pool under its environment hold, for the writes that ask NBP
// first (commands/held_writes.hpp).
HeldPool held_pool(const ToolContext& context);

using ToolResult = app_lib::Result<nlohmann::ordered_json>;
// A tool body: the context and the parameter record (held by value in the any).
using ToolHandler = std::function<ToolResult(ToolContext&, const std::any& params)>;
// The second body of a tool with `--from-json`: the context and the whole
// JSON value (the loaded file with the command-line values laid over it).
using JsonToolHandler = std::function<ToolResult(ToolContext&, const nlohmann::json& value)>;

// A tool's own console body, for a result that the console prints straight
// from its rows instead of building the value first: prints {"data": …} on
// `fd` exactly as the printer prints the handler's value.
using ConsoleHandler = std::function<app_lib::Result<void>(ToolContext&, const std::any& params, int fd)>;

struct ToolEntry;

// A tool's call once its sub-command has been parsed: the record is read and
// held, the command-line tree may be gone.
struct ToolCall {
    const ToolEntry* entry = nullptr;
    std::any params;
    bool writes = false; // the entry's flag, cleared for a create-invoice draft
    // `--from-json` of an entry with a JSON body: the path, and the
    // command-line values that go over the loaded value (id and raw text, in
    // the sub-command's order). `overlay_candidates` is false when the
    // sub-command has no positional argument and none of `from_json_options`.
    std::optional<std::string> from_json;
    std::vector<std::pair<std::string, std::string>> overlay;
    bool overlay_candidates = false;
    // Runs the body: the JSON body when `from_json` is set (the file is
    // loaded here), else the body with the parameter record.
    ToolResult run(ToolContext& context) const;
};

// The error of an MCP call whose arguments do not fit the tool's record:
// -32602 "failed to deserialize parameters: …" (`parameter_misfit`), of kind
// Invalid, by which the MCP server tells it from other protocol errors.
struct McpError {
    int code = -32602;
    std::string message;
    app_lib::ErrorKind kind = app_lib::ErrorKind::Invalid;
    friend bool operator==(const McpError&, const McpError&) = default;
};

// The misfit of an MCP call's arguments, with the reader's description of it.
McpError parameter_misfit(std::string_view description);

// A tool's failure as its caller reads it, on the command line and over MCP:
// a failure of the database (SQLite's own text) or of the network (the HTTP
// client's) in our words, its text as it came kept in the log; a refused
// field within a list or a part of the input named by its path; every
// refused value quoted short (util::bounded_error_text); a failure whose kind
// is a code of its own (DaemonNotRunning, ProductionWritesDisabled,
// ConfirmationInvalid, …) as the coded {"code", "message"} text, so that
// agents and scripts tell it apart by its code.
app_lib::Error caller_error(app_lib::Error error);

// What a writing tool stores, by which its result names it when the result
// cannot be printed.
enum class Saves : std::uint8_t {
    Changes,
    Product,
    ProductDeleted,
    Contractor,
    ContractorDeleted,
    MarkedPaid,
    MarkedUnpaid,
    Finalized,
    Unfinalized,
    ProformaCancelled,
    SchedulePaused,
    ScheduleResumed,
    ScheduleDeleted,
    KsefToken,
};

// A stored row that a result names by its id alone.
enum class Named : std::uint8_t { Invoice, Product, Contractor, Schedule };
// The row's number (an invoice's, a pro-forma's) or name, read from the
// database after the change; none where it cannot be read.
using NameOf = std::function<std::optional<std::string>(Named, std::int64_t)>;

// What a writing tool's result says was stored, told when the result cannot
// be printed: "Zapisano fakturę {number}" (or "pro-formę") for a document,
// "Zapisano produkt „{name}” (ID {id})", "Usunięto kontrahenta „{name}” (ID
// {id})", "Oznaczono fakturę {number} jako zapłaconą", "Zatwierdzono fakturę
// {number}", "Anulowano pro-formę {number}", "Wstrzymano fakturę cykliczną
// „{name}” (ID {id})", "Zapisano token KSeF (środowisko {environment})" and
// the like for the other changes, else "Zapisano zmiany". A row the result
// gives by its id alone is named through `name_of` (none: "o ID {id}").
std::string saved_change_text(Saves saves, const nlohmann::ordered_json& result, const NameOf& name_of);

// The sub-command of one entry and the record its arguments fill while the
// command line is parsed.
class ToolCommand {
  public:
    virtual ~ToolCommand() = default;
    virtual const ToolEntry& entry() const = 0;
    // The rules checked after parsing (conflicts with `--from-json`, closed
    // lists, required-unless); a failure is a usage error.
    virtual app_lib::Result<void> check() const = 0;
    virtual ToolCall take_call() = 0;
};

using BuildToolCommand = std::unique_ptr<ToolCommand> (*)(CLI::App& parent, const ToolEntry& entry);
// Reads the entry's parameter record from a JSON value; the failure is the reader's text.
using ReadToolParams = app_lib::Result<std::any> (*)(const nlohmann::json& value);
// The input schema of the entry's parameter record.
using ToolInputSchema = const nlohmann::json& (*)();

struct ToolEntry {
    std::string_view name;
    std::vector<std::string_view> cli_aliases;
    std::string_view description;
    std::string_view mcp_description; // the long text of the MCP listing; empty: `description`
    std::vector<std::string_view> from_json_options;
    // The parameters only one face offers: options the sub-command adds
    // beside the record's fields, and record fields it leaves out.
    std::vector<std::string_view> cli_only_fields;
    std::vector<std::string_view> mcp_only_fields;
    bool json_handler = false; // takes a whole `--from-json` object (`json_body`)
    ToolForm form = ToolForm::Both;
    bool read_only = false;
    bool destructive = false;
    bool idempotent = false;
    bool open_world = false;
    bool writes = false;
    Saves saves = Saves::Changes;     // what a result that cannot be printed names
    BuildToolCommand build = nullptr; // the binding of the entry's parameter record
    ReadToolParams read_params = nullptr;
    ToolInputSchema input_schema = nullptr;
    ToolHandler handler;       // empty until the tool's body is built
    JsonToolHandler json_body; // the body behind `--from-json`, where `json_handler` is set
    ConsoleHandler console;    // empty: the console prints the handler's value
};

// All entries in registry order.
std::vector<const ToolEntry*> all_tools();

// Adds the entry's sub-command to `parent`: name, description, hidden
// aliases, the record's arguments, and `--from-json` where the entry takes one.
std::unique_ptr<ToolCommand> build_tool_command(CLI::App& parent, const ToolEntry& entry);

// The first entry, among those offered on the command line, whose kebab-case
// name is exactly `sub_command`.
const ToolEntry* find_cli_tool(std::string_view sub_command);

// The coded failure text of a tool: {"code": …, "message": …} on four lines.
std::string tool_error_text(std::string_view code, std::string_view message);

// The MCP description: `description` directly followed by `mcp_description`.
std::string mcp_tool_description(const ToolEntry& entry);

// The MCP tool definition of an entry: name, description, inputSchema and
// annotations (the three hints always, openWorldHint only when set).
nlohmann::ordered_json mcp_tool_definition(const ToolEntry& entry);

// Reads an MCP call's arguments (none counts as `{}`) into the entry's
// record; a misfit is `parameter_misfit` and nothing runs.
std::expected<ToolCall, McpError> prepare_mcp_call(const ToolEntry& entry, const nlohmann::json* arguments);

// `prepare_mcp_call`, then the body with `from_mcp` and `writes` set in the context.
std::expected<ToolResult, McpError> call_from_mcp(const ToolEntry& entry, ToolContext& context,
                                                  const nlohmann::json* arguments);

// Runs a parsed sub-command's call (the console's side): `writes` is set in
// the context, then `ToolCall::run`.
ToolResult call_from_cli(const ToolCall& call, ToolContext& context);
// The same, with {"data": result} printed on `fd`: by the entry's console body
// where it has one and no JSON body runs, else the value through the printer.
app_lib::Result<void> print_from_cli(const ToolCall& call, ToolContext& context, int fd = 1);

// Reads one JSON value from a file, or from standard input for exactly "-":
// the whole text, which must be UTF-8 and exactly one JSON value (white space
// around it only, no byte-order mark, at most 128 levels deep, at most 16 MiB).
app_lib::Result<nlohmann::json> load_from_json_params(const std::string& path);

// Lays the command-line values over a loaded value: nothing when there is no
// candidate; else the value must be an object, and each taken value is stored
// under its id as an integer, a boolean or a text, in that order of trial.
app_lib::Result<void> overlay_cli_values(nlohmann::json& value, const ToolCall& call);

// The folder for files a tool writes when the caller names none: "." on the
// command line, the system's temporary folder for an MCP call.
std::string default_output_dir(const ToolContext& context);

} // namespace tolvka_cli::cli::registry
