// The MCP server's session state and its tool table.
//
// One `McpServer` serves one agent for the life of the process. It keeps the
// session's current KSeF environment, the session's company in every
// environment visited, and one database pool per environment opened so far;
// each tool call fixes its environment, company and pool once, at its start
// (`current_snapshot`), and keeps them to its end; the writes that ask NBP
// before they store stop instead, storing nothing, when the session switched
// meanwhile (`held_pool`).
//
// Invariants: the current environment has an entry in the company map and in
// the pools map before it becomes current; entries are added or replaced,
// never removed, and a pool stays open until the runner closes them all at
// the end. Each of the three locks is held only to copy or replace a value,
// never with another, and never around database work. A writer that fails
// while holding a lock leaves it poisoned for good: every later use is
// refused with a text that asks for a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/registry/registry.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::integrations {
class OutboxService;
}

namespace tolvka_cli::cli::registry {
struct ToolEntry;
}

namespace tolvka_cli::cli::mcp {

namespace db = app_lib::db;

inline constexpr std::string_view log_target = "tolvka_cli::cli::mcp";
inline constexpr std::string_view session_log_target = "tolvka_cli::cli::mcp::session";

// A reader-writer lock with a poisoned mark, set when a writer's work fails
// by an exception while it holds the lock.
template <class T> class PoisonableLock {
  public:
    explicit PoisonableLock(T value = {}) : value_(std::move(value)) {}
    bool poisoned() const { return poisoned_.load(); }
    // Reads under the shared lock; false when poisoned.
    template <class Fn> bool read(Fn&& fn) const {
        std::shared_lock lock(mutex_);
        if (poisoned_) return false;
        fn(value_);
        return true;
    }
    // Writes under the exclusive lock; false when poisoned.
    template <class Fn> bool write(Fn&& fn) {
        std::unique_lock lock(mutex_);
        if (poisoned_) return false;
        try {
            fn(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return true;
    }
    // Takes the value out whatever the mark (the runner's closing).
    T take() {
        std::unique_lock lock(mutex_);
        return std::exchange(value_, T{});
    }

  private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

using PoolMap = std::map<db::KsefEnvironment, db::Pool>;
using SharedPools = std::shared_ptr<PoisonableLock<PoolMap>>;

struct McpContext {
    db::KsefEnvironment env = db::KsefEnvironment::Test;
    std::int64_t company_id = 0;
    db::Pool pool;
    // The session's switches counted when the snapshot was taken.
    app_lib::util::EpochToken switches;
};

// A JSON-RPC error answered instead of a result. A route's -32602 of kind
// Invalid is a parameter misfit, which `call_tool` answers as a tool result
// instead; the kind, not the text, tells it apart.
struct RpcError {
    int code = 0;
    std::string message;
    app_lib::ErrorKind kind = app_lib::ErrorKind::Unknown;
};

// The route's answer to arguments that do not fit its tool.
RpcError rpc_error(const registry::McpError& misfit);

// A tool result: {"content": [{"type": "text", "text": …}], "isError": …}.
nlohmann::json text_tool_result(std::string text, bool is_error);
nlohmann::json error_tool_result(std::string_view text);
// Pretty JSON (two spaces, keys in the value's order); a value that cannot be
// written (text that is not UTF-8) gives an error result in Polish, the
// library's words logged.
nlohmann::json json_tool_result(const nlohmann::ordered_json& value);

class McpServer;
using ToolOutcome = std::variant<nlohmann::json, RpcError>;
using ToolCallFn = std::function<ToolOutcome(McpServer& server, const nlohmann::json* arguments)>;

struct ToolRoute {
    std::string name;
    nlohmann::ordered_json definition;
    ToolCallFn call;
};

class McpServer {
  public:
    McpServer(std::filesystem::path data_dir, db::KsefEnvironment environment, std::int64_t company_id,
              SharedPools pools);
    // The same over a tool table of the caller's instead of `session_tools()`.
    McpServer(std::filesystem::path data_dir, db::KsefEnvironment environment, std::int64_t company_id,
              SharedPools pools, std::vector<ToolRoute> routes);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    // The one NBP client of the session: every call's rates share its cache.
    const std::shared_ptr<app_lib::nbp::NbpRateClient>& nbp_client() const { return nbp_client_; }

    app_lib::Result<McpContext> current_snapshot() const;

    // A call's work that belongs to the environment of its snapshot (the
    // writes that ask NBP first): run while no switch commits, and refused,
    // nothing run, once a switch committed after the snapshot, with the
    // window's text ("Operacja przerwana — zmieniono środowisko; nic nie
    // zostało zapisane."). A switch commits through `commit_switch`, which
    // waits for the held work that runs.
    registry::HeldPool held_pool(const McpContext& snapshot) const;
    void commit_switch(const std::function<void()>& change);

    // The answer to "initialize" for the protocol revision the client asked for.
    nlohmann::json server_info(std::string_view requested_revision) const;
    // Every tool's definition sorted by name, one page.
    nlohmann::json list_tools() const;
    // Exact, case-sensitive name; an unknown name is -32602 "tool not found",
    // a parameter misfit (arguments that are no object included) becomes an
    // error result.
    ToolOutcome call_tool(std::string_view name, const nlohmann::json* arguments);
    // Whether the table has a tool of exactly this name.
    bool has_tool(std::string_view name) const;

    // The session state, for the session tools.
    PoisonableLock<db::KsefEnvironment>& current() { return current_; }
    PoisonableLock<std::map<db::KsefEnvironment, std::int64_t>>& current_company() { return current_company_; }
    PoisonableLock<PoolMap>& pools() { return *pools_; }
    // The worker of the integrations' outbox of the environment served, when
    // the program runs one; a switch hands it the new environment's pool.
    void set_outbox(std::shared_ptr<app_lib::integrations::OutboxService> outbox) { outbox_ = std::move(outbox); }
    app_lib::integrations::OutboxService* outbox() const { return outbox_.get(); }
    // A session whose database could not be opened still answers its agent:
    // every tool call with this text, the storage's cause.
    void set_unavailable(std::string text) { unavailable_ = std::move(text); }

  private:
    std::filesystem::path data_dir_;
    SharedPools pools_;
    PoisonableLock<std::map<db::KsefEnvironment, std::int64_t>> current_company_;
    PoisonableLock<db::KsefEnvironment> current_;
    std::vector<ToolRoute> routes_;
    std::shared_ptr<app_lib::nbp::NbpRateClient> nbp_client_ = registry::make_nbp_client();
    std::shared_ptr<app_lib::integrations::OutboxService> outbox_;
    std::optional<std::string> unavailable_;
    // Taken shared by a snapshot and by held work, exclusively by a switch's commit.
    mutable std::shared_mutex switching_;
    app_lib::util::EnvironmentEpoch switches_;
};

// The tool table: the five session tools, then every registry entry offered
// to agents.
std::vector<ToolRoute> session_tools();

// The MCP route of a registry entry: snapshot, context, the entry's call, the
// data-changed notice after a write, and the answer.
ToolOutcome run_registry_tool(McpServer& server, const registry::ToolEntry& entry, const nlohmann::json* arguments);

// The supported protocol revisions, newest first.
const std::vector<std::string_view>& supported_protocol_revisions();

} // namespace tolvka_cli::cli::mcp

namespace tolvka_cli::cli::mcp::session {
// The session tools' handlers.
ToolOutcome get_environment(McpServer& server, const nlohmann::json* arguments);
ToolOutcome list_companies(McpServer& server, const nlohmann::json* arguments);
ToolOutcome switch_company(McpServer& server, const nlohmann::json* arguments);
ToolOutcome switch_environment(McpServer& server, const nlohmann::json* arguments);
ToolOutcome process_recurring(McpServer& server, const nlohmann::json* arguments);
} // namespace tolvka_cli::cli::mcp::session
