/*
 * Computes the dashboard counters and the monthly amounts per currency for the active company.
 * Both requests first build the same month filter and then run one store query whose rows are
 * turned into the reply. The handlers find the company and the month, and the core functions take
 * these as arguments and can run without the application state. A damaged counter is shown as 0,
 * while a damaged amount fails the whole summary.
 */
#include "commands/invoices/stats.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/config.hpp"
#include "invoices/list.hpp"
#include "invoices/store.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::commands::invoice_commands {

namespace {

// What both statistics read before their query.
Result<invoices::store::MonthFilter> month_scope(const db::Pool& pool, std::int64_t company_id, std::int32_t year,
                                                 std::uint32_t month) {
    // The setting decides which invoice date places an invoice in a month. Reading it here for
    // both statistics keeps them in agreement on what belongs to the month.
    const auto mode = TRY(companies::config::read_invoice_month_date_mode(pool));
    return invoices::store::MonthFilter{companies::config::invoice_month_date_expression(mode, ""),
                                        month_pattern(year, month), invoices::read_podmiot3_filter(pool, company_id)};
}

// A value that cannot be read becomes 0 with a warning, so one bad column does not take the other
// counters off the dashboard.
std::int64_t count_column(const db::Row& row, std::string_view column) {
    auto value = row.get<std::int64_t>(column);
    if (value) return *value;
    log::warn(stats_log_target, "Unexpected dashboard stat deserialization for {}: {}", column, value.error().text());
    return 0;
}

// One result row for a direction and currency. The PLN gross stays optional here, because a row
// without it must add nothing to the PLN total.
struct SummaryRow {
    std::string direction;
    CurrencyBreakdown breakdown;
    std::optional<double> gross_pln;
};

Result<SummaryRow> read_summary_row(const db::Row& row) {
    SummaryRow out;
    out.direction = TRY(row.get<std::string>("direction"));
    auto& b = out.breakdown;
    b.currency_code = TRY(row.get<std::string>("currency_code"));
    // Amounts are rounded to two places as they are read, so the totals in
    // monthly_amount_summary_core add up the same figures that the breakdown shows.
    b.net_total = util::round2(TRY(row.get<double>("net_total")));
    b.vat_total = util::round2(TRY(row.get<double>("vat_total")));
    b.gross_total = util::round2(TRY(row.get<double>("gross_total")));
    // SQLite's ROUND would round the binary value; the sum in PLN rounds as money does.
    out.gross_pln = TRY(row.get<std::optional<double>>("gross_pln"));
    // The rounded value goes both to the breakdown and to the copy used for the total. Without a
    // PLN value neither is set.
    if (out.gross_pln) out.gross_pln = b.gross_pln = util::round2(*out.gross_pln);
    b.missing_rate_count = TRY(row.get<std::int64_t>("missing_rate_count"));
    return out;
}

// Both ends are allowed: years 1900 and 2100 and months 1 and 12 pass, while 2101, 0 and 13 are
// refused. Only the command handler calls this, so other callers of the core function must pass a
// valid month themselves.
Result<void> check_summary_month(std::int32_t year, std::uint32_t month) {
    if (year < 1900 || year > 2100) return fail(fmt::format("Nieprawidłowy rok: {}", year));
    if (month < 1 || month > 12) return fail(fmt::format("Nieprawidłowy miesiąc: {}", month));
    return {};
}

Result<DashboardStats> get_dashboard_stats(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // The current month follows the local calendar, so around midnight at a month's end it can
    // differ from the month in UTC.
    const auto today = util::today_local();
    auto guard = app_state::read_db_pool(*context.state);
    return dashboard_stats_core(*guard, company_id, static_cast<int>(today.year()),
                                static_cast<unsigned>(today.month()));
}

Result<MonthlyAmountSummary> get_monthly_amount_summary(const CommandContext& context, std::int32_t year,
                                                        std::uint32_t month) {
    TRY(check_summary_month(year, month));
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    return monthly_amount_summary_core(*guard, company_id, year, month);
}

} // namespace

