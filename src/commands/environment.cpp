#include "commands/environment.hpp"

#include "app_state.hpp"
#include "commands/registry.hpp"
#include "db/wal.hpp"
#include "integrations/integrations.hpp"
#include "settings/preferences.hpp"
#include "startup/database.hpp"
#include "startup/db_tasks.hpp"
#include "util/log.hpp"

namespace app_lib::commands {

namespace {

constexpr std::string_view environment_target = "app_lib::commands::environment";

// Runs the old database's checkpoint on a thread of the state and waits at
// most the limit; a slow checkpoint goes on in the background, owned by the
// state and holding its own reference to the old pool.
void checkpoint_old_database(util::BackgroundThreads& threads, const db::Pool& old_pool, db::KsefEnvironment from,
                             db::KsefEnvironment to) {
    auto old_text = db::to_text(from);
    auto new_text = db::to_text(to);
    std::string reason = fmt::format("GUI, przełączenie środowiska {} -> {}", old_text, new_text);
    const bool finished =
        threads.run_within(switch_checkpoint_limit, [old_pool, reason = std::move(reason)](std::stop_token stop) {
            db::checkpoint_wal(old_pool, reason, std::move(stop));
        });
    if (!finished)
        log::warn(environment_target, "Checkpoint WAL przy przełączeniu środowiska {} -> {} nie zakończył się w {} s",
                  old_text, new_text, switch_checkpoint_limit.count());
}

Result<db::KsefEnvironment> get_current_environment(const CommandContext& context) {
    return app_state::read_environment(*context.state);
}

Result<db::KsefEnvironment> switch_environment(const CommandContext& context, db::KsefEnvironment environment) {
    return perform_environment_switch(*context.state, context.app, environment);
}

} // namespace

Result<db::KsefEnvironment> perform_environment_switch(app_state::AppState& state, const AppHandle& app,
                                                       db::KsefEnvironment requested) {
    // A second switch waits for the first and then sees its outcome.
    std::lock_guard serialised(state.environment_switch);
    const db::KsefEnvironment old_environment = app_state::read_environment(state);
    if (old_environment == requested) return requested;

    db::Pool new_pool = TRY(startup::open_database_pool(state.data_dir, requested));
    db::Pool old_pool = *app_state::read_db_pool(state);
    checkpoint_old_database(state.background, old_pool, old_environment, requested);
    old_pool.reset();

    auto company = startup::resolve_active_company_id(new_pool);
    if (auto saved = preferences::save_environment(state.data_dir, requested); !saved) {
        new_pool->close();
        new_pool->wait_closed();
        return fail(std::move(saved.error()));
    }
    auto returned = startup::check_send_queue_at_startup(new_pool);

    state.environment_epoch.bump();
    {
        // Session locks first, the database lock last: the one fixed order.
        decltype(state.environment)::WriteGuard environment(state.environment);
        app_state::KsefSession::WriteGuard session(state.ksef_session);
        decltype(state.bg_sync_errors)::WriteGuard sync_errors(state.bg_sync_errors);
        app_state::RankMark database_rank(app_state::LockRank::Database);
        std::unique_lock database(state.db_pool->lock);

        state.db_pool->pool = new_pool;
        state.environment_epoch.bump();
        *environment = requested;
        *session.active_company_id = company;
        session.client->reset();
        session.access_token->reset();
        session.refresh_token->reset();
        session.sessions->clear();
        sync_errors->clear();
        // The outage counter and the rate-limit blocks stay: KSeF's failures
        // are the process's, and a block is kept per environment, so going
        // back finds it still running.
        if (app.environment_published) app.environment_published(requested, new_pool);
    }

    // The integrations' worker goes on with the new environment's outbox;
    // the old one's rows wait there for the switch back.
    integrations::wake_outbox_worker(state);
    if (!returned.empty() && app.events) core_events::emit_queue_returned_to_draft(*app.events, returned, std::nullopt);
    return requested;
}

std::vector<CommandRow> environment_command_rows() {
    return {
        command("get_current_environment", RunMode::Task, ErrorForm::Text, &get_current_environment),
        command("switch_environment", RunMode::Task, ErrorForm::Text, &switch_environment,
                param<db::KsefEnvironment>("environment")),
    };
}

} // namespace app_lib::commands
