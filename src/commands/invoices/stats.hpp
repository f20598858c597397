// The dashboard figures of the active company: how many invoices of the
// current month were issued (drafts apart, as the list's status filter
// holds them apart), received, left as issued drafts or wait for sending,
// and the month's amounts per direction and currency with PLN totals.
//
// Both read only. An invoice belongs to a month by the company's month-date
// rule (issue or sale date), and with a Podmiot3 filter only the invoices of
// that internal unit count. Pro-formas never count; the amount summary takes
// only invoices accepted by or synchronised from KSeF and received invoices
// kept locally.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/result_records.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "util/result.hpp"

namespace app_lib::commands::invoice_commands {

inline constexpr std::string_view stats_log_target = "app_lib::commands::invoices::stats";

// "2025-03-%" for March 2025, compared with LIKE against that expression.
std::string month_pattern(std::int32_t year, std::uint32_t month);

Result<DashboardStats> dashboard_stats_core(const db::Pool& pool, std::int64_t company_id, std::int32_t year,
                                            std::uint32_t month);
Result<MonthlyAmountSummary> monthly_amount_summary_core(const db::Pool& pool, std::int64_t company_id,
                                                         std::int32_t year, std::uint32_t month);

// get_dashboard_stats, get_monthly_amount_summary
std::vector<CommandRow> stats_command_rows();

} // namespace app_lib::commands::invoice_commands
