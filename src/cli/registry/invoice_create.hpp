// Parameter records of the two entries of create_invoice: the MCP form,
// which carries the invoice as a JSON value, and the command-line form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/registry/params.hpp"

namespace tolvka_cli::cli::registry::invoice_create {

struct CreateInvoiceParams {
    records::AnyValue invoice; // the invoice object, or its JSON text; the tool reads it
    bool allow_duplicate = false;
    friend bool operator==(const CreateInvoiceParams&, const CreateInvoiceParams&) = default;
};
const records::RecordDesc& describe(const CreateInvoiceParams*);

struct CreateInvoiceCliParams {
    std::optional<std::string> from_json;
    std::optional<std::int64_t> from_template;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> issue_date;
    bool draft = false;
    bool finalize = false;
    bool allow_duplicate = false;
    friend bool operator==(const CreateInvoiceCliParams&, const CreateInvoiceCliParams&) = default;
};
const records::RecordDesc& describe(const CreateInvoiceCliParams*);

// What the invoice document holds: the MCP `invoice` argument, and the file of `--from-json`.
extern const std::string_view invoice_document_help;

} // namespace tolvka_cli::cli::registry::invoice_create

namespace app_lib::db::models {
struct CreateInvoicePayload;
struct Invoice;
} // namespace app_lib::db::models

namespace app_lib::invoices {
struct CreatedInvoice;
}

namespace tolvka_cli::cli::registry {
struct ToolContext;
}

namespace tolvka_cli::cli::registry::invoice_create {

// The bodies of the two entries.
Result<nlohmann::ordered_json> create_invoice_cli(ToolContext& context, const CreateInvoiceCliParams& params);
Result<nlohmann::ordered_json> create_invoice_mcp(ToolContext& context, const CreateInvoiceParams& params);

// The payload of a stored template of the active company, dated `issue_date`
// (or today) with the due and payment dates worked out from it.
Result<app_lib::db::models::CreateInvoicePayload> build_template_payload(const ToolContext& context,
                                                                         std::int64_t template_id,
                                                                         const std::optional<std::string>& issue_date,
                                                                         std::optional<std::int64_t> contractor_id,
                                                                         bool draft, bool allow_duplicate);

// The console's road for a complete payload: a draft handed to the desktop
// program, or the invoice saved (and finalised on request).
Result<nlohmann::ordered_json> run_create_invoice_tool(app_lib::db::models::CreateInvoicePayload payload,
                                                       ToolContext& context, bool draft, bool finalize);

// The standard-error warning for a document saved without its NBP rate.
void warn_nbp_rate_not_stored(const app_lib::db::models::Invoice& invoice, std::string_view error);

// The MCP argument holding a document: a JSON text is parsed (after the
// notice "MCP {tool}: {param} param received as JSON string, re-parsing" on
// standard error), any other value taken as it is; then a
// `contractor_tax_id_type` of "eu_vat" in any letter case becomes "VAT_EU".
// `noun` names the document in "Niepoprawne dane {noun}: …".
Result<nlohmann::json> read_mcp_document(const records::AnyValue& argument, std::string_view tool,
                                         std::string_view param, std::string_view noun);

// The document's line items resolved against the company's products, then
// the whole value read as a creation payload ("Niepoprawne dane {noun}: …").
Result<app_lib::db::models::CreateInvoicePayload> read_payload(nlohmann::json value, const ToolContext& context,
                                                               std::string_view noun);

// A duplicate-number refusal with the face's hint; any other text unchanged.
app_lib::Error with_duplicate_hint(app_lib::Error error, bool from_mcp);

// Whether a reply carries the per-line snaps of the creation (`line_snap_info`).
enum class LineSnaps { Left, Reported };

// The reply of a tool that stored a document: the invoice, or an object of
// the invoice with `line_snap_info` (when reported and some line has one)
// and `nbp_rate_error` (when the NBP rate was not stored; on the command line
// the warning also goes to standard error).
nlohmann::ordered_json tool_result_json(const ToolContext& context, const app_lib::invoices::CreatedInvoice& created,
                                        LineSnaps snaps = LineSnaps::Left);

} // namespace tolvka_cli::cli::registry::invoice_create
