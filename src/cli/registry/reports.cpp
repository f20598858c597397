/*
 * Turns the parameter record of a report call into one JSON value, or into a failure whose text
 * the caller reads. The record descriptions bind JSON keys to struct members, and the tool bodies
 * take the filled record together with the call's context. Most bodies follow one path: check the
 * input, run a query through the context's pool for the context's company, convert the outcome to
 * JSON. The rate lookup goes through the context's client instead. TRY leaves a body at the first
 * failure, so no partial value is returned.
 */
#include "cli/registry/reports.hpp"

#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "commands/invoices/stats.hpp"
#include "commands/templates.hpp"
#include "companies/companies.hpp"
#include "companies/store.hpp"
#include "invoices/store.hpp"
#include "startup/database.hpp"
#include "util/time.hpp"

namespace tolvka_cli::cli::registry::reports {

using records::field;

// The pointer parameter is unnamed and never read; its type alone picks the overload. The
// description is a function-local static, built on the first call, so the returned reference stays
// valid afterwards.
const records::RecordDesc& describe(const MonthlySummaryParams*) {
    using R = MonthlySummaryParams;
    static const records::RecordDesc desc("MonthlySummaryParams",
                                          {
                                              field<&R::year>("year").doc("Year, e.g. 2026 (Rok)"),
                                              field<&R::month>("month").doc("Month 1-12 (Miesiac)"),
                                          });
    return desc;
}

// The month stays text here, because one argument carries both year and month; parse_summary_month
// splits it when the tool runs.
const records::RecordDesc& describe(const MonthlySummaryCliParams*) {
    using R = MonthlySummaryCliParams;
    static const records::RecordDesc desc("MonthlySummaryCliParams",
                                          {
                                              field<&R::month>("month").doc("Miesiac w formacie YYYY-MM"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const FetchNbpRateParams*) {
    using R = FetchNbpRateParams;
    static const records::RecordDesc desc(
        "FetchNbpRateParams",
        {
            field<&R::currency_code>("currency_code")
                .doc("Currency code, e.g. \"USD\", \"EUR\", \"GBP\" (not \"PLN\")"),
            field<&R::date>("date").doc("Date for rate lookup (YYYY-MM-DD). The NBP rate from the last business day "
                                        "before this date is returned (per Polish VAT law art. 31a)."),
        });
    return desc;
}

// The leading space matters: this text is joined directly to the entry's short description, and
// without it two sentences would run together.
const std::string_view list_templates_long =
    " Each template carries `payment_method` and `payment_description` (manual FA(3) OpisPlatnosci "
    "for \"other\"; null means \"derive from the template's first kind = other bank-account position "
    "when creating the invoice\", issue #1220) and `payment_days` (default payment term in days, "
    "from 0 up to the \"Maksymalny termin platnosci w szablonie\" setting, default 120, no fixed "
    "ceiling: an invoice created from the template gets `due_date = issue_date + payment_days`; "
    "null means no default due date, issue #1197).";
const std::string_view fetch_nbp_rate_long =
    " Returns the rate from the last business day before the specified date, per Polish VAT law "
    "(art. 31a). Useful for previewing rates before creating invoices.";

namespace {

using app_lib::fail;

// Accepts ASCII digits only, so a sign, a space or an empty text gives nullopt. The length limit
// also keeps the value within T: callers pass 4 and 2, hence at most 9999 and 99, which is why the
// result of from_chars needs no check.
template <class T> std::optional<T> digits(std::string_view text, std::size_t max_length) {
    if (text.empty() || text.size() > max_length) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

} // namespace

// Splits at the first dash. "2026-3" gives {2026, 3}; "2026-03-01" is refused because "03-01" is
// longer than two characters; "2026-13" passes the digit check and is refused as out of range.
Result<std::pair<std::int32_t, std::uint32_t>> parse_summary_month(std::string_view text) {
    // Each refusal quotes the whole input, not just the part that failed.
    const auto refuse = [&](std::string_view cause) {
        return fail(fmt::format("Niepoprawny format miesiaca: '{}'. Oczekiwany: YYYY-MM ({})", text, cause));
    };
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return refuse("input contains invalid characters");
    const auto year = digits<std::int32_t>(text.substr(0, dash), 4);
    const auto month = digits<std::uint32_t>(text.substr(dash + 1), 2);
    if (!year || !month) return refuse("input contains invalid characters");
    if (*month < 1 || *month > 12) return refuse("input is out of range");
    return std::pair{*year, *month};
}

ToolResult list_templates(ToolContext& context, const NoParams&) {
    const auto templates =
        TRY(app_lib::commands::templates::list_invoice_templates_for_company(context.pool, context.company_id));
    // Starts as an array so that a company without templates yields [] rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : templates) out.push_back(records::to_value(t));
    return out;
}

ToolResult dashboard_stats(ToolContext& context, const NoParams&) {
    // The date is read once, so year and month belong to the same day even when the call runs
    // across midnight.
    const auto today = app_lib::util::today_local();
    return records::to_value(TRY(app_lib::commands::invoice_commands::dashboard_stats_core(
        context.pool, context.company_id, static_cast<int>(today.year()), static_cast<unsigned>(today.month()))));
}

// Both ranges are checked before any query; when both values are wrong, the month is the one
// reported.
ToolResult monthly_summary(ToolContext& context, const MonthlySummaryParams& params) {
    if (params.month < 1 || params.month > 12)
        return fail(fmt::format("Niepoprawny miesiac: {}. Oczekiwana wartosc 1-12.", params.month));
    if (params.year < 2000 || params.year > 2100)
        return fail(fmt::format("Niepoprawny rok: {}. Oczekiwana wartosc 2000-2100.", params.year));
    return records::to_value(TRY(app_lib::commands::invoice_commands::monthly_amount_summary_core(
        context.pool, context.company_id, params.year, params.month)));
}

ToolResult monthly_summary_cli(ToolContext& context, const MonthlySummaryCliParams& params) {
    // The month pattern is built from the parsed numbers, so "2026-3" sums
    // March instead of matching no stored date.
    const auto [year, month] = TRY(parse_summary_month(params.month));
    return records::to_value(TRY(app_lib::commands::invoice_commands::monthly_amount_summary_core(
        context.pool, context.company_id, year, month)));
}

ToolResult status(ToolContext& context, const NoParams&) {
    // Checked before a connection is taken; a failure here ends the call with no status at all.
    TRY(app_lib::companies::require_active_company(context.pool, context.company_id));
    auto connection = TRY(context.pool->acquire());
    StatusOutput out;
    out.environment = context.environment;
    // Derived from the context's folder and environment, not asked of the open connection.
    out.db_path = (context.data_dir / app_lib::startup::database_file_name(context.environment)).string();
    // A row that does not read is told beside the rest; the database failing is the status failing.
    if (auto company = app_lib::companies::select_active_company(*connection, context.company_id); company)
        out.company = std::move(*company);
    else if (company.error().kind == app_lib::ErrorKind::Database)
        return fail(std::move(company.error()));
    else
        out.company_error = company.error().text();
    // Counted even when the company row could not be read; unlike that row, a failed count of any
    // kind fails the whole status.
    out.invoice_count = TRY(app_lib::invoices::store::count_invoices(*connection, context.company_id));
    return records::to_value(out);
}

// Takes the client as an argument, so the lookup does not depend on a ToolContext.
ToolResult fetch_nbp_rate_with(app_lib::nbp::NbpRateClient& client, const FetchNbpRateParams& params) {
    const auto rate = TRY(app_lib::nbp::fetch_nbp_rate(client, params.currency_code, params.date));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["rate"] = rate.rate;
    // The date that came back with the rate, which can differ from the requested one.
    out["date"] = rate.date;
    // A rate without a table number still gets the key, with null, so the object has the same
    // three keys for every result.
    out["table_no"] = rate.table_no ? nlohmann::ordered_json(*rate.table_no) : nlohmann::ordered_json(nullptr);
    return out;
}

// The context's client must not be null; ToolContext fills it by default, and a caller that
// replaces it has to keep it set.
ToolResult fetch_nbp_rate(ToolContext& context, const FetchNbpRateParams& params) {
    return fetch_nbp_rate_with(*context.nbp_client, params);
}

} // namespace tolvka_cli::cli::registry::reports
