/*
 * Turns rows of the invoice tables into records, choosing for each column what an unreadable value
 * does. The helpers strict, lenient, logged and silent carry these choices: strict returns an
 * error that ends the mapping through TRY, while the other three put in a default and go on. Core
 * values such as ids, amounts and document dates are strict, so a damaged total cannot pass as 0.
 * Descriptive or later columns mostly take a default, so one bad value there does not make the
 * invoice unreadable. load_invoice_full runs map_invoice_row and map_contractor_snapshot on the
 * same row.
 */
#include "invoices/mapping.hpp"

#include <fmt/format.h>

#include "db/enum_columns.hpp"
#include "db/validation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

// A strict column: the schema keeps bad values out, so a failure names the column.
template <class T> Result<T> strict(const db::Row& row, std::string_view table, std::string_view column) {
    // With an optional T a NULL is a readable value and comes back as an empty optional, so
    // strict<OptText> still accepts a missing text. The error is returned without a log line;
    // logging is left to the caller.
    auto value = row.get<T>(column);
    if (!value) return fail(value.error().context(fmt::format("Błąd odczytu kolumny {} tabeli {}", column, table)));
    return value;
}

template <class T>
T lenient(const db::Row& row, std::string_view column, std::string_view message_row = "invoice row") {
    // The default is T{}: false for a bool and an empty optional for the Opt types. After the
    // warning a caller cannot tell an unreadable optional column from a NULL one. message_row just
    // names the kind of row in the log.
    auto value = row.get<T>(column);
    if (value) return std::move(*value);
    log::warn(mappers_log_target, "Failed to read {} from {}: {}", column, message_row, value.error().text());
    return T{};
}

template <class T> T logged(const db::Row& row, std::string_view column, std::int64_t id) {
    // Works like lenient but logs at ERROR with the invoice id, so the id has to be mapped before
    // the first call.
    auto value = row.get<T>(column);
    if (value) return std::move(*value);
    log::error(mappers_log_target, "Failed to read {} for invoice id={}: {}", column, id, value.error().text());
    return T{};
}

template <class T> T silent(const db::Row& row, std::string_view column) {
    // Leaves no trace of a failure. It suits the snapshot, where a missing address part is
    // ordinary and a warning for every such column would flood the log.
    auto value = row.get<T>(column);
    return value ? std::move(*value) : T{};
}

using OptText = std::optional<std::string>;
using OptReal = std::optional<double>;
using OptInt = std::optional<std::int64_t>;

bool has_visible_character(std::string_view text) { return !util::is_blank(text); }

} // namespace

