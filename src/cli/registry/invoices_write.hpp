// Parameter records of the invoice writing tools: copy, KSeF token,
// finalising, paid state and payment files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/registry/params.hpp"

namespace tolvka_cli::cli::registry::invoices_write {

struct CopyInvoiceParams {
    InvoiceRef id;
    std::optional<std::string> issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> due_date;
    friend bool operator==(const CopyInvoiceParams&, const CopyInvoiceParams&) = default;
};
const records::RecordDesc& describe(const CopyInvoiceParams*);

struct KsefAuthorizeParams {
    std::string token;
    std::optional<std::string> token_file; // command line only: the file the token is read from
    friend bool operator==(const KsefAuthorizeParams&, const KsefAuthorizeParams&) = default;
};
const records::RecordDesc& describe(const KsefAuthorizeParams*);

struct FinalizeInvoiceParams {
    InvoiceRef id;
    std::optional<std::string> confirmation_token; // MCP only
    bool send_now = false;                         // MCP only
    friend bool operator==(const FinalizeInvoiceParams&, const FinalizeInvoiceParams&) = default;
};
const records::RecordDesc& describe(const FinalizeInvoiceParams*);

struct UnfinalizeInvoiceParams {
    InvoiceRef id;
    friend bool operator==(const UnfinalizeInvoiceParams&, const UnfinalizeInvoiceParams&) = default;
};
const records::RecordDesc& describe(const UnfinalizeInvoiceParams*);

// The MCP entry of mark_invoice_paid.
struct MarkInvoicePaidParams {
    std::int64_t id = 0;
    bool is_paid = false;
    friend bool operator==(const MarkInvoicePaidParams&, const MarkInvoicePaidParams&) = default;
};
const records::RecordDesc& describe(const MarkInvoicePaidParams*);

// The command-line entries of the paid and unpaid marking.
struct MarkByNumberParams {
    InvoiceRef id;
    friend bool operator==(const MarkByNumberParams&, const MarkByNumberParams&) = default;
};
const records::RecordDesc& describe(const MarkByNumberParams*);

struct GeneratePaymentFileParams {
    std::vector<std::int64_t> invoice_ids;
    std::string format = "elixir";
    std::optional<std::string> output_dir;
    std::optional<std::string> confirmation_token; // MCP only
    friend bool operator==(const GeneratePaymentFileParams&, const GeneratePaymentFileParams&) = default;
};
const records::RecordDesc& describe(const GeneratePaymentFileParams*);

} // namespace tolvka_cli::cli::registry::invoices_write

namespace tolvka_cli::cli::registry {
struct ToolContext;
}

namespace tolvka_cli::cli::registry::invoices_write {

// The bodies; a JSON value or the failure text.
Result<nlohmann::ordered_json> unfinalize_invoice(ToolContext& context, const UnfinalizeInvoiceParams& params);
Result<nlohmann::ordered_json> mark_invoice_paid_mcp(ToolContext& context, const MarkInvoicePaidParams& params);
Result<nlohmann::ordered_json> mark_invoice_paid_cli(ToolContext& context, const MarkByNumberParams& params);
Result<nlohmann::ordered_json> mark_unpaid(ToolContext& context, const MarkByNumberParams& params);
Result<nlohmann::ordered_json> copy_invoice(ToolContext& context, const CopyInvoiceParams& params);
// On the command line the token "-" (the default when none is given) is read
// from standard input, without echo on a terminal. The token is never
// printed, logged or returned.
Result<nlohmann::ordered_json> ksef_authorize(ToolContext& context, const KsefAuthorizeParams& params);

// The token typed on a terminal (no echo) or the whole of a piped input.
Result<std::string> read_token_from_stdin();

} // namespace tolvka_cli::cli::registry::invoices_write
