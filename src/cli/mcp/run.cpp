/*
 * Prepares one agent session and cleans up after it. The environment comes first, then its
 * database file and pool, then the company, since each step needs the one before it. Problems the
 * user must solve at the command line end the process with a failed outcome, while a database that
 * cannot be opened or read leads to a session that explains the cause. After serving, the server
 * is destroyed before the pools in the shared map are closed.
 */
#include "cli/mcp/run.hpp"

#include <iostream>

#include <unistd.h>

#include <fmt/core.h>

#include "cli/mcp/mod.hpp"
#include "companies/companies.hpp"
#include "db/wal.hpp"
#include "integrations/integrations.hpp"
#include "settings/preferences.hpp"
#include "startup/database.hpp"
#include "startup/db_tasks.hpp"
#include "util/log.hpp"
#include "version.hpp"

namespace tolvka_cli::cli::mcp {

namespace {
constexpr std::string_view run_target = "tolvka_cli::cli::mcp::run";

void announce(db::KsefEnvironment environment, std::optional<std::int64_t> company_id) {
    std::cerr << fmt::format("Tolvka MCP server v{} uruchomiony", app_lib::version) << std::endl;
    std::cerr << fmt::format("Środowisko startowe: {}, Firma ID: {}", db::to_text(environment),
                             company_id ? std::to_string(*company_id) : std::string("brak"))
              << std::endl;
}

// The map of pools stays empty and the company id may be a placeholder 0. Neither reaches a tool,
// because call_tool returns the cause before it runs a route; the handshake and the tool list
// still work. The cause is printed first because it is moved into the server afterwards.
CommandOutcome serve_unavailable(const std::filesystem::path& data_dir, db::KsefEnvironment environment,
                                 std::optional<std::int64_t> company_id, std::string cause) {
    announce(environment, company_id);
    std::cerr << cause << std::endl;
    auto pools = std::make_shared<PoisonableLock<PoolMap>>();
    McpServer server(data_dir, environment, company_id.value_or(0), pools);
    server.set_unavailable(std::move(cause));
    auto served = serve_stdio(server, STDIN_FILENO, STDOUT_FILENO);
    if (!served) return CommandOutcome::failed(fmt::format("Błąd serwera MCP: {}", served.error().text()));
    return CommandOutcome::success();
}

} // namespace

CommandOutcome run_mcp_mode(const std::filesystem::path& data_dir, std::optional<db::KsefEnvironment> env,
                            std::optional<std::int64_t> company_id) {
    db::KsefEnvironment environment;
    if (env) {
        environment = *env;
    } else {
        environment = app_lib::preferences::load_environment(data_dir);
        std::cerr << fmt::format("Środowisko: {} (z preferencji, użyj --env aby zmienić)", db::to_text(environment))
                  << std::endl;
    }
    const std::filesystem::path file = data_dir / app_lib::startup::database_file_name(environment);
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing and ends with the same message.
    if (!std::filesystem::exists(file, ec))
        return CommandOutcome::failed(
            fmt::format("Baza danych nie istnieje: {}. Uruchom najpierw aplikację Tolvka.", file.string()));
    // A database that cannot be opened or read does not keep the agent
    // unanswered: the session starts and every tool tells the cause.
    auto pool = app_lib::startup::open_database_pool(data_dir, environment);
    if (!pool) return serve_unavailable(data_dir, environment, company_id, pool.error().text());

    // Closing comes first and waiting second. Every return below that gives up on the opened pool
    // must call this before leaving.
    auto release = [](const db::Pool& p) {
        p->close();
        p->wait_closed();
    };
    if (!company_id) {
        // Two outcomes must stay apart: a read that failed starts the explaining session, whereas
        // a read that worked but found no company leaves `company_id` empty and ends the command
        // below. A company given by the caller skips this read but not the check that follows.
        auto active = app_lib::startup::read_active_company_id(*pool);
        if (!active) {
            release(*pool);
            return serve_unavailable(data_dir, environment, company_id, active.error().text());
        }
        company_id = *active;
    }
    if (!company_id) {
        release(*pool);
        return CommandOutcome::failed("Brak aktywnej firmy. Użyj --company-id lub skonfiguruj firmę w aplikacji.");
    }
    if (auto company = app_lib::companies::require_active_company(*pool, *company_id); !company) {
        release(*pool);
        return CommandOutcome::failed(company.error().text());
    }

    announce(environment, company_id);

    // The map is shared with the server, so pools added to it during the session are closed by the
    // loop at the end as well.
    auto pools = std::make_shared<PoisonableLock<PoolMap>>(PoolMap{{environment, *pool}});
    app_lib::Result<void> served;
    {
        McpServer server(data_dir, environment, *company_id, pools);
        // What the integrations owe in the environment served goes while the server runs.
        server.set_outbox(std::make_shared<app_lib::integrations::OutboxService>(*pool));
        served = serve_stdio(server, STDIN_FILENO, STDOUT_FILENO);
    }
    if (pools->poisoned())
        app_lib::log::error(run_target, "MCP shutdown: 'pools' lock poisoned — a thread panicked while holding it. "
                                        "Recovering and closing pools anyway.");
    // Taken even from a poisoned lock, so a failed writer does not leave databases open.
    const PoolMap taken = pools->take();
    for (const auto& [session_env, session_pool] : taken) {
        app_lib::log::debug(run_target, "Closing pool for environment {}", db::to_text(session_env));
        // The checkpoint needs a pool that is still open, so it precedes the release. It is
        // skipped when serving failed, but the pools are closed either way.
        if (served) db::checkpoint_wal(session_pool, fmt::format("MCP {}", db::to_text(session_env)));
        release(session_pool);
    }
    if (!served) return CommandOutcome::failed(fmt::format("Błąd serwera MCP: {}", served.error().text()));
    return CommandOutcome::success();
}

} // namespace tolvka_cli::cli::mcp
