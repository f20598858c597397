/*
 * Holds the JSON field tables of the stored invoice and of the records that hang on it, and one
 * SQL condition for the paid state. A table ties each key to a struct member and says how a
 * missing value is treated; the record engine reads, checks and writes by walking it in order. The
 * tables are built on first use and then shared by reference. `InvoiceExport` joins them into one
 * backup object, flattening the invoice's table and nesting the others under their own keys, so a
 * change here also changes the backup format.
 */
#include "db/models/invoice.hpp"

#include <fmt/format.h>

namespace app_lib::db::models {

// Builds the condition under which an invoice counts as paid: either flag is enough, the
// document's own or the user's. For the table name or alias "i" the result is "(i.is_paid <> 0 OR
// i.internal_is_paid <> 0)". The outer parentheses let a caller put AND or NOT beside it without
// the OR falling apart. The name goes into the text as it is, with no quoting, so it must be an
// identifier chosen in code and must match the name used in the surrounding query.
std::string paid_by_document_or_user_sql(std::string_view table) {
    return fmt::format("({0}.is_paid <> 0 OR {0}.internal_is_paid <> 0)", table);
}

using records::field;
using records::optional;
using records::optional_default_absent;
using records::with_default;

// The pointer parameter only selects the overload for the record type and is not read, so callers
// may pass null, as the backup reader does for its own record.
const records::RecordDesc& describe(const Invoice*) {
    using R = Invoice;
    // The order of entries is the order of keys in the written JSON and also the order of checks,
    // so when two keys are faulty the earlier entry is met first. A field without a mark is
    // required, one marked `optional` may be none, and one marked `with_default` falls back to the
    // member's default when its key is missing. A new key without a mark would therefore make
    // existing backups unreadable. Its name must also differ from the keys of `InvoiceExport`,
    // since both sets stand in one object: `order_number` here is apart from the export's `order`.
    static const records::RecordDesc desc("Invoice",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::ksef_number>("ksef_number", optional),
                                              field<&R::ksef_reference_number>("ksef_reference_number", optional),
                                              field<&R::direction>("direction"),
                                              field<&R::invoice_type>("invoice_type"),
                                              field<&R::invoice_number>("invoice_number"),
                                              field<&R::issue_date>("issue_date"),
                                              field<&R::sale_date>("sale_date", optional),
                                              field<&R::period_start>("period_start", optional),
                                              field<&R::period_end>("period_end", optional),
                                              field<&R::due_date>("due_date", optional),
                                              field<&R::contractor_id>("contractor_id", optional),
                                              field<&R::currency_code>("currency_code"),
                                              field<&R::exchange_rate_info>("exchange_rate_info", optional),
                                              field<&R::vat_exchange_rate>("vat_exchange_rate", optional),
                                              field<&R::net_total>("net_total"),
                                              field<&R::vat_total>("vat_total"),
                                              field<&R::gross_total>("gross_total"),
                                              field<&R::amount_due>("amount_due", optional),
                                              field<&R::payment_method>("payment_method", optional),
                                              field<&R::is_paid>("is_paid"),
                                              field<&R::internal_is_paid>("internal_is_paid"),
                                              field<&R::payment_date>("payment_date", optional),
                                              field<&R::payment_description>("payment_description", optional),
                                              field<&R::system_info>("system_info", optional),
                                              field<&R::client_number>("client_number", optional),
                                              field<&R::additional_descriptions>("additional_descriptions", optional),
                                              field<&R::order_number>("order_number", optional),
                                              field<&R::order_date>("order_date", optional),
                                              field<&R::is_split_payment>("is_split_payment"),
                                              field<&R::is_cash_accounting>("is_cash_accounting"),
                                              field<&R::is_self_billing>("is_self_billing"),
                                              field<&R::is_reverse_charge>("is_reverse_charge"),
                                              field<&R::margin_procedure_type>("margin_procedure_type", optional),
                                              field<&R::is_read>("is_read"),
                                              field<&R::issue_place>("issue_place", optional),
                                              field<&R::xml_creation_timestamp>("xml_creation_timestamp", optional),
                                              field<&R::ksef_status>("ksef_status"),
                                              field<&R::ksef_send_error>("ksef_send_error", optional),
                                              field<&R::qr_code_url>("qr_code_url", optional),
                                              field<&R::verification_code>("verification_code", optional),
                                              field<&R::upo_timestamp>("upo_timestamp", optional),
                                              field<&R::has_upo_xml>("has_upo_xml", with_default),
                                              field<&R::use_iban>("use_iban"),
                                              field<&R::nbp_rate>("nbp_rate", optional),
                                              field<&R::nbp_rate_date>("nbp_rate_date", optional),
                                              field<&R::nbp_rate_table_no>("nbp_rate_table_no", optional),
                                              field<&R::notes>("notes", optional),
                                              field<&R::correction_reason>("correction_reason", optional),
                                              field<&R::correction_type>("correction_type", optional),
                                              field<&R::correction_period>("correction_period", optional),
                                              field<&R::contractor_is_jst>("contractor_is_jst", with_default),
                                              field<&R::contractor_is_gv>("contractor_is_gv", with_default),
                                              field<&R::document_kind>("document_kind", with_default),
                                              field<&R::parent_proforma_id>("parent_proforma_id", optional),
                                              field<&R::proforma_status>("proforma_status", optional),
                                              field<&R::realized_as_invoice_id>("realized_as_invoice_id", optional),
                                              field<&R::company_id>("company_id"),
                                              field<&R::created_at>("created_at"),
                                              field<&R::updated_at>("updated_at"),
                                          });
    // The reference stays valid for the rest of the program, because the table is a function-local
    // static. Building it on first call also means that another table may ask for it without
    // depending on the order in which source files are initialised.
    return desc;
}

