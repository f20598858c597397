/*
 * Describes the backup form of an invoice as field tables and reads backup text through them. The
 * table for `InvoiceExport` fixes the order in which keys are written; the two readers use a
 * rearranged copy of it, built once on first use, so that the invoice's own keys come last. The
 * list reader wraps that same copy, which keeps a single object and an array of them under the
 * same order of checks.
 */
#include "db/models/export.hpp"

#include <algorithm>

namespace app_lib::db::models {

using records::field;
using records::optional;
using records::with_default;

const records::RecordDesc& describe(const AttachmentMetadata*) {
    using R = AttachmentMetadata;
    static const records::RecordDesc desc("AttachmentMetadata", {
                                                                    field<&R::id>("id"),
                                                                    field<&R::invoice_id>("invoice_id"),
                                                                    field<&R::company_id>("company_id"),
                                                                    field<&R::attachment_type>("attachment_type"),
                                                                    field<&R::filename>("filename"),
                                                                    field<&R::original_name>("original_name"),
                                                                    field<&R::mime_type>("mime_type", optional),
                                                                    field<&R::created_at>("created_at"),
                                                                });
    return desc;
}

const records::RecordDesc& describe(const InvoiceExport*) {
    using R = InvoiceExport;
    // The flattened invoice must stay the first entry, since `reading_ops` moves whatever stands
    // first to the end. The unmarked lists are required keys: an invoice without attachments still
    // needs its `attachments` key.
    static const records::RecordDesc desc("InvoiceExport",
                                          {
                                              records::flatten<&R::invoice>(),
                                              field<&R::contractor_snapshot>("contractor_snapshot", optional),
                                              field<&R::bank_account_snapshot>("bank_account_snapshot", optional),
                                              field<&R::bank_accounts>("bank_accounts", with_default),
                                              field<&R::payment_adjustments>("payment_adjustments", with_default),
                                              field<&R::line_items>("line_items"),
                                              field<&R::vat_summary>("vat_summary"),
                                              field<&R::attachments>("attachments"),
                                              field<&R::additional_subjects>("additional_subjects"),
                                              field<&R::order>("order", with_default),
                                          });
    return desc;
}

const records::EnumDesc& describe_enum(const ExportFormat*) {
    // Only the position ties a text to its enumerator, so this order must follow `Pdf`, `Xml`,
    // `Attachments` in the header.
    static constexpr std::string_view texts[] = {"pdf", "xml", "attachments"};
    static const records::EnumDesc desc{"ExportFormat", texts};
    return desc;
}

namespace {

// The engine checks a record's fields, flattened ones included, in table
// order, and writes them in the same order. The invoice's keys are written
// first, but a backup record's own required keys are checked before the
// invoice is read, so reading goes through a copy of the table with the
// flattened invoice moved to the end.
const records::TypeOps& reading_ops() {
    static const records::RecordDesc desc = [] {
        // The null pointer only picks the overload; `describe` never reads through it.
        const records::RecordDesc& written = describe(static_cast<const InvoiceExport*>(nullptr));
        std::vector<records::FieldDesc> fields = written.fields;
        // Rotating by one turns invoice, contractor_snapshot, ..., order into contractor_snapshot,
        // ..., order, invoice. It works on a copy, so the table used for writing keeps its order.
        std::rotate(fields.begin(), fields.begin() + 1, fields.end());
        return records::RecordDesc(written.name, std::move(fields));
    }();
    static const records::TypeOps ops{.kind = records::Kind::Record,
                                      .record = []() -> const records::RecordDesc& { return desc; }};
    return ops;
}

const records::TypeOps& reading_list_ops() {
    static const records::TypeOps ops = [] {
        records::TypeOps list = *records::OpsOf<std::vector<InvoiceExport>>::get();
        // Only the element's operations are replaced, in a copy of the ordinary list operations.
        // The pointer stays valid because `reading_ops` returns a static object.
        list.inner = &reading_ops();
        return list;
    }();
    return ops;
}

} // namespace

Result<InvoiceExport> deserialize_invoice_export(std::string_view text) {
    InvoiceExport out;
    // The operations are passed explicitly; the ordinary ones for `InvoiceExport` would check the
    // invoice's keys first.
    TRY(records::detail::read_text(reading_ops(), &out, text));
    return out;
}

Result<std::vector<InvoiceExport>> deserialize_invoice_export_list(std::string_view text) {
    std::vector<InvoiceExport> out;
    TRY(records::detail::read_text_at_door(reading_list_ops(), &out, text, {}));
    return out;
}

Result<std::vector<ExportFormat>> export_formats_command_arg(const nlohmann::json& args) {
    return records::command_arg<std::vector<ExportFormat>>(args, "export_to_zip", "formats");
}

} // namespace app_lib::db::models
