/*
 * Describes the field layouts of the session tools' parameters and answers, then runs those tools:
 * showing the session, listing companies, switching company or environment, and issuing due
 * recurring invoices. A handler that takes parameters reads them before anything else; each
 * handler then takes one snapshot of the session and does its work against that snapshot's
 * environment, company and pool. Failures come back as error results with a text for the agent,
 * and most are logged too. The switching handlers validate the target by reading its company name
 * and change session state only afterwards, so a refused target leaves the current environment and
 * company as they were. The environment switch is the one handler that can open a pool, and it
 * also decides whether that pool is shared through the session's map or closed again.
 */
#include "cli/mcp/session.hpp"

namespace tolvka_cli::cli::mcp::session {

using records::field;
using records::three_state;

// The pointer parameter only selects the overload for a record type; it is unnamed and never read,
// so a null pointer of the right type is enough. The other describe functions follow the same
// pattern.
const records::RecordDesc& describe(const SwitchCompanyParams*) {
    using R = SwitchCompanyParams;
    // A function-local static is built once, on the first call, and C++ makes that first
    // construction safe between threads. The returned reference therefore stays valid for the rest
    // of the program.
    static const records::RecordDesc desc(
        "SwitchCompanyParams", {
                                   field<&R::company_id>("company_id")
                                       .doc("Database ID of the company to activate in the current environment.\n"
                                            "Use `list_companies` to discover available IDs."),
                               });
    return desc;
}

const records::RecordDesc& describe(const SwitchEnvironmentParams*) {
    using R = SwitchEnvironmentParams;
    static const records::RecordDesc desc(
        "SwitchEnvironmentParams",
        {
            field<&R::env>("env").doc("Target environment: \"test\", \"demo\", or \"production\""),
        });
    return desc;
}

// The answer of get_environment, which fills it by position, so the order of the struct's members
// matters there as well as the order listed here.
const records::RecordDesc& describe(const EnvironmentInfo*) {
    using R = EnvironmentInfo;
    static const records::RecordDesc desc("EnvironmentInfo", {
                                                                 field<&R::env>("env"),
                                                                 field<&R::company_id>("company_id"),
                                                                 field<&R::company_name>("company_name"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const CompanyCredentialError*) {
    using R = CompanyCredentialError;
    static const records::RecordDesc desc("CompanyCredentialError", {
                                                                        field<&R::kind>("kind"),
                                                                        field<&R::message>("message"),
                                                                        field<&R::occurred_at>("occurred_at"),
                                                                    });
    return desc;
}

// One row of the company list. is_session_active compares the row with the session's company from
// the snapshot, while background_enabled is copied from the stored summary; the two are
// independent.
const records::RecordDesc& describe(const CompanyListItem*) {
    using R = CompanyListItem;
    static const records::RecordDesc desc("CompanyListItem",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::company_name>("company_name"),
                                              field<&R::nip>("nip"),
                                              field<&R::is_session_active>("is_session_active"),
                                              field<&R::background_enabled>("background_enabled"),
                                              field<&R::credential_error>("credential_error", three_state),
                                          });
    return desc;
}

// The whole answer of list_companies. active_company_id is the session's company even when no row
// in companies carries that id; warning is filled in exactly that case.
const records::RecordDesc& describe(const EnvironmentSnapshot*) {
    using R = EnvironmentSnapshot;
    static const records::RecordDesc desc("EnvironmentSnapshot", {
                                                                     field<&R::env>("env"),
                                                                     field<&R::active_company_id>("active_company_id"),
                                                                     field<&R::warning>("warning", three_state),
                                                                     field<&R::companies>("companies"),
                                                                 });
    return desc;
}

const records::RecordDesc& describe(const SwitchCompanyResult*) {
    using R = SwitchCompanyResult;
    static const records::RecordDesc desc("SwitchCompanyResult",
                                          {
                                              field<&R::env>("env"),
                                              field<&R::previous_company_id>("previous_company_id"),
                                              field<&R::current_company_id>("current_company_id"),
                                              field<&R::current_company_name>("current_company_name"),
                                          });
    return desc;
}

// On a switch to the environment already current, previous and current hold the same name, and the
// company is the one the session already had.
const records::RecordDesc& describe(const SwitchEnvironmentResult*) {
    using R = SwitchEnvironmentResult;
    static const records::RecordDesc desc("SwitchEnvironmentResult", {
                                                                         field<&R::previous>("previous"),
                                                                         field<&R::current>("current"),
                                                                         field<&R::company_id>("company_id"),
                                                                         field<&R::company_name>("company_name"),
                                                                     });
    return desc;
}

} // namespace tolvka_cli::cli::mcp::session

// ---------------------------------------------------------------- the session tools

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/daemon.hpp"
#include "cli/mcp/server.hpp"
#include "commands/held_writes.hpp"
#include "commands/invoices/commands.hpp"
#include "companies/companies.hpp"
#include "companies/credential_error.hpp"
#include "companies/store.hpp"
#include "integrations/integrations.hpp"
#include "nbp/client.hpp"
#include "recurring/recurring.hpp"
#include "startup/database.hpp"
#include "startup/db_tasks.hpp"
#include "util/log.hpp"

namespace tolvka_cli::cli::mcp::session {

using app_lib::Result;
using nlohmann::json;

namespace {

// Turns a described record into a successful tool result whose text is the record's pretty JSON.
// Failures go through error_tool_result instead, so this always passes false for the error flag.
template <class R> ToolOutcome result_of(const R& record) {
    return text_tool_result(records::to_pretty(record), false);
}

// Yields either the parameters or the RPC error to answer with; callers test for the error first
// and return it unchanged. Absent arguments are read as an empty object, so a call without
// arguments is judged by the same field rules as one that sent {}.
template <class P> std::variant<P, RpcError> read_params(const json* arguments) {
    auto read = records::from_door<P>(arguments ? *arguments : json::object());
    if (!read) return rpc_error(registry::parameter_misfit(read.error().text()));
    return std::move(*read);
}

std::string env_name(db::KsefEnvironment environment) { return std::string(db::to_text(environment)); }

// The name of a company in use, read alone: a session tool that shows it
// does not fail on a column of the company that it does not show.
Result<std::string> company_name(const db::Pool& pool, std::int64_t company_id) {
    // Checked before the name is read, so an id that is not an active company ends here with that
    // check's own error.
    TRY(app_lib::companies::require_active_company(pool, company_id));
    auto connection = TRY(pool->acquire());
    auto name = TRY(app_lib::companies::read_company_name(*connection, company_id));
    // The check above and this read are separate steps, so the name can still be missing here; the
    // caller then gets a NotFound error with the inactive-company text.
    if (!name) return fail(app_lib::ErrorKind::NotFound, app_lib::companies::inactive_company_text(company_id));
    return std::move(*name);
}

Result<std::vector<app_lib::companies::ActiveCompanySummary>> active_companies(const db::Pool& pool) {
    auto connection = TRY(pool->acquire());
    return app_lib::companies::list_active_company_summaries(*connection);
}

} // namespace

// Reports the environment and company of the session, ignoring any arguments. The name is read
// from the database on each call, so a company that has since become unusable shows up as an error
// rather than as a stale name.
ToolOutcome get_environment(McpServer& server, const json*) {
    auto context = server.current_snapshot();
    if (!context) return error_tool_result(context.error().text());
    const std::string env = env_name(context->env);
    auto name = company_name(context->pool, context->company_id);
    if (!name) {
        app_lib::log::warn(session_log_target, "MCP get_environment: failed reading company {} in {}: {}",
                           context->company_id, env, name.error().text());
        return error_tool_result(fmt::format("Nie udało się odczytać firmy {} w środowisku {}: {}", context->company_id,
                                             env, name.error().text()));
    }
    return result_of(EnvironmentInfo{env, context->company_id, *name});
}

// Lists the active companies of the snapshot's environment with their credential errors, and warns
// when the session's own company is not among them. An empty list is an error telling the user to
// add a company, so a successful answer has at least one row.
ToolOutcome list_companies(McpServer& server, const json*) {
    auto context = server.current_snapshot();
    if (!context) return error_tool_result(context.error().text());
    const std::string env = env_name(context->env);
    auto companies = active_companies(context->pool);
    if (!companies) return error_tool_result(companies.error().text());
    if (companies->empty()) {
        app_lib::log::warn(session_log_target, "MCP list_companies: no active companies in {}", env);
        return error_tool_result(
            fmt::format("Brak aktywnych firm w środowisku {}. Uruchom aplikację Tolvka i dodaj firmę.", env));
    }
    // The two empty initialisers are the warning and the company list, both filled below.
    EnvironmentSnapshot snapshot{env, context->company_id, {}, {}};
    bool session_company_listed = false;
    for (const app_lib::companies::ActiveCompanySummary& company : *companies) {
        CompanyListItem item{company.id,
                             company.company_name,
                             company.nip,
                             company.id == context->company_id,
                             company.background_enabled,
                             {}};
        // A credential error that cannot be loaded fails the whole call. Leaving the field empty
        // instead would make the company look as if it had no error.
        auto error = app_lib::ksef::load_credential_error(context->pool, company.id);
        if (!error) return error_tool_result(error.error().text());
        if (*error)
            item.credential_error =
                CompanyCredentialError{std::string(app_lib::ksef::credential_error_kind_name((*error)->kind)),
                                       (*error)->message, (*error)->occurred_at};
        // Stays true once a row matches. With rows 3 and 7 and session company 7 it goes false,
        // then true, and no warning is given; with session company 9 it stays false and the
        // warning below is set.
        session_company_listed = session_company_listed || item.is_session_active;
        snapshot.companies.push_back(std::move(item));
    }
    // This remains a successful answer with a warning: the agent needs the listed ids to pick a
    // valid company with switch_company.
    if (!session_company_listed) {
        app_lib::log::error(session_log_target,
                            "MCP list_companies: active session company {} not present in {} list — session points "
                            "at a missing/inactive firma",
                            context->company_id, env);
        snapshot.warning = fmt::format(
            "Aktywna firma {} sesji MCP nie istnieje w środowisku {}. Wywołaj `switch_company` z jednym z ID powyżej "
            "żeby odzyskać spójność sesji przed każdą kolejną operacją mutującą.",
            context->company_id, env);
    }
    return result_of(snapshot);
}

// Makes another company of the snapshot's environment the session's company. The name read doubles
// as validation, and it runs before the write, so an unknown or inactive id never reaches the
// company map.
ToolOutcome switch_company(McpServer& server, const json* arguments) {
    auto params = read_params<SwitchCompanyParams>(arguments);
    if (auto* error = std::get_if<RpcError>(&params)) return *error;
    const std::int64_t requested = std::get<SwitchCompanyParams>(params).company_id;
    auto context = server.current_snapshot();
    if (!context) return error_tool_result(context.error().text());
    const std::string env = env_name(context->env);
    auto name = company_name(context->pool, requested);
    if (!name) {
        app_lib::log::warn(session_log_target, "MCP switch_company: validation failed for company {} in {}: {}",
                           requested, env, name.error().text());
        return error_tool_result(fmt::format("Nie udało się aktywować firmy {} w środowisku {}: {}. Wywołaj "
                                             "`list_companies` żeby zobaczyć dostępne firmy w aktywnym środowisku.",
                                             requested, env, name.error().text()));
    }
    // Asking for the company already in use skips the write but still answers in full, with
    // previous and current ids equal: from 3 to 3 gives 3 and 3.
    if (requested != context->company_id) {
        // The key is the snapshot's environment, the one the id was validated in, and not whatever
        // is current by now. Company ids belong to one environment's database, so storing this one
        // under another environment could select a different firm. A false return means the lock
        // is poisoned and nothing was stored.
        if (!server.current_company().write([&](auto& companies) { companies[context->env] = requested; })) {
            app_lib::log::error(session_log_target, "MCP switch_company: 'current_company' write lock poisoned");
            return error_tool_result(
                "Błąd wewnętrzny serwera MCP: blokada 'current_company' zatruta. Zrestartuj serwer.");
        }
        app_lib::log::info(session_log_target, "MCP switch_company: {} {} -> {}", env, context->company_id, requested);
    }
    return result_of(SwitchCompanyResult{env, context->company_id, requested, *name});
}

// Moves the session to another environment in steps: parse the name, find or open the target's
// pool, resolve and read its company, then commit company and environment together. Each step
// before the commit can refuse without changing the current environment. The company comes from
// the target's database on every real switch, so it replaces a company chosen there earlier with
// switch_company.
ToolOutcome switch_environment(McpServer& server, const json* arguments) {
    auto params = read_params<SwitchEnvironmentParams>(arguments);
    if (auto* error = std::get_if<RpcError>(&params)) return *error;
    const std::string& requested = std::get<SwitchEnvironmentParams>(params).env;
    // Parsed before the snapshot is taken, so a bad value is refused without touching the session
    // or a database. The raw text is quoted for the log.
    auto parsed = db::parse_ksef_environment(requested);
    if (!parsed) {
        app_lib::log::warn(session_log_target, "MCP switch_environment: rejected bad env value {}",
                           records::quote_text(requested));
        return error_tool_result(parsed.error().text());
    }
    const db::KsefEnvironment target = *parsed;
    const std::string target_name = env_name(target);
    auto context = server.current_snapshot();
    if (!context) return error_tool_result(context.error().text());
    const std::string previous = env_name(context->env);

    // Already in the target environment: nothing is committed, so held work of other calls is not
    // refused on account of this request. The company name is still read, and a failure there is
    // reported.
    if (target == context->env) {
        auto name = company_name(context->pool, context->company_id);
        if (!name) {
            app_lib::log::warn(session_log_target, "MCP switch_environment: no-op to {} failed reading company {}: {}",
                               target_name, context->company_id, name.error().text());
            return error_tool_result(fmt::format("Nie udało się odczytać firmy {} w środowisku {}: {}",
                                                 context->company_id, target_name, name.error().text()));
        }
        return result_of(SwitchEnvironmentResult{target_name, target_name, context->company_id, *name});
    }

    // Stays empty when the target has not been opened yet, which is no error; only a false return
    // from read, meaning a poisoned lock, is. The handle is copied out so that the lock is
    // released before any database work.
    db::Pool cached;
    if (!server.pools().read([&](const PoolMap& pools) {
            if (auto it = pools.find(target); it != pools.end()) cached = it->second;
        })) {
        app_lib::log::error(session_log_target, "MCP switch_environment: 'pools' read lock poisoned: {}",
                            "a writer failed while holding it");
        return error_tool_result("Błąd wewnętrzny serwera MCP: blokada 'pools' zatruta. Zrestartuj serwer.");
    }
    const auto no_company_text = fmt::format(
        "Brak aktywnej firmy w środowisku {}. Uruchom aplikację Tolvka, przełącz się na to środowisko i wybierz firmę.",
        target_name);
    // Closes a pool and waits until it has closed. Use it only on a pool that this call opened and
    // that never entered the map; pools in the map may be in use by other calls and stay open
    // until the runner ends.
    auto close_probe = [](const db::Pool& pool) {
        pool->close();
        pool->wait_closed();
    };

    std::int64_t company_id = 0;
    std::string name;
    // The pool the outbox worker is given at the end: the cached one here, or below the newly
    // opened one or the one another call stored first.
    db::Pool served = cached;
    if (cached) {
        const auto company = app_lib::startup::resolve_active_company_id(cached);
        if (!company) {
            app_lib::log::warn(session_log_target,
                               "MCP switch_environment: no active company in {} preferences (cache hit)", target_name);
            // The cached pool is left open on this refusal and the next one, because it belongs to
            // the session's map and not to this call.
            return error_tool_result(no_company_text);
        }
        auto read = company_name(cached, *company);
        if (!read) {
            app_lib::log::warn(session_log_target,
                               "MCP switch_environment: cache-hit read of company {} in {} failed: {}", *company,
                               target_name, read.error().text());
            return error_tool_result(fmt::format("Nie udało się odczytać firmy {} w środowisku {}: {}", *company,
                                                 target_name, read.error().text()));
        }
        company_id = *company;
        name = std::move(*read);
    } else {
        const std::filesystem::path file = server.data_dir() / app_lib::startup::database_file_name(target);
        // With an error_code the check does not throw; if the check itself fails it returns false,
        // and the switch is refused as if the file were missing.
        std::error_code ec;
        // Opening a pool would create a missing file; the switch never creates one.
        if (!std::filesystem::exists(file, ec)) {
            app_lib::log::warn(session_log_target, "MCP switch_environment: db file for {} not found at {}",
                               target_name, file.string());
            return error_tool_result(fmt::format(
                "Baza danych dla środowiska {} nie istnieje: {}. Uruchom najpierw aplikację Tolvka i przełącz się na "
                "to środowisko, aby zainicjować bazę.",
                target_name, file.string()));
        }
        // The new pool stays private to this call until its company has been resolved and read.
        // Every refusal up to the point where it is stored must close it, since the runner closes
        // only pools it finds in the map.
        auto probe = app_lib::startup::open_database_pool(server.data_dir(), target);
        if (!probe) {
            app_lib::log::warn(session_log_target, "MCP switch_environment: create_pool failed for {}: {}", target_name,
                               probe.error().text());
            return error_tool_result(
                fmt::format("Nie udało się otworzyć bazy danych dla {}: {}", target_name, probe.error().text()));
        }
        const auto company = app_lib::startup::resolve_active_company_id(*probe);
        if (!company) {
            app_lib::log::warn(session_log_target,
                               "MCP switch_environment: no active company in {} preferences; closing probe pool",
                               target_name);
            close_probe(*probe);
            return error_tool_result(no_company_text);
        }
        auto read = company_name(*probe, *company);
        if (!read) {
            app_lib::log::warn(session_log_target,
                               "MCP switch_environment: get_company_config_core failed for company {} in {}: {}",
                               *company, target_name, read.error().text());
            close_probe(*probe);
            return error_tool_result(fmt::format("Nie udało się odczytać firmy {} w środowisku {}: {}", *company,
                                                 target_name, read.error().text()));
        }
        // Set when another call stored a pool for the same environment after the lookup above.
        // That lookup released its lock, so the check has to be repeated under the write lock that
        // also does the insert.
        bool raced = false;
        if (!server.pools().write([&](PoolMap& pools) {
                if (pools.contains(target))
                    raced = true;
                else
                    pools.emplace(target, *probe);
            })) {
            app_lib::log::error(session_log_target, "MCP switch_environment: 'pools' write lock poisoned");
            close_probe(*probe);
            return error_tool_result("Błąd wewnętrzny serwera MCP: blokada 'pools' zatruta. Zrestartuj serwer.");
        }
        if (raced) {
            app_lib::log::info(session_log_target, "MCP switch_environment: race on {}, reusing cached pool",
                               target_name);
            // The pool already in the map wins, because other calls may hold it, and this call's
            // own is closed. The lookup by at finds its entry, as entries are never removed from
            // the map.
            close_probe(*probe);
            server.pools().read([&](const PoolMap& pools) { served = pools.at(target); });
        } else {
            served = *probe;
        }
        // These were read through the probe even if the race was lost. Both pools open the same
        // environment's database, so the values hold for the pool that is kept.
        company_id = *company;
        name = std::move(*read);
    }

    // The change given to commit_switch returns nothing, so a refusal is carried out of it through
    // this variable and answered after the commit has let go of its lock.
    std::optional<ToolOutcome> refused;
    // The calls of the environment left that are still to store see the switch.
    server.commit_switch([&] {
        // The company goes in before the environment becomes current: switching from test to demo
        // with company 5 first stores demo with 5, then makes demo current. In the reverse order,
        // a failure between the two could leave a current environment without a company.
        if (!server.current_company().write([&](auto& companies) { companies[target] = company_id; })) {
            app_lib::log::error(session_log_target, "MCP switch_environment: 'current_company' write lock poisoned");
            refused =
                error_tool_result("Błąd wewnętrzny serwera MCP: blokada 'current_company' zatruta. Zrestartuj serwer.");
            // Leaves before the environment is touched, so the session stays where it was.
            return;
        }
        if (!server.current().write([&](db::KsefEnvironment& current) { current = target; })) {
            app_lib::log::error(session_log_target, "MCP switch_environment: 'current' write lock poisoned: {}",
                                "a writer failed while holding it");
            refused = error_tool_result("Błąd wewnętrzny serwera MCP: blokada 'current' zatruta. Zrestartuj serwer.");
        }
    });
    if (refused) return std::move(*refused);
    // Runs only after a successful commit, so the worker is not moved to an environment that the
    // session did not enter. There may be no worker at all, in which case this step is skipped.
    if (auto* outbox = server.outbox(); outbox && served) outbox->serve(served);
    app_lib::log::info(session_log_target, "MCP switch_environment: {} -> {} (company {})", previous, target_name,
                       company_id);
    return result_of(SwitchEnvironmentResult{previous, target_name, company_id, name});
}

// Issues the recurring invoices due for the snapshot's company and reports each as generated or
// failed. Arguments are ignored. One failing item does not stop the report of the others; the call
// is an error only when the run itself fails or when every processed item failed.
ToolOutcome process_recurring(McpServer& server, const json*) {
    auto context = server.current_snapshot();
    if (!context) return error_tool_result(context.error().text());
    // Wraps the session's one NBP client, so the rates fetched here share its cache with other
    // calls.
    app_lib::invoices::NbpClientRateSource rates(*server.nbp_client());
    // Takes the held pool rather than the snapshot's plain one: rates are asked from NBP before
    // storing, and an environment switch committed in between must make the store refuse instead
    // of writing for the environment left behind.
    auto results =
        app_lib::commands::held::process_due_recurring(server.held_pool(*context), rates, context->company_id);
    // This is a failure of the run as a whole. Failures of single invoices arrive inside the
    // results and are sorted out below.
    if (!results) return error_tool_result(results.error().text());
    nlohmann::ordered_json generated = nlohmann::ordered_json::array();
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const auto& result : *results) {
        nlohmann::ordered_json item = records::to_value(result);
        // An item with an error goes to the failed list as a short entry of error, id and name;
        // one without goes to the generated list as the full record.
        if (result.error) {
            nlohmann::ordered_json entry = nlohmann::ordered_json::object();
            entry["error"] = *result.error;
            entry["recurring_id"] = result.recurring_id;
            entry["recurring_name"] = result.recurring_name;
            failed.push_back(std::move(entry));
        } else {
            generated.push_back(std::move(item));
        }
    }
    // Sent as soon as one invoice was generated, even if others failed, and not at all when
    // nothing was stored as generated. It names the snapshot's environment, where the invoices
    // were written.
    if (!generated.empty()) notify_daemon_data_changed(server.data_dir(), context->env);
    // Both lists empty means that nothing was due, which is a success and falls through to the
    // normal answer. Only failures with no invoice generated become an error, with one line per
    // failed item.
    if (generated.empty() && !failed.empty()) {
        std::string text =
            fmt::format("Nie wygenerowano żadnej faktury cyklicznej; nie powiodło się {}:", failed.size());
        for (const auto& entry : failed)
            text += fmt::format("\n  - {} (#{}): {}", entry["recurring_name"].get<std::string>(),
                                entry["recurring_id"].get<std::int64_t>(), entry["error"].get<std::string>());
        return error_tool_result(text);
    }
    // The keys appear in the order they are added here, since ordered_json keeps insertion order.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["failed"] = failed;
    answer["failed_count"] = failed.size();
    answer["generated"] = generated;
    answer["generated_count"] = generated.size();
    // False as soon as one item failed, although the tool result itself is not an error: two
    // generated and one failed gives ok false, generated_count 2 and failed_count 1. With nothing
    // due, ok is true and both counts are 0.
    answer["ok"] = failed.empty();
    return json_tool_result(answer);
}

} // namespace tolvka_cli::cli::mcp::session