Result<db::models::Invoice> map_invoice_row(const db::Row& row) {
    constexpr std::string_view table = "invoices";
    db::models::Invoice inv;
    const auto rate = TRY(strict<OptReal>(row, table, "exchange_rate"));
    const auto rate_date = TRY(strict<OptText>(row, table, "exchange_rate_date"));
    // The rate info is set when both rate and date are present. A rate of 4.25 with a NULL date
    // leaves it unset and logs the warning below; a date without a rate is dropped with no
    // message. The table number is read just in the first case, so an unreadable one fails the
    // mapping there and goes unnoticed otherwise.
    if (rate && rate_date) {
        inv.exchange_rate_info =
            db::models::ExchangeRateInfo{*rate, *rate_date, TRY(strict<OptText>(row, table, "exchange_rate_table_no"))};
    } else if (rate) {
        log::warn(mappers_log_target, "Invoice has exchange_rate={} but exchange_rate_date is NULL",
                  records::format_number(*rate));
    }
    // Must come before the logged() reads further down, which put inv.id into their messages.
    inv.id = TRY(strict<std::int64_t>(row, table, "id"));
    inv.ksef_number = TRY(strict<OptText>(row, table, "ksef_number"));
    inv.ksef_reference_number = TRY(strict<OptText>(row, table, "ksef_reference_number"));
    // An enumeration has no neutral default, so a text the reader does not accept ends the
    // mapping.
    inv.direction = TRY(db::get_enum_column<db::Direction>(row, "direction"));
    inv.invoice_type = TRY(db::get_enum_column<db::InvoiceType>(row, "invoice_type"));
    inv.invoice_number = TRY(strict<std::string>(row, table, "invoice_number"));
    inv.issue_date = TRY(strict<std::string>(row, table, "issue_date"));
    inv.sale_date = TRY(strict<OptText>(row, table, "sale_date"));
    inv.period_start = lenient<OptText>(row, "period_start");
    inv.period_end = lenient<OptText>(row, "period_end");
    inv.due_date = TRY(strict<OptText>(row, table, "due_date"));
    inv.contractor_id = TRY(strict<OptInt>(row, table, "contractor_id"));
    inv.currency_code = TRY(strict<std::string>(row, table, "currency_code"));
    inv.net_total = TRY(strict<double>(row, table, "net_total"));
    inv.vat_total = TRY(strict<double>(row, table, "vat_total"));
    inv.gross_total = TRY(strict<double>(row, table, "gross_total"));
    // Spelled out instead of using strict because this column has an error text of its own. A NULL
    // is accepted and leaves amount_due empty.
    auto amount_due = row.get<OptReal>("amount_due");
    if (!amount_due) return fail(amount_due.error().context("Błąd odczytu amount_due faktury"));
    inv.amount_due = *amount_due;
    inv.payment_method = TRY(strict<OptText>(row, table, "payment_method"));
    inv.vat_exchange_rate = lenient<OptReal>(row, "vat_exchange_rate");
    inv.is_paid = TRY(strict<bool>(row, table, "is_paid"));
    inv.internal_is_paid = TRY(strict<bool>(row, table, "internal_is_paid"));
    inv.payment_date = lenient<OptText>(row, "payment_date");
    inv.payment_description = lenient<OptText>(row, "payment_description");
    inv.system_info = lenient<OptText>(row, "system_info");
    inv.client_number = lenient<OptText>(row, "client_number");
    inv.additional_descriptions = lenient<OptText>(row, "additional_descriptions");
    inv.order_number = lenient<OptText>(row, "order_number");
    inv.order_date = lenient<OptText>(row, "order_date");
    inv.is_split_payment = TRY(strict<bool>(row, table, "is_split_payment"));
    inv.is_cash_accounting = lenient<bool>(row, "is_cash_accounting");
    inv.is_self_billing = lenient<bool>(row, "is_self_billing");
    inv.is_reverse_charge = lenient<bool>(row, "is_reverse_charge");
    inv.margin_procedure_type = lenient<OptText>(row, "margin_procedure_type");
    // Read as an integer, so any value other than 0 counts as read: 1 and 2 both give true.
    inv.is_read = TRY(strict<std::int64_t>(row, table, "is_read")) != 0;
    inv.issue_place = lenient<OptText>(row, "issue_place");
    inv.xml_creation_timestamp = TRY(strict<OptText>(row, table, "xml_creation_timestamp"));
    inv.ksef_status = TRY(db::get_enum_column<db::KsefStatus>(row, "ksef_status"));
    inv.ksef_send_error = TRY(strict<OptText>(row, table, "ksef_send_error"));
    inv.xml_content = TRY(strict<OptText>(row, table, "xml_content"));
    inv.qr_code_url = TRY(strict<OptText>(row, table, "qr_code_url"));
    inv.verification_code = TRY(strict<OptText>(row, table, "verification_code"));
    inv.upo_timestamp = TRY(strict<OptText>(row, table, "upo_timestamp"));
    // The record carries a flag and not the document text. A NULL or blank text gives false, so an
    // empty string in the column does not look like a stored document. Unlike the strict columns,
    // a failed read is logged here as well as returned.
    auto upo_xml = row.get<OptText>("upo_xml");
    if (!upo_xml)
        return fail(util::logged_error(upo_xml.error().context("Nie udało się odczytać upo_xml z wiersza faktury")));
    inv.has_upo_xml = *upo_xml && has_visible_character(**upo_xml);
    inv.nbp_rate = lenient<OptReal>(row, "nbp_rate");
    inv.nbp_rate_date = lenient<OptText>(row, "nbp_rate_date");
    inv.nbp_rate_table_no = lenient<OptText>(row, "nbp_rate_table_no");
    inv.use_iban = TRY(strict<bool>(row, table, "use_iban"));
    inv.notes = TRY(strict<OptText>(row, table, "notes"));
    inv.correction_reason = lenient<OptText>(row, "correction_reason");
    inv.correction_type = lenient<OptText>(row, "correction_type");
    inv.correction_period = lenient<OptText>(row, "correction_period");
    // A failed read gives false. map_contractor_snapshot reads the same two flags with silent(),
    // so loading an invoice reports the failure once.
    inv.contractor_is_jst = logged<bool>(row, "contractor_is_jst", inv.id);
    inv.contractor_is_gv = logged<bool>(row, "contractor_is_gv", inv.id);
    inv.document_kind = TRY(db::get_enum_column<db::DocumentKind>(row, "document_kind"));
    inv.parent_proforma_id = logged<OptInt>(row, "parent_proforma_id", inv.id);
    // The optional reader is used because a document may have no proforma status; a stored status
    // that cannot be read still ends the mapping.
    inv.proforma_status = TRY(db::get_optional_enum_column<db::ProformaStatus>(row, "proforma_status"));
    inv.realized_as_invoice_id = logged<OptInt>(row, "realized_as_invoice_id", inv.id);
    inv.company_id = TRY(strict<std::int64_t>(row, table, "company_id"));
    inv.created_at = TRY(strict<std::string>(row, table, "created_at"));
    inv.updated_at = TRY(strict<std::string>(row, table, "updated_at"));
    return inv;
}

