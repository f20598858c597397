// The recurring-invoice tools: parameter records and bodies over the
// application's schedule commands (read, pause, resume, delete, generate,
// create from an invoice), run for the call's company and database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/registry/params.hpp"
#include "cli/registry/registry.hpp"

namespace tolvka_cli::cli::registry::recurring {

// get, pause, resume, delete and generate: one schedule.
struct RecurringIdParams {
    std::int64_t id = 0;
    friend bool operator==(const RecurringIdParams&, const RecurringIdParams&) = default;
};
const records::RecordDesc& describe(const RecurringIdParams*);

// A schedule made from an invoice; the tool applies the defaults the
// descriptions name.
struct CreateRecurringFromInvoiceMcpParams {
    std::int64_t invoice_id = 0;
    std::string name;
    std::optional<std::string> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    std::optional<std::int32_t> day_of_week;
    std::optional<bool> prefer_business_day;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::optional<std::string> mode;
    std::optional<std::int32_t> payment_days;
    friend bool operator==(const CreateRecurringFromInvoiceMcpParams&,
                           const CreateRecurringFromInvoiceMcpParams&) = default;
};
const records::RecordDesc& describe(const CreateRecurringFromInvoiceMcpParams*);

ToolResult list_recurring(ToolContext& context, const NoParams& params);
ToolResult get_recurring(ToolContext& context, const RecurringIdParams& params);
ToolResult pause_recurring(ToolContext& context, const RecurringIdParams& params);
ToolResult resume_recurring(ToolContext& context, const RecurringIdParams& params);
ToolResult delete_recurring(ToolContext& context, const RecurringIdParams& params);
ToolResult generate_recurring(ToolContext& context, const RecurringIdParams& params);
ToolResult create_recurring_from_invoice(ToolContext& context, const CreateRecurringFromInvoiceMcpParams& params);

} // namespace tolvka_cli::cli::registry::recurring
