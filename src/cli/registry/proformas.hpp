// The pro-forma tools: parameter records and bodies over the application's
// pro-forma operations, for the call's company. A pro-forma is named by id,
// or on the command line by id or number.
#pragma once

#include <optional>
#include <string>

#include "cli/registry/params.hpp"
#include "cli/registry/registry.hpp"

namespace tolvka_cli::cli::registry::proformas {

struct GetProformaParams {
    InvoiceRef id;
    friend bool operator==(const GetProformaParams&, const GetProformaParams&) = default;
};
const records::RecordDesc& describe(const GetProformaParams*);

struct CancelProformaParams {
    InvoiceRef id;
    friend bool operator==(const CancelProformaParams&, const CancelProformaParams&) = default;
};
const records::RecordDesc& describe(const CancelProformaParams*);

struct ListProformasParams {
    std::optional<std::string> status;
    std::optional<records::Usize> limit;
    friend bool operator==(const ListProformasParams&, const ListProformasParams&) = default;
};
const records::RecordDesc& describe(const ListProformasParams*);

struct CreateProformaParams {
    records::AnyValue proforma; // MCP only; the tool reads it as an invoice creation payload
    bool allow_duplicate = false;
    std::optional<std::string> from_json; // command line only
    friend bool operator==(const CreateProformaParams&, const CreateProformaParams&) = default;
};
const records::RecordDesc& describe(const CreateProformaParams*);

struct ConvertProformaParams {
    InvoiceRef id;
    std::string target_type;
    std::optional<std::string> payment_date;
    friend bool operator==(const ConvertProformaParams&, const ConvertProformaParams&) = default;
};
const records::RecordDesc& describe(const ConvertProformaParams*);

ToolResult list_proformas(ToolContext& context, const ListProformasParams& params);
// The console's body of `list_proformas`: the rows printed straight to `fd`.
Result<void> print_list_proformas(ToolContext& context, const ListProformasParams& params, int fd);
ToolResult get_proforma(ToolContext& context, const GetProformaParams& params);
ToolResult cancel_proforma(ToolContext& context, const CancelProformaParams& params);
ToolResult create_proforma(ToolContext& context, const CreateProformaParams& params);
ToolResult convert_proforma(ToolContext& context, const ConvertProformaParams& params);

} // namespace tolvka_cli::cli::registry::proformas