// Builds the contractor data stored on the invoice itself, apart from the register entry. The name
// decides whether there is a snapshot: an unreadable name is logged and a NULL one is not, but
// both give none. From there on nothing can fail, because every other column has a default.
std::optional<db::models::ContractorSnapshot> map_contractor_snapshot(const db::Row& row) {
    auto name = row.get<OptText>("contractor_name");
    if (!name) {
        log::error(mappers_log_target, "Failed to read contractor_name from invoice row: {}", name.error().text());
        return std::nullopt;
    }
    // Tests for NULL and not for an empty text: a stored "" still gives a snapshot, with an empty
    // name.
    if (!*name) return std::nullopt;
    db::models::ContractorSnapshot s;
    s.name = **name;
    s.short_name = silent<OptText>(row, "contractor_short_name");
    s.nip = silent<OptText>(row, "contractor_nip");
    // The condition needs a successful read and a value, so an unreadable column ends in the same
    // default and the same warning as a NULL. An empty text counts as a value and is kept.
    if (auto type = row.get<OptText>("contractor_tax_id_type"); type && *type) {
        s.tax_id_type = **type;
    } else {
        log::warn(mappers_log_target,
                  "contractor_tax_id_type is NULL for '{}' (pre-snapshot invoice), defaulting to NIP", s.name);
        s.tax_id_type = "NIP";
    }
    s.tax_id_value = silent<OptText>(row, "contractor_tax_id_value");
    s.street = silent<OptText>(row, "contractor_street");
    s.building_number = silent<OptText>(row, "contractor_building_number");
    s.apartment_number = silent<OptText>(row, "contractor_apartment_number");
    s.postal_code = silent<OptText>(row, "contractor_postal_code");
    s.city = silent<OptText>(row, "contractor_city");
    // Same rule as for the tax id type: NULL and unreadable both become PL, and an empty text
    // stays as it is.
    if (auto country = row.get<OptText>("contractor_country_code"); country && *country) {
        s.country_code = **country;
    } else {
        log::warn(mappers_log_target,
                  "contractor_country_code is NULL for '{}' (pre-snapshot invoice), defaulting to PL", s.name);
        s.country_code = "PL";
    }
    s.is_jst = silent<bool>(row, "contractor_is_jst");
    s.is_gv = silent<bool>(row, "contractor_is_gv");
    s.address_line1 = silent<OptText>(row, "contractor_address_line1");
    s.address_line2 = silent<OptText>(row, "contractor_address_line2");
    // Runs last because it works on the filled snapshot: the tax id type must already have its
    // default and the tax id value must be read.
    db::normalize_nip_from_tax_id(s);
    return s;
}

namespace {
// Older rows keep an unused code as an empty text; it means no code.
std::optional<std::string> absent_if_empty(std::optional<std::string> text) {
    // Tests for length zero and not for blankness, so a text of one space is kept as a code.
    if (text && text->empty()) return std::nullopt;
    return text;
}
} // namespace

