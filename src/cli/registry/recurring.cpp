/*
 * Describes the recurring-invoice parameter records and turns each tool call into a schedule
 * command of the application. Reading, pausing, resuming, deleting and creating go by command name
 * and JSON arguments through one shared table, and generation calls its own function with a pool
 * and an exchange-rate source. Creation checks closed texts and number ranges first, so a bad
 * value is refused before a command runs. Failures return early through TRY. Generation also
 * prints notices to stderr, but only when the call did not come from MCP.
 */
#include "cli/registry/recurring.hpp"

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/registry/app_command.hpp"
#include "commands/held_writes.hpp"
#include "commands/recurring.hpp"
#include "db/models/templates.hpp"
#include "recurring/recurring.hpp"
#include "recurring/recurring_rules.hpp"

namespace tolvka_cli::cli::registry::recurring {

using records::field;
using records::optional;

const records::RecordDesc& describe(const RecurringIdParams*) {
    using R = RecurringIdParams;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The pointer argument only selects the overload and is not read.
    static const records::RecordDesc desc("RecurringIdParams",
                                          {
                                              field<&R::id>("id").doc("Recurring invoice ID (ID faktury cyklicznej)"),
                                          });
    return desc;
}

// Interval type and mode are plain text in this record, so the descriptor does not restrict them.
// The closed lists and the number ranges named in the descriptions are enforced in
// create_recurring_from_invoice.
const records::RecordDesc& describe(const CreateRecurringFromInvoiceMcpParams*) {
    using R = CreateRecurringFromInvoiceMcpParams;
    static const records::RecordDesc desc(
        "CreateRecurringFromInvoiceMcpParams",
        {
            field<&R::invoice_id>("invoice_id")
                .doc("Source invoice ID to base the recurring schedule on (ID faktury zrodlowej)"),
            field<&R::name>("name").doc(
                "Name for the recurring schedule, e.g. \"Hosting miesięczny\" (Nazwa harmonogramu)"),
            field<&R::interval_type>("interval_type", optional)
                .doc("Interval type: \"monthly\" (default), \"quarterly\", \"yearly\", \"weekly\", \"custom\""),
            field<&R::interval_value>("interval_value", optional)
                .doc("Interval multiplier, e.g. 2 for \"every 2 months\" (default: 1)"),
            field<&R::day_of_month>("day_of_month", optional)
                .doc("Day of month for monthly/quarterly/yearly schedules, 1-31 (Dzien miesiaca)"),
            field<&R::day_of_week>("day_of_week", optional)
                .doc("Day of week for weekly schedules, 1=Mon..7=Sun (Dzien tygodnia)"),
            field<&R::prefer_business_day>("prefer_business_day", optional)
                .doc("If true, shift to nearest business day when occurrence falls on weekend/holiday (Preferuj "
                     "dzien roboczy)"),
            field<&R::end_date>("end_date", optional)
                .doc("End date YYYY-MM-DD — stop generating after this date (Data zakonczenia)"),
            field<&R::max_occurrences>("max_occurrences", optional)
                .doc("Maximum number of occurrences to generate (Maksymalna liczba wystapien)"),
            field<&R::mode>("mode", optional)
                .doc("Mode: \"draft\" (default) or \"ready_to_send\" (auto-finalize for KSeF)"),
            field<&R::payment_days>("payment_days", optional).doc("Payment due days from issue date (Dni na platnosc)"),
        });
    return desc;
}

namespace {

using app_lib::fail;

// The command table is built once, on the first schedule call, and shared by the later ones. The
// name passed here is the application's command name, which can differ from the tool's:
// list_recurring runs list_recurring_invoices.
ToolResult run_schedule_command(const ToolContext& context, std::string_view name, nlohmann::json args) {
    static const app_lib::commands::CommandTable table(app_lib::commands::recurring_commands::recurring_command_rows());
    return run_app_command(context, table, name, args);
}

nlohmann::json id_args(std::int64_t id) { return nlohmann::json{{"id", id}}; }

// Absent text gives an empty optional, which is a success and leaves the choice of a default to a
// later step. Known text gives the enum value. Other text fails with the field name, the text and
// the allowed list: a mode of "sent" is refused with "draft, ready_to_send". The allowed list
// serves the message only; enum_from_text decides.
template <class E>
Result<std::optional<E>> closed_text(const std::optional<std::string>& text, std::string_view what,
                                     std::string_view allowed) {
    if (!text) return std::optional<E>();
    if (auto value = app_lib::db::enum_from_text<E>(*text)) return std::optional<E>(*value);
    return fail(fmt::format("Nieprawidlowy {}: '{}'. Dozwolone: {}", what, *text, allowed));
}

} // namespace

ToolResult list_recurring(ToolContext& context, const NoParams&) {
    return run_schedule_command(context, "list_recurring_invoices", nlohmann::json::object());
}

ToolResult get_recurring(ToolContext& context, const RecurringIdParams& params) {
    return run_schedule_command(context, "get_recurring_invoice", id_args(params.id));
}

ToolResult pause_recurring(ToolContext& context, const RecurringIdParams& params) {
    return run_schedule_command(context, "pause_recurring_invoice", id_args(params.id));
}

ToolResult resume_recurring(ToolContext& context, const RecurringIdParams& params) {
    return run_schedule_command(context, "resume_recurring_invoice", id_args(params.id));
}

ToolResult delete_recurring(ToolContext& context, const RecurringIdParams& params) {
    // Only the failure of the command matters here: its own answer is dropped and replaced by a
    // small record with the id, which saved_change_text later reads to name the deleted schedule.
    TRY(run_schedule_command(context, "delete_recurring_invoice", id_args(params.id)));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["deleted"] = true;
    out["id"] = params.id;
    return out;
}

ToolResult generate_recurring(ToolContext& context, const RecurringIdParams& params) {
    // The client pointer is dereferenced without a check, so the context must carry an NBP client
    // before this tool runs. The rate source is a local and lives until the generation call
    // returns.
    app_lib::invoices::NbpClientRateSource rates(*context.nbp_client);
    nlohmann::ordered_json result = records::to_value(
        TRY(app_lib::commands::held::generate_recurring(held_pool(context), rates, context.company_id, params.id)));
    // An MCP caller finds these notices in the returned record. On the command line they go to
    // stderr as well, which keeps them apart from the result data.
    if (!context.from_mcp) {
        if (const auto missing = result.find("nbp_rate_missing"); missing != result.end() && missing->is_object()) {
            const auto& m = *missing;
            // Reads one key for the notice without failing: a missing or null key gives the
            // fallback, a string is taken without quotes, and another type is written as JSON, so
            // a numeric invoice_id of 42 prints as 42.
            const auto text = [&](const char* key, const char* otherwise) {
                const auto found = m.find(key);
                if (found == m.end() || found->is_null()) return std::string(otherwise);
                return found->is_string() ? found->get<std::string>() : found->dump();
            };
            std::fputs(fmt::format("Uwaga: faktura cykliczna {} (ID {}, {} {}) powstala bez kursu NBP: {}. Faktura "
                                   "jest zapisana, {}.\n",
                                   text("invoice_number", "?"), text("invoice_id", "?"), text("currency_code", ""),
                                   text("issue_date", ""), text("error", ""),
                                   "kurs uzupelni sie przy nastepnym uruchomieniu aplikacji Tolvka albo recznie z "
                                   "poziomu faktury")
                           .c_str(),
                       stderr);
        }
        // A warning that is not a string is printed as its JSON text, since get<std::string>()
        // would throw on it.
        if (const auto warnings = result.find("warnings"); warnings != result.end() && warnings->is_array())
            for (const auto& warning : *warnings)
                std::fputs(((warning.is_string() ? warning.get<std::string>() : warning.dump()) + "\n").c_str(),
                           stderr);
    }
    return result;
}

ToolResult create_recurring_from_invoice(ToolContext& context, const CreateRecurringFromInvoiceMcpParams& p) {
    using app_lib::db::RecurrenceIntervalType;
    using app_lib::db::RecurringMode;
    // The doubled parentheses keep the commas of the template call inside a single macro argument
    // of TRY.
    const auto interval = TRY((closed_text<RecurrenceIntervalType>(p.interval_type, "interval_type",
                                                                   "monthly, quarterly, yearly, weekly, custom")));
    const auto mode = TRY((closed_text<RecurringMode>(p.mode, "mode", "draft, ready_to_send")));
    // An optional number is checked only when given, so leaving it out passes. Both ends are
    // allowed: 1 and 31 pass, 0 and 32 are refused.
    if (p.day_of_month && (*p.day_of_month < 1 || *p.day_of_month > 31))
        return fail(fmt::format("day_of_month musi byc w zakresie 1-31, podano: {}", *p.day_of_month));
    if (p.day_of_week && (*p.day_of_week < 1 || *p.day_of_week > 7))
        return fail(fmt::format("day_of_week musi byc w zakresie 1-7 (1=Pon..7=Ndz), podano: {}", *p.day_of_week));
    if (p.interval_value && *p.interval_value < 1)
        return fail(fmt::format("interval_value musi byc >= 1, podano: {}", *p.interval_value));
    if (p.max_occurrences && *p.max_occurrences < 1)
        return fail(fmt::format("max_occurrences musi byc >= 1, podano: {}", *p.max_occurrences));
    // Zero is accepted here, unlike the interval and the occurrence limit, which start at 1.
    if (p.payment_days && *p.payment_days < 0)
        return fail(fmt::format("payment_days musi byc >= 0, podano: {}", *p.payment_days));

    // Values left out stay empty in the schedule; no default is filled in at this point.
    app_lib::db::models::CreateRecurringFromInvoiceParams schedule;
    schedule.name = p.name;
    schedule.interval_type = interval;
    schedule.interval_value = p.interval_value;
    schedule.day_of_month = p.day_of_month;
    // The tools count weekdays 1 = Monday .. 7 = Sunday; storage counts from 0.
    if (p.day_of_week) schedule.day_of_week = TRY(app_lib::recurring::day_of_week_from_iso(*p.day_of_week));
    schedule.prefer_business_day = p.prefer_business_day;
    schedule.end_date = p.end_date;
    schedule.max_occurrences = p.max_occurrences;
    schedule.mode = mode;
    schedule.payment_days = p.payment_days;
    nlohmann::json args = nlohmann::json::object();
    args["invoiceId"] = p.invoice_id;
    // Writing the record to text and parsing it again yields a plain nlohmann::json for the
    // argument object, whichever JSON type to_value returns.
    args["params"] = nlohmann::json::parse(records::to_value(schedule).dump());
    return run_schedule_command(context, "create_recurring_from_invoice", std::move(args));
}

} // namespace tolvka_cli::cli::registry::recurring