// March 2025 gives "2025-03-%", where the % stands for the day and whatever follows it. The month
// is padded to two digits because dates written as 2025-03-14 would not match "2025-3-%".
std::string month_pattern(std::int32_t year, std::uint32_t month) { return fmt::format("{}-{:02}-%", year, month); }

Result<DashboardStats> dashboard_stats_core(const db::Pool& pool, std::int64_t company_id, std::int32_t year,
                                            std::uint32_t month) {
    // The filter is read before the lambda takes a connection, so this call holds none while
    // month_scope uses the pool. An error from this step is returned without the dashboard context
    // added below.
    const auto scope = TRY(month_scope(pool, company_id, year, month));
    auto stats = [&]() -> Result<DashboardStats> {
        auto connection = TRY(pool->acquire());
        DashboardStats read;
        TRY(invoices::store::visit_dashboard_counts(
            *connection, company_id, scope, [&](const db::Row& row) -> Result<void> {
                // The callback replaces the whole result with each row it gets; the four values
                // follow the field order of DashboardStats.
                read = DashboardStats{count_column(row, "issued_this_month"), count_column(row, "received_this_month"),
                                      count_column(row, "drafts"), count_column(row, "ready_to_send")};
                return {};
            }));
        return read;
    }();
    if (!stats) return fail(util::logged_error(stats.error().context("Nie udało się pobrać statystyk pulpitu")));
    return stats;
}

Result<MonthlyAmountSummary> monthly_amount_summary_core(const db::Pool& pool, std::int64_t company_id,
                                                         std::int32_t year, std::uint32_t month) {
    // As with the dashboard, the filter is complete before a connection is taken. The rows are
    // then collected in full, and the connection goes back when the lambda ends, before the adding
    // up starts.
    const auto scope = TRY(month_scope(pool, company_id, year, month));
    auto rows = [&]() -> Result<std::vector<SummaryRow>> {
        auto connection = TRY(pool->acquire());
        std::vector<SummaryRow> read;
        TRY(invoices::store::visit_monthly_amounts(*connection, company_id, scope,
                                                   [&](const db::Row& row) -> Result<void> {
                                                       read.push_back(TRY(read_summary_row(row)));
                                                       return {};
                                                   }));
        return read;
    }();
    if (!rows) return fail(util::logged_error(rows.error().context("Nie udało się pobrać podsumowania kwotowego")));

    MonthlyAmountSummary summary;
    double issued_pln = 0;
    double received_pln = 0;
    for (auto& row : *rows) {
        // A direction other than issued or received is logged and skipped before it touches any
        // total. For the rest, the PLN value and the missing-rate count are added first and the
        // breakdown is moved into its list last, because a moved-from breakdown must not be read
        // again.
        const bool issued = row.direction == "issued";
        if (!issued && row.direction != "received") {
            log::warn(stats_log_target, "Unexpected direction in monthly summary: {}", row.direction);
            continue;
        }
        (issued ? issued_pln : received_pln) += row.gross_pln.value_or(0);
        (issued ? summary.issued_missing_rate_count : summary.received_missing_rate_count) +=
            row.breakdown.missing_rate_count;
        (issued ? summary.issued_by_currency : summary.received_by_currency).push_back(std::move(row.breakdown));
    }
    // Adding already rounded doubles can still leave a binary remainder, as 0.1 + 0.2 gives
    // 0.30000000000000004, so each total is rounded once more.
    summary.issued_gross_pln = util::round2(issued_pln);
    summary.received_gross_pln = util::round2(received_pln);
    return summary;
}

// The names "year" and "month" are matched by position to the handler's arguments after the
// context, so their order must stay the same as in get_monthly_amount_summary.
std::vector<CommandRow> stats_command_rows() {
    return {
        command("get_dashboard_stats", RunMode::Task, ErrorForm::Text, &get_dashboard_stats),
        command("get_monthly_amount_summary", RunMode::Task, ErrorForm::Text, &get_monthly_amount_summary,
                param<std::int32_t>("year"), param<std::uint32_t>("month")),
    };
}

} // namespace app_lib::commands::invoice_commands
