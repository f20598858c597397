// Parameter records of the report tools.
#pragma once

#include <cstdint>
#include <string>

#include "cli/registry/params.hpp"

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

} // namespace tolvka_cli::cli::registry::reports
