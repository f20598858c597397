// The report tools and the console's status: read-only answers about the
// company of the call (templates, month figures and totals, the NBP mid rate
// of a day). They change nothing and keep nothing between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cli/registry/params.hpp"
#include "cli/registry/registry.hpp"
#include "nbp/client.hpp"

namespace tolvka_cli::cli::registry::reports {

// The MCP entry of monthly_summary; the tool judges the month's range.
struct MonthlySummaryParams {
    std::int32_t year = 0;
    std::uint32_t month = 0;
    friend bool operator==(const MonthlySummaryParams&, const MonthlySummaryParams&) = default;
};
const records::RecordDesc& describe(const MonthlySummaryParams*);

// The command-line entry: the month as YYYY-MM.
struct MonthlySummaryCliParams {
    std::string month;
    friend bool operator==(const MonthlySummaryCliParams&, const MonthlySummaryCliParams&) = default;
};
const records::RecordDesc& describe(const MonthlySummaryCliParams*);

struct FetchNbpRateParams {
    std::string currency_code;
    std::string date;
    friend bool operator==(const FetchNbpRateParams&, const FetchNbpRateParams&) = default;
};
const records::RecordDesc& describe(const FetchNbpRateParams*);

// The long MCP descriptions of `list_templates` and `fetch_nbp_rate`.
extern const std::string_view list_templates_long;
extern const std::string_view fetch_nbp_rate_long;

ToolResult list_templates(ToolContext& context, const NoParams& params);
ToolResult dashboard_stats(ToolContext& context, const NoParams& params);
ToolResult monthly_summary(ToolContext& context, const MonthlySummaryParams& params);
ToolResult monthly_summary_cli(ToolContext& context, const MonthlySummaryCliParams& params);
ToolResult status(ToolContext& context, const NoParams& params);

// The body of `fetch_nbp_rate` on the given client.
ToolResult fetch_nbp_rate_with(app_lib::nbp::NbpRateClient& client, const FetchNbpRateParams& params);
// On the process's one client (address from the settings, read on first use),
// whose rate cache every call of the process shares.
ToolResult fetch_nbp_rate(ToolContext& context, const FetchNbpRateParams& params);

// "YYYY-MM" (a one-digit month accepted) as year and month, or the refusal.
Result<std::pair<std::int32_t, std::uint32_t>> parse_summary_month(std::string_view text);

} // namespace tolvka_cli::cli::registry::reports
