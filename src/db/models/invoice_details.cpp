/*
 * Turns invoice records into JSON by two routes. Attachments and the full invoice are given as
 * static field tables for the records library, while a list row is first flattened by
 * `list_fields` into tagged key/value entries, which `to_compact` then writes out as text.
 * `invoice_list_value` joins those row texts into one array and parses the result, so a row has a
 * single writer. The entries hold views into the row, so the row must outlive them.
 */
#include "db/models/invoice_details.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;

// The pointer only selects the overload by its type and is never read, so a null pointer of the
// right type will do.
const records::RecordDesc& describe(const InvoiceAttachment*) {
    using R = InvoiceAttachment;
    // Built on the first call and kept for the life of the program, which is why a reference to it
    // can be returned.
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

const records::RecordDesc& describe(const InvoiceWithDetails*) {
    using R = InvoiceWithDetails;
    // A member of the struct reaches the reply only through an entry here, and `order` has none.
    // `paid` is taken as it was loaded, whereas `list_fields` works it out from the two flags.
    static const records::RecordDesc desc("InvoiceWithDetails",
                                          {
                                              field<&R::invoice>("invoice"),
                                              field<&R::paid>("paid"),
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

using Kind = ListField::Kind;

// The base of the other builders: `kind` stays `Kind::Null` until one of them sets it together
// with the matching value member.
ListField null(std::string_view key) {
    ListField out;
    out.key = key;
    return out;
}
// Stores a view, not a copy, so `value` must refer to text that outlives the entry.
ListField text(std::string_view key, std::string_view value, Kind kind = Kind::Text) {
    ListField out = null(key);
    out.kind = kind;
    out.text = value;
    return out;
}
// Only an absent value becomes null; an empty string stays a text. Pass the row's own optional: a
// plain `std::string` would convert to a temporary, and the view would dangle.
ListField maybe_text(std::string_view key, const std::optional<std::string>& value) {
    return value ? text(key, *value) : null(key);
}
// Tests for presence, not for zero: a stored 0 is written as a number, and only an absent value as
// null.
ListField number(std::string_view key, std::optional<double> value) {
    ListField out = null(key);
    if (!value) return out;
    out.kind = Kind::Number;
    out.number = *value;
    return out;
}
// A plain `std::int64_t` such as `id` converts to a filled optional, so it never comes out as
// null.
ListField integer(std::string_view key, std::optional<std::int64_t> value) {
    ListField out = null(key);
    if (!value) return out;
    out.kind = Kind::Integer;
    out.integer = *value;
    return out;
}
ListField boolean(std::string_view key, bool value) {
    ListField out = null(key);
    out.kind = Kind::Boolean;
    out.boolean = value;
    return out;
}
template <class E> ListField lenient(std::string_view key, const LenientEnum<E>& value) {
    // Checked first, so that `known()` is read only when there is a known value.
    if (!value.is_known()) return text(key, value.unreadable(), Kind::Unreadable);
    // Chosen at compile time: where the known value is itself an optional, as with
    // `proforma_status`, an empty one becomes null. Other enumerations go straight to `to_text`.
    if constexpr (requires { value.known().has_value(); })
        return value.known() ? text(key, to_text(*value.known())) : null(key);
    else
        return text(key, to_text(value.known()));
}

} // namespace

// The order here is the key order of the JSON. The array size is fixed at `list_field_count`: an
// entry too many does not compile, but one too few does, leaving a last entry with an empty key
// and a null value. Change the two together.
std::array<ListField, list_field_count> list_fields(const InvoiceListItem& item) {
    return {
        integer("id", item.id),
        lenient("direction", item.direction),
        lenient("invoice_type", item.invoice_type),
        text("invoice_number", item.invoice_number),
        text("issue_date", item.issue_date),
        text("month_assignment_date", item.month_assignment_date),
        maybe_text("due_date", item.due_date),
        maybe_text("contractor_name", item.contractor_name),
        text("currency_code", item.currency_code),
        number("net_total", item.net_total),
        number("gross_total", item.gross_total),
        number("amount_due", item.amount_due),
        lenient("ksef_status", item.ksef_status),
        maybe_text("ksef_number", item.ksef_number),
        maybe_text("ksef_send_error", item.ksef_send_error),
        boolean("is_paid", item.is_paid),
        boolean("internal_is_paid", item.internal_is_paid),
        boolean("paid", paid_by_document_or_user(item.is_paid, item.internal_is_paid)),
        boolean("is_read", item.is_read),
        number("nbp_rate", item.nbp_rate),
        maybe_text("nbp_rate_date", item.nbp_rate_date),
        boolean("has_attachment", item.has_attachment),
        maybe_text("qr_code_url", item.qr_code_url),
        lenient("document_kind", item.document_kind),
        lenient("proforma_status", item.proforma_status),
        integer("realized_as_invoice_id", item.realized_as_invoice_id),
        integer("company_id", item.company_id),
        boolean("has_whitelist_alert", item.has_whitelist_alert),
        boolean("has_number_clash", item.has_number_clash),
        maybe_text("whitelist_state", item.whitelist_state),
    };
}

std::string to_compact(const InvoiceListItem& item) {
    std::string out = "{";
    for (const ListField& field : list_fields(item)) {
        // `out` holds just the opening brace before the first field, so its size is 1 and no comma
        // is written; from the second field on it is longer.
        if (out.size() > 1) out += ',';
        records::append_json_string(out, field.key);
        out += ':';
        switch (field.kind) {
        case Kind::Null: out += "null"; break;
        case Kind::Integer: out += std::to_string(field.integer); break;
        case Kind::Number: out += records::to_compact(std::optional<double>(field.number)); break;
        case Kind::Text: records::append_json_string(out, field.text); break;
        case Kind::Boolean: out += field.boolean ? "true" : "false"; break;
        // Wrapped in an object so that a bad stored value can't be taken for a valid one: a
        // direction stored as "abc" gives `"direction":{"unreadable":"abc"}`.
        case Kind::Unreadable:
            out += "{\"unreadable\":";
            records::append_json_string(out, field.text);
            out += '}';
            break;
        }
    }
    out += '}';
    return out;
}

// An empty list gives `[]`. The ordered JSON type keeps the keys as `to_compact` wrote them, where
// the default type would sort them. `parse` throws on malformed text, so one badly written row
// would fail the whole list.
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
