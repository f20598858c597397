// Parameter records of the invoice reading tools: listing, reading one
// invoice, opening it in the desktop program and exporting it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/registry/params.hpp"
#include "db/enums.hpp"

namespace tolvka_cli::cli::registry::invoices_read {

// Every filter optional; none given lists every invoice.
struct ListInvoicesParams {
    std::optional<std::string> direction;
    std::optional<std::string> month;
    std::optional<std::string> status;
    std::optional<records::Usize> limit;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> invoice_number;
    std::optional<std::string> contractor_search;
    std::optional<double> value_from;
    std::optional<double> value_to;
    // Command line only.
    std::optional<app_lib::db::InvoiceType> invoice_type;
    bool only_outside_ksef = false;
    friend bool operator==(const ListInvoicesParams&, const ListInvoicesParams&) = default;
};
const records::RecordDesc& describe(const ListInvoicesParams*);

struct GetInvoiceParams {
    InvoiceRef id;
    friend bool operator==(const GetInvoiceParams&, const GetInvoiceParams&) = default;
};
const records::RecordDesc& describe(const GetInvoiceParams*);

struct OpenInvoiceParams {
    std::int64_t id = 0;
    friend bool operator==(const OpenInvoiceParams&, const OpenInvoiceParams&) = default;
};
const records::RecordDesc& describe(const OpenInvoiceParams*);

struct ExportInvoiceParams {
    InvoiceRef id;
    std::vector<std::string> format{"pdf"};
    std::string language = "pl";
    std::optional<std::string> output_dir;
    friend bool operator==(const ExportInvoiceParams&, const ExportInvoiceParams&) = default;
};
const records::RecordDesc& describe(const ExportInvoiceParams*);

} // namespace tolvka_cli::cli::registry::invoices_read

namespace tolvka_cli::cli::registry {
struct ToolContext;
}

namespace tolvka_cli::cli::registry::invoices_read {

// The bodies: a JSON value or the failure text.
Result<nlohmann::ordered_json> list_invoices(ToolContext& context, const ListInvoicesParams& params);
// The console's body of `list_invoices`: the rows printed straight to `fd`.
Result<void> print_list_invoices(ToolContext& context, const ListInvoicesParams& params, int fd);
Result<nlohmann::ordered_json> get_invoice(ToolContext& context, const GetInvoiceParams& params);
// Leaves "pending_action.json" for the desktop program, then starts it.
Result<nlohmann::ordered_json> open_invoice(ToolContext& context, const OpenInvoiceParams& params);

} // namespace tolvka_cli::cli::registry::invoices_read

namespace tolvka_cli::cli::registry::invoices_read {

// Writes the invoice's PDF and/or stored XML into a folder, each file
// atomically; {"status": "exported", "files": […]}.
Result<nlohmann::ordered_json> export_invoice(ToolContext& context, const ExportInvoiceParams& params);

} // namespace tolvka_cli::cli::registry::invoices_read