const records::RecordDesc& describe(const InvoiceLineItem*) {
    using R = InvoiceLineItem;
    // The amounts and the VAT rate are required, while the codes, the unit, the discount and the
    // exemption reason may be none. `is_before_correction` has no mark, so a line must say which
    // side of a correction it belongs to, even on an ordinary invoice. `calc_mode` takes its
    // default when missing, so a line without that key still reads. In a backup a line that does
    // not read fails the whole list, not just its own invoice, because `line_items` is read as
    // typed records.
    static const records::RecordDesc desc(
        "InvoiceLineItem", {
                               field<&R::id>("id"),
                               field<&R::invoice_id>("invoice_id"),
                               field<&R::line_number>("line_number"),
                               field<&R::is_before_correction>("is_before_correction"),
                               field<&R::name>("name"),
                               field<&R::pkwiu>("pkwiu", optional),
                               field<&R::gtu_code>("gtu_code", optional),
                               field<&R::unit>("unit", optional),
                               field<&R::quantity>("quantity"),
                               field<&R::unit_net_price>("unit_net_price"),
                               field<&R::net_amount>("net_amount"),
                               field<&R::vat_rate>("vat_rate"),
                               field<&R::vat_amount>("vat_amount"),
                               field<&R::gross_amount>("gross_amount"),
                               field<&R::discount_percent>("discount_percent", optional),
                               field<&R::cn_code>("cn_code", optional),
                               field<&R::description>("description", optional),
                               field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
                               field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
                               field<&R::deposit_per_unit>("deposit_per_unit", optional_default_absent),
                               field<&R::calc_mode>("calc_mode", with_default),
                           });
    return desc;
}

const records::RecordDesc& describe(const InvoiceVatSummary*) {
    using R = InvoiceVatSummary;
    // No entry has a mark, so a summary row must bring all its keys; a row without `vat_amount` is
    // refused, not read as zero. The table only maps the values: nothing here checks that net and
    // VAT add up to gross, or that the rows agree with the invoice's totals.
    static const records::RecordDesc desc("InvoiceVatSummary", {
                                                                   field<&R::id>("id"),
                                                                   field<&R::invoice_id>("invoice_id"),
                                                                   field<&R::vat_rate>("vat_rate"),
                                                                   field<&R::net_amount>("net_amount"),
                                                                   field<&R::vat_amount>("vat_amount"),
                                                                   field<&R::gross_amount>("gross_amount"),
                                                               });
    return desc;
}

