// The backup record of one invoice (`InvoiceExport`: the stored invoice with
// its child rows in one object), the attachment rows it carries, and the
// document kinds of the ZIP export.
//
// In a backup the 60 keys of the invoice stand side by side with the
// export's own eight keys and the advance invoice's order: the writers put
// the invoice's keys first; the readers take the export's own keys, check the required ones, and only then
// read the invoice from the entries that are left. Read "invoices.json" with
// `deserialize_invoice_export_list`, which keeps that order of checks and
// tells a fault in the door's words (the field by its path, list positions
// from 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::db::models {

// One row of `invoice_attachments`; the file travels beside the record.
struct AttachmentMetadata {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::int64_t company_id = 0; // the restore puts the restored company in its place
    std::string attachment_type; // "invoice" or "supporting"; the reader takes any text
    // `filename` and `original_name` come from outside archives and are kept
    // exactly as read: code that joins either to a folder must refuse path
    // separators and "..".
    std::string filename;
    std::string original_name;
    std::optional<std::string> mime_type;
    std::string created_at;
    friend bool operator==(const AttachmentMetadata&, const AttachmentMetadata&) = default;
};

struct InvoiceExport {
    Invoice invoice; // flattened: its keys stand among the export's own
    std::optional<ContractorSnapshot> contractor_snapshot;
    // The single-account form of older backups, stored only when
    // `bank_accounts` is empty.
    std::optional<BankAccountSnapshot> bank_account_snapshot;
    std::vector<BankAccountSnapshot> bank_accounts;
    std::vector<PaymentAdjustment> payment_adjustments;
    std::vector<InvoiceLineItem> line_items;
    std::vector<InvoiceVatSummary> vat_summary;
    std::vector<AttachmentMetadata> attachments;
    std::vector<AdditionalSubject> additional_subjects;
    // The order an advance invoice is paid on (an `InvoiceOrder`), kept as
    // the archive gives it: null or missing when there is none. A malformed
    // order must not make the whole list unreadable, so the restore reads it
    // on its own and reports it when it does not read.
    records::AnyValue order;
    friend bool operator==(const InvoiceExport&, const InvoiceExport&) = default;
};

// The kinds of document that `export_to_zip` puts into its archive.
enum class ExportFormat : std::uint8_t { Pdf, Xml, Attachments };

const records::RecordDesc& describe(const AttachmentMetadata*);
const records::RecordDesc& describe(const InvoiceExport*);
const records::EnumDesc& describe_enum(const ExportFormat*);

// One backup invoice object, and the text of "invoices.json" (an array of
// them); failures carry their line and column.
Result<InvoiceExport> deserialize_invoice_export(std::string_view text);
Result<std::vector<InvoiceExport>> deserialize_invoice_export_list(std::string_view text);

// The argument `formats` of `export_to_zip`, or
// "invalid args `formats` for command `export_to_zip`: {cause}".
Result<std::vector<ExportFormat>> export_formats_command_arg(const nlohmann::json& args);

} // namespace app_lib::db::models