// Maps one invoice position. Quantities, prices and amounts are strict, so one unreadable number
// ends the mapping of the line. Two columns have a fallback instead: is_before_correction and
// calc_mode.
Result<db::models::InvoiceLineItem> map_line_item_row(const db::Row& row) {
    constexpr std::string_view table = "invoice_line_items";
    db::models::InvoiceLineItem l;
    l.id = TRY(strict<std::int64_t>(row, table, "id"));
    l.invoice_id = TRY(strict<std::int64_t>(row, table, "invoice_id"));
    l.line_number = TRY(strict<std::int64_t>(row, table, "line_number"));
    // A failed read gives false, so the line is then treated as one that does not show the state
    // before a correction.
    l.is_before_correction = lenient<bool>(row, "is_before_correction", "line_item row");
    l.name = TRY(strict<std::string>(row, table, "name"));
    // The three code columns pkwiu, gtu_code and cn_code drop an empty text. Other optional texts,
    // such as unit and description, keep "" apart from NULL.
    l.pkwiu = absent_if_empty(TRY(strict<OptText>(row, table, "pkwiu")));
    l.gtu_code = absent_if_empty(TRY(strict<OptText>(row, table, "gtu_code")));
    l.unit = TRY(strict<OptText>(row, table, "unit"));
    l.quantity = TRY(strict<double>(row, table, "quantity"));
    l.unit_net_price = TRY(strict<double>(row, table, "unit_net_price"));
    l.net_amount = TRY(strict<double>(row, table, "net_amount"));
    l.vat_rate = TRY(strict<std::string>(row, table, "vat_rate"));
    l.vat_amount = TRY(strict<double>(row, table, "vat_amount"));
    l.gross_amount = TRY(strict<double>(row, table, "gross_amount"));
    l.discount_percent = TRY(strict<OptReal>(row, table, "discount_percent"));
    l.cn_code = absent_if_empty(TRY(strict<OptText>(row, table, "cn_code")));
    l.description = TRY(strict<OptText>(row, table, "description"));
    l.vat_exemption_reason_type = TRY(strict<OptText>(row, table, "vat_exemption_reason_type"));
    l.vat_exemption_reason = TRY(strict<OptText>(row, table, "vat_exemption_reason"));
    l.deposit_per_unit = TRY(strict<OptReal>(row, table, "deposit_per_unit"));
    // Read by hand because its default is not T{}: a failed read must give "od_stu" and not an
    // empty mode. A text that can be read is taken as it stands, without a check against known
    // modes.
    auto mode = row.get<std::string>("calc_mode");
    if (mode) {
        l.calc_mode = std::move(*mode);
    } else {
        log::warn(mappers_log_target, "Failed to read calc_mode from line_item row: {}", mode.error().text());
        l.calc_mode = "od_stu";
    }
    return l;
}

// Every column is strict. The summary is made of amounts per VAT rate, and a default of 0 in one
// of them would give a wrong sum without any sign of it.
Result<db::models::InvoiceVatSummary> map_vat_summary_row(const db::Row& row) {
    constexpr std::string_view table = "invoice_vat_summary";
    db::models::InvoiceVatSummary v;
    v.id = TRY(strict<std::int64_t>(row, table, "id"));
    v.invoice_id = TRY(strict<std::int64_t>(row, table, "invoice_id"));
    v.vat_rate = TRY(strict<std::string>(row, table, "vat_rate"));
    v.net_amount = TRY(strict<double>(row, table, "net_amount"));
    v.vat_amount = TRY(strict<double>(row, table, "vat_amount"));
    v.gross_amount = TRY(strict<double>(row, table, "gross_amount"));
    return v;
}

// Makes the lenient text reading available outside this file, where the helper templates cannot be
// reached.
std::optional<std::string> read_optional_text_column(const db::Row& row, std::string_view column) {
    return lenient<OptText>(row, column);
}

// Returns a plain record and not a Result, so a damaged column never stops the reading of an
// account.
db::models::BankAccountSnapshot map_invoice_bank_account_row(const db::Row& row) {
    db::models::BankAccountSnapshot b;
    auto name = row.get<OptText>("account_name");
    if (!name)
        log::error(mappers_log_target, "Failed to read account_name from invoice_bank_accounts row: {}",
                   name.error().text());
    // The field is a plain string, so a NULL and an unreadable name both become "". Only the
    // unreadable one is logged, at ERROR, while the columns below warn.
    b.account_name = name ? name->value_or("") : "";
    // The default covers NULL and unreadable values; a stored empty text stays empty.
    b.kind = read_optional_text_column(row, "kind").value_or("bank");
    b.account_number = read_optional_text_column(row, "account_number");
    b.iban = read_optional_text_column(row, "iban");
    b.swift = read_optional_text_column(row, "swift");
    b.bank_name = read_optional_text_column(row, "bank_name");
    b.opis_rachunku = read_optional_text_column(row, "opis_rachunku");
    b.currency_code = read_optional_text_column(row, "currency_code");
    b.identifier = read_optional_text_column(row, "identifier");
    return b;
}

// load_invoice_full passes this function to store::select_attachment_rows as the row mapper, so a
// change of its signature must fit that call too. All columns are strict.
Result<db::models::InvoiceAttachment> map_attachment_row(const db::Row& row) {
    constexpr std::string_view table = "invoice_attachments";
    db::models::InvoiceAttachment a;
    a.id = TRY(strict<std::int64_t>(row, table, "id"));
    a.invoice_id = TRY(strict<std::int64_t>(row, table, "invoice_id"));
    a.attachment_type = TRY(strict<std::string>(row, table, "attachment_type"));
    a.filename = TRY(strict<std::string>(row, table, "filename"));
    a.original_name = TRY(strict<std::string>(row, table, "original_name"));
    a.mime_type = TRY(strict<OptText>(row, table, "mime_type"));
    a.created_at = TRY(strict<std::string>(row, table, "created_at"));
    return a;
}

} // namespace app_lib::invoices
