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
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/registry/command_line.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "util/result.hpp"

namespace tolvka_cli::cli::registry {

enum class ToolForm : std::uint8_t { Both = 0, CliOnly = 1, McpOnly = 2 };

// The context of one tool call.
struct ToolContext {
    std::filesystem::path data_dir;
    std::int64_t company_id = 0;
    app_lib::db::Pool pool;
    bool no_changes = false; // set by a writing tool that wrote nothing in this call
    app_lib::db::KsefEnvironment environment = app_lib::db::KsefEnvironment::Production;
    bool from_mcp = false;
};

using ToolResult = app_lib::Result<nlohmann::ordered_json>;
// A tool body: the context and the parameter record (held by value in the any).
using ToolHandler = std::function<ToolResult(ToolContext&, const std::any& params)>;

struct ToolEntry;

// A tool's call once its sub-command has been parsed: the record is read and
// held, the command-line tree may be gone.
struct ToolCall {
    const ToolEntry* entry = nullptr;
    std::any params;
    bool writes = false; // the entry's flag, cleared for a create-invoice draft
    ToolResult run(ToolContext& context) const;
};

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

struct ToolEntry {
    std::string_view name;
    std::vector<std::string_view> cli_aliases;
    std::string_view description;
    std::string_view mcp_description; // the long text of the MCP listing; empty: `description`
    std::vector<std::string_view> from_json_options;
    bool json_handler = false; // takes a whole `--from-json` object
    ToolForm form = ToolForm::Both;
    bool read_only = false;
    bool destructive = false;
    bool idempotent = false;
    bool open_world = false;
    bool writes = false;
    BuildToolCommand build = nullptr; // the binding of the entry's parameter record
    ToolHandler handler;              // empty until the tool's body is built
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

} // namespace tolvka_cli::cli::registry