const records::RecordDesc& describe(const ContractorSnapshot*) {
    using R = ContractorSnapshot;
    // The snapshot has neither an id nor an invoice id of its own; in a backup it belongs to the
    // invoice whose object it sits in. Only the name, the type of tax id and the country code are
    // required, so a contractor with no address and no tax number still reads. `is_jst` and
    // `is_gv` take their defaults when missing. The two address lines carry
    // `optional_default_absent` and not plain `optional`, as they do in `AdditionalSubject`; keep
    // the two tables alike in this.
    static const records::RecordDesc desc("ContractorSnapshot",
                                          {
                                              field<&R::name>("name"),
                                              field<&R::short_name>("short_name", optional),
                                              field<&R::nip>("nip", optional),
                                              field<&R::tax_id_type>("tax_id_type"),
                                              field<&R::tax_id_value>("tax_id_value", optional),
                                              field<&R::street>("street", optional),
                                              field<&R::building_number>("building_number", optional),
                                              field<&R::apartment_number>("apartment_number", optional),
                                              field<&R::postal_code>("postal_code", optional),
                                              field<&R::city>("city", optional),
                                              field<&R::country_code>("country_code"),
                                              field<&R::is_jst>("is_jst", with_default),
                                              field<&R::is_gv>("is_gv", with_default),
                                              field<&R::address_line1>("address_line1", optional_default_absent),
                                              field<&R::address_line2>("address_line2", optional_default_absent),
                                          });
    return desc;
}

const records::RecordDesc& describe(const BankAccountSnapshot*) {
    using R = BankAccountSnapshot;
    // Used twice in a backup, for the single `bank_account_snapshot` and for each element of
    // `bank_accounts`, so a change to a key or mark here affects both forms. `account_name` is the
    // one required key. An entry may have neither `account_number` nor `iban` and still read, so
    // code that needs a number to pay to must test for it. `kind` falls back to its default when
    // the key is missing, which lets an entry without it read.
    static const records::RecordDesc desc("BankAccountSnapshot",
                                          {
                                              field<&R::kind>("kind", with_default),
                                              field<&R::account_name>("account_name"),
                                              field<&R::account_number>("account_number", optional),
                                              field<&R::iban>("iban", optional),
                                              field<&R::swift>("swift", optional),
                                              field<&R::bank_name>("bank_name", optional),
                                              field<&R::opis_rachunku>("opis_rachunku", optional),
                                              field<&R::currency_code>("currency_code", optional),
                                              field<&R::identifier>("identifier", optional_default_absent),
                                          });
    return desc;
}

const records::RecordDesc& describe(const AdditionalSubject*) {
    using R = AdditionalSubject;
    // Much of this repeats the contractor snapshot, but it is a row with its own `id`,
    // `invoice_id` and `sort_order`, and all three are required. `contractor_id` may be none, so
    // the name and address held here must be enough without a link to a contractor. `country_code`
    // stands before the street here and after the city in `ContractorSnapshot`; copying one
    // table's order to the other would change the written JSON. `rola` is required even when
    // `rola_inna` is given, and the table does not check the two against each other.
    static const records::RecordDesc desc("AdditionalSubject",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::invoice_id>("invoice_id"),
                                              field<&R::contractor_id>("contractor_id", optional),
                                              field<&R::name>("name"),
                                              field<&R::short_name>("short_name", optional),
                                              field<&R::nip>("nip", optional),
                                              field<&R::tax_id_type>("tax_id_type"),
                                              field<&R::tax_id_value>("tax_id_value", optional),
                                              field<&R::country_code>("country_code"),
                                              field<&R::street>("street", optional),
                                              field<&R::building_number>("building_number", optional),
                                              field<&R::apartment_number>("apartment_number", optional),
                                              field<&R::postal_code>("postal_code", optional),
                                              field<&R::city>("city", optional),
                                              field<&R::address_line1>("address_line1", optional_default_absent),
                                              field<&R::address_line2>("address_line2", optional_default_absent),
                                              field<&R::rola>("rola"),
                                              field<&R::rola_inna>("rola_inna", optional),
                                              field<&R::opis_roli>("opis_roli", optional),
                                              field<&R::udzial>("udzial", optional),
                                              field<&R::nr_klienta>("nr_klienta", optional),
                                              field<&R::sort_order>("sort_order"),
                                          });
    return desc;
}

} // namespace app_lib::db::models
