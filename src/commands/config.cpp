/*
 * Reads and writes the active company's configuration and the preferences kept in the
 * environment's database, and passes configuration export and import on to their own functions.
 * Setters check or normalize their input before they take the pool guard, so a refused value never
 * reaches the database. Getters supply a default or go through a typed reader, so the front-end
 * need not know how a preference is stored. The table at the end binds these functions to command
 * names.
 */
#include "commands/config.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.hpp"
#include "companies/companies.hpp"
#include "companies/config.hpp"
#include "db/app_preferences.hpp"
#include "db/transactions.hpp"
#include "util/log.hpp"

namespace app_lib::commands::config {

namespace {

namespace keys = db::preference_keys;

Result<db::models::CompanyConfig> get_company_config(const CommandContext& context) {
    const std::int64_t company_id = TRY(app_state::require_active_company_id(*context.state));
    // The guard is a temporary that lives until the end of the full expression, so it covers the
    // whole load.
    return companies::config::load_company_config(*app_state::read_db_pool(*context.state), company_id);
}

Result<db::models::CompanyConfig> update_company_config(const CommandContext& context,
                                                        db::models::UpdateCompanyConfigPayload payload) {
    // The id comes from the session state and not from the front-end, so this command can only
    // change the active company.
    const std::int64_t id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return companies::apply_company_update(*guard, id, payload, companies::UpdateTarget::ActiveCompany);
}

Result<companies::config::SyncPreferences> get_sync_preferences(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    return companies::config::read_sync_preferences(*guard);
}

Result<void> set_sync_preferences(const CommandContext& context, bool auto_sync, std::uint32_t requested) {
    // The effective value is what gets stored, so a later read can return more minutes than were
    // requested. The log line is the only notice of the raise; the command itself reports plain
    // success.
    const std::uint32_t minutes = companies::config::effective_sync_interval(requested);
    if (minutes != requested)
        log::info(companies::config::config_target,
                  "set_sync_preferences: żądany interwał {} min podniesiony do minimum {} min (limit eksportów KSeF)",
                  requested, minutes);
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    // Logs which step failed and passes the same error on. The text is read before the move, which
    // leaves the error without its content.
    const auto logged = [](Error error, std::string_view record) {
        log::error(companies::config::config_target, "{}: {}", record, error.text());
        return std::unexpected(std::move(error));
    };
    // Both preferences are written in one transaction, so the switch and its interval change
    // together or not at all. Destruction runs in reverse order: the transaction ends first, then
    // the connection, then the pool guard.
    auto transaction = db::Transaction::begin(*connection, db::Begin::Immediate);
    if (!transaction)
        return logged(std::move(transaction.error()), "Failed to begin transaction for set_sync_preferences");
    if (auto done = db::write_preference(transaction->connection(), keys::auto_sync, auto_sync ? "true" : "false");
        !done)
        return logged(std::move(done.error()), "Failed to upsert auto_sync preference");
    if (auto done =
            db::write_preference(transaction->connection(), keys::sync_interval_minutes, std::to_string(minutes));
        !done)
        return logged(std::move(done.error()), "Failed to upsert sync_interval_minutes preference");
    // Neither value counts as saved before this succeeds; the early returns above leave without
    // reaching it.
    if (auto done = transaction->commit(); !done)
        return logged(std::move(done.error()), "Failed to commit sync preferences transaction");
    return {};
}

Result<bool> get_auto_exchange_rate(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    // The last argument is the default, so automatic exchange rates are on until the user turns
    // them off.
    return db::get_bool_preference(*guard, keys::auto_exchange_rate, true);
}

Result<void> set_auto_exchange_rate(const CommandContext& context, bool enabled) {
    auto guard = app_state::read_db_pool(*context.state);
    // Booleans are stored as the words "true" and "false", the same form set_sync_preferences
    // writes.
    return db::set_preference(*guard, keys::auto_exchange_rate, enabled ? "true" : "false");
}

Result<bool> get_due_date_reminder_dismissed(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    // The default is false here: the reminder counts as not dismissed until the user dismisses it.
    return db::get_bool_preference(*guard, keys::due_date_reminder_dismissed, false);
}

Result<void> set_due_date_reminder_dismissed(const CommandContext& context, bool dismissed) {
    auto guard = app_state::read_db_pool(*context.state);
    return db::set_preference(*guard, keys::due_date_reminder_dismissed, dismissed ? "true" : "false");
}

Result<std::string> get_allowed_currencies(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    const auto stored = TRY(db::get_preference(*guard, keys::allowed_currencies));
    // The default applies only when nothing is stored; a failed read is returned as an error and
    // not hidden behind it.
    return stored.value_or(db::preference_defaults::allowed_currencies);
}

Result<void> set_allowed_currencies(const CommandContext& context, std::string currencies) {
    // The checks below run on the normalized codes, so what is tested is exactly what is stored.
    const auto codes = companies::config::normalize_currency_list(currencies);
    if (codes.empty()) return fail("Lista walut nie może być pusta");
    for (const auto& code : codes) {
        // The comparison with 'A' to 'Z' is independent of the locale and refuses accented
        // letters. One bad code refuses the whole list: with "PLN" and "EURO", the second has four
        // characters and neither is saved.
        const bool letters =
            code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (!letters)
            return fail(
                fmt::format("Nieprawidłowy kod waluty: '{}'. Kod musi składać się z 3 liter (np. PLN, EUR).", code));
    }
    auto guard = app_state::read_db_pool(*context.state);
    // Joined with commas and no blanks, so PLN and EUR are stored as "PLN,EUR".
    return db::set_preference(*guard, keys::allowed_currencies, fmt::format("{}", fmt::join(codes, ",")));
}

Result<std::int32_t> get_max_template_payment_days(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    return companies::config::read_max_template_payment_days(*guard);
}

Result<void> set_max_template_payment_days(const CommandContext& context, std::int32_t days) {
    // Zero and negative numbers are refused and 1 is the smallest value accepted; no upper limit
    // is set here.
    if (days < 1)
        return fail(
            fmt::format("Maksymalny termin płatności w szablonie musi wynosić co najmniej 1 dzień, podano: {}", days));
    auto guard = app_state::read_db_pool(*context.state);
    return db::set_preference(*guard, keys::max_template_payment_days, std::to_string(days));
}

Result<std::string> get_invoice_month_date(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    // The stored text is read into a mode and written out again, so the front-end gets a spelling
    // that to_text produces and not the raw column.
    return std::string(db::to_text(TRY(companies::config::read_invoice_month_date_mode(*guard))));
}

Result<std::string> export_config(const CommandContext& context) {
    // Only the session and the pool are handed on, so the transfer code does not depend on the
    // rest of the application state.
    return export_config_document(context.state->ksef_session, context.state->db_pool);
}

Result<ConfigImportResult> import_config(const CommandContext& context, std::string json) {
    return import_config_export(context.state->ksef_session, context.state->db_pool, json);
}

Result<void> set_invoice_month_date(const CommandContext& context, std::string mode) {
    // An unknown mode fails here, before the guard is taken. What is stored is the parsed mode's
    // own text, not the string the front-end sent.
    const auto parsed = TRY(db::parse_invoice_month_date_mode(mode));
    auto guard = app_state::read_db_pool(*context.state);
    return db::set_preference(*guard, keys::invoice_month_date, db::to_text(parsed));
}

} // namespace

const records::RecordDesc& describe(const ConfigImportResult*) {
    // Built once, on the first call, and shared afterwards. The pointer parameter is never read;
    // its type only selects this overload.
    static const records::RecordDesc desc("ConfigImportResult",
                                          {
                                              records::field<&ConfigImportResult::config>("config"),
                                              records::field<&ConfigImportResult::warnings>("warnings"),
                                          });
    return desc;
}

std::vector<CommandRow> config_command_rows() {
    // The parameters in a row follow the order of the handler's arguments after the context. For
    // set_sync_preferences that is the switch first, then the minutes. update_company_config
    // instead names a function of its own for its arguments.
    return {
        command("get_company_config", RunMode::Task, ErrorForm::Text, &get_company_config),
        command_with("update_company_config", RunMode::Task, ErrorForm::Text, &update_company_config,
                     &db::models::update_company_config_args),
        command("get_sync_preferences", RunMode::Task, ErrorForm::Text, &get_sync_preferences),
        command("set_sync_preferences", RunMode::Task, ErrorForm::Text, &set_sync_preferences, param<bool>("autoSync"),
                param<std::uint32_t>("syncIntervalMinutes")),
        command("get_auto_exchange_rate", RunMode::Task, ErrorForm::Text, &get_auto_exchange_rate),
        command("set_auto_exchange_rate", RunMode::Task, ErrorForm::Text, &set_auto_exchange_rate,
                param<bool>("enabled")),
        command("get_due_date_reminder_dismissed", RunMode::Task, ErrorForm::Text, &get_due_date_reminder_dismissed),
        command("set_due_date_reminder_dismissed", RunMode::Task, ErrorForm::Text, &set_due_date_reminder_dismissed,
                param<bool>("dismissed")),
        command("get_allowed_currencies", RunMode::Task, ErrorForm::Text, &get_allowed_currencies),
        command("set_allowed_currencies", RunMode::Task, ErrorForm::Text, &set_allowed_currencies,
                param<std::string>("currencies")),
        command("get_max_template_payment_days", RunMode::Task, ErrorForm::Text, &get_max_template_payment_days),
        command("set_max_template_payment_days", RunMode::Task, ErrorForm::Text, &set_max_template_payment_days,
                param<std::int32_t>("days")),
        command("get_invoice_month_date", RunMode::Task, ErrorForm::Text, &get_invoice_month_date),
        command("set_invoice_month_date", RunMode::Task, ErrorForm::Text, &set_invoice_month_date,
                param<std::string>("mode")),
        command("export_config", RunMode::Task, ErrorForm::Text, &export_config),
        command("import_config", RunMode::Task, ErrorForm::Text, &import_config, param<std::string>("json")),
    };
}

} // namespace app_lib::commands::config
