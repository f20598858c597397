#include "db/models/invoice_payload.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;
using records::optional_default_absent;
using records::three_state;
using records::with_default;

const records::RecordDesc& describe(const CreateInvoiceLinePayload*) {
    using R = CreateInvoiceLinePayload;
    static const records::RecordDesc desc(
        "CreateInvoiceLinePayload",
        {
            field<&R::name>("name"),
            field<&R::pkwiu>("pkwiu", optional),
            field<&R::gtu_code>("gtu_code", optional),
            field<&R::unit>("unit", optional),
            field<&R::quantity>("quantity"),
            field<&R::unit_net_price>("unit_net_price"),
            field<&R::calc_mode>("calc_mode", optional),
            field<&R::unit_gross_price>("unit_gross_price", optional),
            field<&R::vat_rate>("vat_rate"),
            field<&R::discount_percent>("discount_percent", optional),
            field<&R::cn_code>("cn_code", optional),
            field<&R::description>("description", optional),
            field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
            field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
            field<&R::deposit_per_unit>("deposit_per_unit", optional_default_absent),
            field<&R::is_before_correction>("is_before_correction", optional_default_absent),
        });
    return desc;
}

const records::RecordDesc& describe(const CreateInvoiceBankAccountPayload*) {
    using R = CreateInvoiceBankAccountPayload;
    static const records::RecordDesc desc("CreateInvoiceBankAccountPayload",
                                          {
                                              field<&R::bank_account_id>("bank_account_id", optional),
                                              field<&R::kind>("kind", optional_default_absent),
                                              field<&R::account_name>("account_name", optional),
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

const records::RecordDesc& describe(const AdditionalSubjectPayload*) {
    using R = AdditionalSubjectPayload;
    static const records::RecordDesc desc("AdditionalSubjectPayload",
                                          {
                                              field<&R::contractor_id>("contractor_id", optional),
                                              field<&R::name>("name"),
                                              field<&R::short_name>("short_name", optional),
                                              field<&R::nip>("nip", optional),
                                              field<&R::tax_id_type>("tax_id_type", optional),
                                              field<&R::tax_id_value>("tax_id_value", optional),
                                              field<&R::country_code>("country_code", optional),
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
                                          });
    return desc;
}

const records::RecordDesc& describe(const CreateInvoicePayload*) {
    using R = CreateInvoicePayload;
    static const records::RecordDesc desc(
        "CreateInvoicePayload",
        {
            field<&R::direction>("direction", optional),
            field<&R::invoice_type>("invoice_type", optional),
            field<&R::invoice_number>("invoice_number", optional),
            field<&R::issue_date>("issue_date"),
            field<&R::sale_date>("sale_date", optional),
            field<&R::period_start>("period_start", optional_default_absent),
            field<&R::period_end>("period_end", optional_default_absent),
            field<&R::due_date>("due_date", optional),
            field<&R::contractor_id>("contractor_id", optional),
            field<&R::contractor_name>("contractor_name", optional),
            field<&R::contractor_short_name>("contractor_short_name", optional),
            field<&R::contractor_nip>("contractor_nip", optional),
            field<&R::contractor_tax_id_type>("contractor_tax_id_type", optional),
            field<&R::contractor_tax_id_value>("contractor_tax_id_value", optional),
            field<&R::contractor_street>("contractor_street", optional),
            field<&R::contractor_building_number>("contractor_building_number", optional),
            field<&R::contractor_apartment_number>("contractor_apartment_number", optional),
            field<&R::contractor_postal_code>("contractor_postal_code", optional),
            field<&R::contractor_city>("contractor_city", optional),
            field<&R::contractor_country_code>("contractor_country_code", optional),
            field<&R::contractor_is_jst>("contractor_is_jst", optional_default_absent),
            field<&R::contractor_is_gv>("contractor_is_gv", optional_default_absent),
            field<&R::contractor_address_line1>("contractor_address_line1", optional_default_absent),
            field<&R::contractor_address_line2>("contractor_address_line2", optional_default_absent),
            field<&R::save_contractor>("save_contractor", with_default),
            field<&R::currency_code>("currency_code", optional),
            field<&R::exchange_rate_info>("exchange_rate_info", optional),
            field<&R::vat_exchange_rate>("vat_exchange_rate", optional),
            field<&R::payment_method>("payment_method", optional),
            field<&R::bank_account_id>("bank_account_id", optional),
            field<&R::bank_accounts>("bank_accounts", with_default),
            field<&R::is_paid>("is_paid", with_default),
            field<&R::payment_date>("payment_date", optional),
            field<&R::payment_description>("payment_description", optional),
            field<&R::is_split_payment>("is_split_payment", optional),
            field<&R::use_iban>("use_iban", optional),
            field<&R::is_cash_accounting>("is_cash_accounting", with_default),
            field<&R::is_self_billing>("is_self_billing", with_default),
            field<&R::is_reverse_charge>("is_reverse_charge", with_default),
            field<&R::issue_place>("issue_place", optional),
            field<&R::margin_procedure_type>("margin_procedure_type", optional),
            field<&R::notes>("notes", optional),
            field<&R::correction_reason>("correction_reason", optional),
            field<&R::correction_type>("correction_type", optional),
            field<&R::correction_period>("correction_period", optional),
            field<&R::line_items>("line_items"),
            field<&R::advance_invoice_ids>("advance_invoice_ids", three_state),
            field<&R::original_invoice_ids>("original_invoice_ids", three_state),
            field<&R::corrected_invoice_refs>("corrected_invoice_refs", three_state),
            field<&R::allow_duplicate>("allow_duplicate", with_default),
            field<&R::additional_subjects>("additional_subjects", with_default),
            field<&R::payment_adjustments>("payment_adjustments", with_default),
            field<&R::derived_from_invoice_id>("derived_from_invoice_id", optional_default_absent),
            field<&R::derived_from_template_id>("derived_from_template_id", optional_default_absent),
            field<&R::order>("order", optional_default_absent),
        });
    return desc;
}

Result<CreateInvoicePayload> parse_create_invoice_payload(const nlohmann::json& args, std::string_view command) {
    return records::command_arg<CreateInvoicePayload>(args, command, "payload");
}

std::string serialize_create_invoice_payload(const CreateInvoicePayload& payload) {
    return records::to_compact(payload);
}

} // namespace app_lib::db::models
