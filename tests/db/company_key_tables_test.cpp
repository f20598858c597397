// The field tables of the company, register and template records against
// their published key tables: key order and the keys that must be present.
#include <gtest/gtest.h>

#include <sstream>

#include "db/models/company_config.hpp"
#include "db/models/registers.hpp"
#include "db/models/templates.hpp"
#include "records/record_test_support.hpp"

namespace {

using namespace app_lib::db::models;
using app_lib::records::Presence;
using app_lib::records::RecordDesc;

// One record to check. The descriptor is held by reference, so it has to outlive the table; the
// expected lists are plain text that joined() must reproduce character for character.
struct KeyTable {
    const RecordDesc& desc;
    // Serves three times: as the expected descriptor name, as the tail of the expected `struct
    // ...` text, and as the label of a failed key comparison.
    const char* name;
    // Compared as one string, so order counts as much as content: two swapped keys fail just as a
    // missing one does. Exactly one blank stands between keys, with none at either end.
    const char* keys;     // in order, blank-separated
    // Follows the order of `keys`, because joined() filters the same walk over the fields. A
    // record that demands nothing, such as UpdateCompanyConfigPayload, has an empty string here.
    const char* required; // in order, blank-separated
};

using record_test::desc_of;

// Renders a descriptor's fields in the form the table uses, so that a mismatch shows two readable
// lists. For ConvertProformaRequest it gives "target_type payment_date" with `required_only` false
// and "target_type" with it true.
std::string joined(const RecordDesc& desc, bool required_only) {
    std::string out;
    for (const auto& f : desc.fields) {
        // Every presence other than Required is dropped alike, so this test does not tell the
        // other kinds of presence apart; it only pins which keys must be given.
        if (required_only && f.presence != Presence::Required) continue;
        // The blank goes before a key and only once something is there, which keeps the ends free
        // of blanks. With no field selected the result stays empty and equals the "" of the update
        // payloads.
        if (!out.empty()) out += ' ';
        out += f.key;
    }
    return out;
}

// Adding, removing, renaming or moving a field of a listed record, or changing whether it is
// required, has to be matched by an edit of its row here. The types of the fields are not
// compared.
TEST(CompanyKeyTables, MatchThePublishedTables) {
    // Long lists are split into adjacent literals, which the language joins with nothing between
    // them, so every piece but the last ends in a blank; without it two keys would run together,
    // as in "country_codeaddress_line1". The order belongs to each record and cannot be taken from
    // a related one: `regon` follows `nip` in CompanyConfig but comes after `city` in
    // CreateCompanyPayload.
    const KeyTable tables[] = {
        {desc_of<CompanyConfig>(), "CompanyConfig",
         "id company_name nip regon krs street building_number apartment_number postal_code city country_code "
         "address_line1 address_line2 email phone ksef_environment invoice_number_pattern download_filename_pattern "
         "next_invoice_sequence last_sequence_period correction_number_pattern next_correction_sequence "
         "last_correction_period accent_color is_active logo_filename invoice_extra_text sidebar_logo_filename "
         "last_vat_exemption_reason_type last_vat_exemption_reason podmiot3_filter auth_context_idwew "
         "payment_qr_on_pdf created_at updated_at",
         "id company_name nip street building_number postal_code city country_code ksef_environment "
         "invoice_number_pattern next_invoice_sequence last_sequence_period accent_color is_active created_at "
         "updated_at"},
        {desc_of<CreateCompanyPayload>(), "CreateCompanyPayload",
         "company_name nip street building_number postal_code city regon krs apartment_number country_code "
         "address_line1 address_line2 email phone invoice_number_pattern download_filename_pattern accent_color",
         "company_name nip street building_number postal_code city"},
        {desc_of<UpdateCompanyConfigPayload>(), "UpdateCompanyConfigPayload",
         "company_name nip regon krs street building_number apartment_number postal_code city country_code "
         "address_line1 address_line2 email phone ksef_token ksef_environment invoice_number_pattern "
         "download_filename_pattern next_invoice_sequence correction_number_pattern next_correction_sequence "
         "disable_correction_numbering accent_color",
         ""},
        {desc_of<SaveSmtpConfigPayload>(), "SaveSmtpConfigPayload",
         "host port encryption username password sender_email sender_name enabled auto_send_after_ksef "
         "template_subject_pl template_body_pl template_subject_en template_body_en template_subject_de "
         "template_body_de",
         "host port encryption username sender_email sender_name enabled"},
        {desc_of<Contractor>(), "Contractor",
         "id name short_name nip tax_id_type tax_id_value regon street building_number apartment_number postal_code "
         "city country_code address_line1 address_line2 email phone notes is_active company_id is_jst is_gv "
         "email_language created_at updated_at",
         "id name tax_id_type country_code is_active created_at updated_at"},
        {desc_of<CreateContractorPayload>(), "CreateContractorPayload",
         "name short_name nip tax_id_type tax_id_value regon street building_number apartment_number postal_code city "
         "country_code address_line1 address_line2 email phone notes is_jst is_gv email_language allow_duplicate",
         "name"},
        {desc_of<BankAccount>(), "BankAccount",
         "id kind account_name account_number iban swift bank_name identifier description currency_code is_default "
         "is_active send_opis_rachunku company_id created_at updated_at",
         "id account_name account_number iban currency_code is_default is_active send_opis_rachunku company_id "
         "created_at updated_at"},
        {desc_of<CreateBankAccountPayload>(), "CreateBankAccountPayload",
         "kind account_name account_number iban swift bank_name identifier description currency_code is_default "
         "send_opis_rachunku",
         "account_name"},
        {desc_of<CreateProductPayload>(), "CreateProductPayload",
         "name unit unit_net_price quantity vat_rate pkwiu gtu_code cn_code currency_code discount_percent "
         "description vat_exemption_reason_type vat_exemption_reason deposit_per_unit notes",
         "name unit_net_price vat_rate"},
        {desc_of<CompanyLookupResult>(), "CompanyLookupResult",
         "nip name regon street building_number apartment_number postal_code city",
         "nip name regon street building_number apartment_number postal_code city"},
        {desc_of<TemplateLineItem>(), "TemplateLineItem",
         "name pkwiu gtu_code unit quantity unit_net_price vat_rate discount_percent cn_code description "
         "vat_exemption_reason_type vat_exemption_reason deposit_per_unit calc_mode",
         "name quantity unit_net_price vat_rate"},
        {desc_of<TemplateBankAccountRow>(), "TemplateBankAccountRow", "bank_account_id opis_rachunku", ""},
        {desc_of<CreateInvoiceTemplatePayload>(), "CreateInvoiceTemplatePayload",
         "name currency_code contractor_id bank_accounts payment_method payment_description payment_days "
         "is_split_payment is_paid use_iban is_cash_accounting is_self_billing is_reverse_charge invoice_type "
         "margin_procedure_type issue_place notes line_items additional_subjects derived_from_invoice_id",
         "name line_items"},
        {desc_of<UpdateInvoiceTemplatePayload>(), "UpdateInvoiceTemplatePayload",
         "name currency_code contractor_id bank_accounts payment_method payment_description payment_days "
         "is_split_payment is_paid use_iban is_cash_accounting is_self_billing is_reverse_charge invoice_type "
         "margin_procedure_type issue_place notes line_items additional_subjects",
         ""},
        {desc_of<CreateRecurringInvoicePayload>(), "CreateRecurringInvoicePayload",
         "name interval_type interval_value day_of_month day_of_week prefer_business_day end_date max_occurrences "
         "mode contractor_id bank_account_id currency_code payment_method payment_description payment_days "
         "is_split_payment use_iban is_cash_accounting is_self_billing is_reverse_charge invoice_type "
         "margin_procedure_type issue_place notes line_items",
         "name line_items"},
        {desc_of<UpdateRecurringInvoicePayload>(), "UpdateRecurringInvoicePayload",
         "name interval_type interval_value day_of_month day_of_week prefer_business_day end_date max_occurrences "
         "mode contractor_id bank_account_id currency_code payment_method payment_description payment_days "
         "is_split_payment use_iban is_cash_accounting is_self_billing is_reverse_charge invoice_type "
         "margin_procedure_type issue_place notes line_items",
         ""},
        {desc_of<CreateRecurringFromInvoiceParams>(), "CreateRecurringFromInvoiceParams",
         "name interval_type interval_value day_of_month day_of_week prefer_business_day end_date max_occurrences "
         "mode payment_days",
         "name"},
        {desc_of<ConvertProformaRequest>(), "ConvertProformaRequest", "target_type payment_date", "target_type"},
    };
    // The checks are EXPECT, not ASSERT, so one differing record does not hide the differences of
    // those after it.
    for (const auto& t : tables) {
        EXPECT_EQ(t.desc.name, t.name);
        // The text has the form "struct ConvertProformaRequest", the same form that the invoice
        // payload tests find after "expected" in their error messages. The std::string is needed
        // because two C strings cannot be added.
        EXPECT_EQ(t.desc.expecting, std::string("struct ") + t.name);
        // Pins the set of keys and their order together. The record's name is added to the failure
        // because several records have nearly the same keys.
        EXPECT_EQ(joined(t.desc, false), t.keys) << t.name;
        // Catches what the full list cannot: a field that turns from required to optional keeps
        // its key and place, passes the comparison above and fails only here.
        EXPECT_EQ(joined(t.desc, true), t.required) << t.name;
    }
}

} // namespace
