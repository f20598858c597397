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

} // namespace tolvka_cli::cli::registry::invoice_create
