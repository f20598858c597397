#include "db/models/invoice_details.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;

const records::RecordDesc& describe(const InvoiceAttachment*) {
    using R = InvoiceAttachment;
    static const records::RecordDesc desc("InvoiceAttachment", {
                                                                   field<&R::id>("id"),
                                                                   field<&R::invoice_id>("invoice_id"),
                                                                   field<&R::attachment_type>("attachment_type"),
                                                                   field<&R::filename>("filename"),
                                                                   field<&R::original_name>("original_name"),
                                                                   field<&R::mime_type>("mime_type", optional),
                                                                   field<&R::created_at>("created_at"),
                                                               });
    return desc;
}

const records::RecordDesc& describe(const InvoiceContractor*) {
    using R = InvoiceContractor;
    static const records::RecordDesc desc("Contractor", {
                                                            field<&R::id>("id"),
                                                            field<&R::name>("name"),
                                                            field<&R::short_name>("short_name", optional),
                                                            field<&R::nip>("nip", optional),
                                                            field<&R::tax_id_type>("tax_id_type"),
                                                            field<&R::tax_id_value>("tax_id_value", optional),
                                                            field<&R::regon>("regon", optional),
                                                            field<&R::street>("street", optional),
                                                            field<&R::building_number>("building_number", optional),
                                                            field<&R::apartment_number>("apartment_number", optional),
                                                            field<&R::postal_code>("postal_code", optional),
                                                            field<&R::city>("city", optional),
                                                            field<&R::country_code>("country_code"),
                                                            field<&R::address_line1>("address_line1", optional),
                                                            field<&R::address_line2>("address_line2", optional),
                                                            field<&R::email>("email", optional),
                                                            field<&R::phone>("phone", optional),
                                                            field<&R::notes>("notes", optional),
                                                            field<&R::is_active>("is_active"),
                                                            field<&R::company_id>("company_id", optional),
                                                            field<&R::is_jst>("is_jst"),
                                                            field<&R::is_gv>("is_gv"),
                                                            field<&R::email_language>("email_language"),
                                                            field<&R::created_at>("created_at"),
                                                            field<&R::updated_at>("updated_at"),
                                                        });
    return desc;
}

const records::RecordDesc& describe(const InvoiceWithDetails*) {
    using R = InvoiceWithDetails;
    static const records::RecordDesc desc("InvoiceWithDetails",
                                          {
                                              field<&R::invoice>("invoice"),
                                              field<&R::line_items>("line_items"),
                                              field<&R::vat_summary>("vat_summary"),
                                              field<&R::contractor>("contractor", optional),
                                              field<&R::contractor_snapshot>("contractor_snapshot", optional),
                                              field<&R::bank_accounts>("bank_accounts"),
                                              field<&R::payment_adjustments>("payment_adjustments"),
                                              field<&R::xml_content>("xml_content", optional),
                                              field<&R::attachments>("attachments"),
                                              field<&R::advance_links>("advance_links"),
                                              field<&R::settlement_links>("settlement_links"),
                                              field<&R::correction_links>("correction_links"),
                                              field<&R::additional_subjects>("additional_subjects"),
                                          });
    return desc;
}

namespace {

void key(std::string& out, std::string_view name) {
    if (out.back() != '{') out += ',';
    records::append_json_string(out, name);
    out += ':';
}
void text(std::string& out, std::string_view name, const std::string& value) {
    key(out, name);
    records::append_json_string(out, value);
}
void text(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    key(out, name);
    if (value)
        records::append_json_string(out, *value);
    else
        out += "null";
}
void number(std::string& out, std::string_view name, std::optional<double> value) {
    key(out, name);
    out += records::to_compact(value);
}
void integer(std::string& out, std::string_view name, std::optional<std::int64_t> value) {
    key(out, name);
    out += value ? std::to_string(*value) : "null";
}
void boolean(std::string& out, std::string_view name, bool value) {
    key(out, name);
    out += value ? "true" : "false";
}
template <class E> void lenient(std::string& out, std::string_view name, const LenientEnum<E>& value) {
    key(out, name);
    out += serialize_lenient_enum(value);
}

} // namespace

std::string to_compact(const InvoiceListItem& item) {
    std::string out = "{";
    integer(out, "id", item.id);
    lenient(out, "direction", item.direction);
    lenient(out, "invoice_type", item.invoice_type);
    text(out, "invoice_number", item.invoice_number);
    text(out, "issue_date", item.issue_date);
    text(out, "month_assignment_date", item.month_assignment_date);
    text(out, "due_date", item.due_date);
    text(out, "contractor_name", item.contractor_name);
    text(out, "currency_code", item.currency_code);
    number(out, "net_total", item.net_total);
    number(out, "gross_total", item.gross_total);
    lenient(out, "ksef_status", item.ksef_status);
    text(out, "ksef_number", item.ksef_number);
    text(out, "ksef_send_error", item.ksef_send_error);
    boolean(out, "is_paid", item.is_paid);
    boolean(out, "internal_is_paid", item.internal_is_paid);
    boolean(out, "is_read", item.is_read);
    number(out, "nbp_rate", item.nbp_rate);
    text(out, "nbp_rate_date", item.nbp_rate_date);
    boolean(out, "has_attachment", item.has_attachment);
    text(out, "qr_code_url", item.qr_code_url);
    lenient(out, "document_kind", item.document_kind);
    lenient(out, "proforma_status", item.proforma_status);
    integer(out, "realized_as_invoice_id", item.realized_as_invoice_id);
    integer(out, "company_id", item.company_id);
    boolean(out, "has_whitelist_alert", item.has_whitelist_alert);
    boolean(out, "has_number_clash", item.has_number_clash);
    out += '}';
    return out;
}

nlohmann::ordered_json invoice_list_value(const std::vector<InvoiceListItem>& items) {
    std::string text = "[";
    for (const auto& item : items) {
        if (text.size() > 1) text += ',';
        text += to_compact(item);
    }
    text += ']';
    return nlohmann::ordered_json::parse(text);
}

} // namespace app_lib::db::models
