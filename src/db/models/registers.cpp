/*
 * Holds the tables that tie JSON keys to the members of the bank account, product and contractor
 * records, and the readers that turn command arguments into the create payloads. Each `describe`
 * overload is picked by the type of its unnamed pointer, whose value is not read, and returns a
 * table built once on first use. The create and update readers of one register share a payload
 * type, so its table sets the keys for both commands; `bank_accounts_from_text` reads whole
 * `BankAccount` records instead.
 */
#include "db/models/registers.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;
using records::optional_default_absent;
using records::with_default;

// A stored account needs more keys than the payload that creates it: `account_number`, `iban`,
// `currency_code`, the three flags and the ids have no mode here, so they must be present. This
// matters for `bank_accounts_from_text`, which expects a list of such full records, not of
// payloads.
const records::RecordDesc& describe(const BankAccount*) {
    using R = BankAccount;
    // The quoted key is the outside name, the member pointer the inside one. Renaming a member
    // touches only the pointer; changing a key alters the JSON form of the record.
    static const records::RecordDesc desc("BankAccount",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::kind>("kind", with_default),
                                              field<&R::account_name>("account_name"),
                                              field<&R::account_number>("account_number"),
                                              field<&R::iban>("iban"),
                                              field<&R::swift>("swift", optional),
                                              field<&R::bank_name>("bank_name", optional),
                                              field<&R::identifier>("identifier", optional_default_absent),
                                              field<&R::description>("description", optional_default_absent),
                                              field<&R::currency_code>("currency_code"),
                                              field<&R::is_default>("is_default"),
                                              field<&R::is_active>("is_active"),
                                              field<&R::send_opis_rachunku>("send_opis_rachunku"),
                                              field<&R::company_id>("company_id"),
                                              field<&R::created_at>("created_at"),
                                              field<&R::updated_at>("updated_at"),
                                          });
    return desc;
}

// Only `account_name` has no mode, so {"account_name": "Main"} is enough for the reader; whether
// an account may lack both number and IBAN is not settled here. There is no key for `id`,
// `is_active`, `company_id` or the two timestamps, so a caller cannot set them through this
// payload.
const records::RecordDesc& describe(const CreateBankAccountPayload*) {
    using R = CreateBankAccountPayload;
    static const records::RecordDesc desc("CreateBankAccountPayload",
                                          {
                                              field<&R::kind>("kind", optional_default_absent),
                                              field<&R::account_name>("account_name"),
                                              field<&R::account_number>("account_number", optional),
                                              field<&R::iban>("iban", optional),
                                              field<&R::swift>("swift", optional),
                                              field<&R::bank_name>("bank_name", optional),
                                              field<&R::identifier>("identifier", optional_default_absent),
                                              field<&R::description>("description", optional_default_absent),
                                              field<&R::currency_code>("currency_code", optional),
                                              field<&R::is_default>("is_default", optional),
                                              field<&R::send_opis_rachunku>("send_opis_rachunku", optional),
                                          });
    return desc;
}

// Name, net price and VAT rate must be present. An update is read by the same table, so a payload
// of {"unit_net_price": 12.5} is refused for want of `name` and `vat_rate`, even when only the
// price is to change.
const records::RecordDesc& describe(const CreateProductPayload*) {
    using R = CreateProductPayload;
    // `deposit_per_unit` is what a console line falls back to when it names the product and gives
    // no deposit of its own. Its mode differs from the plain `optional` of its neighbours, so keep
    // that when moving or copying entries.
    static const records::RecordDesc desc(
        "CreateProductPayload", {
                                    field<&R::name>("name"),
                                    field<&R::unit>("unit", optional),
                                    field<&R::unit_net_price>("unit_net_price"),
                                    field<&R::quantity>("quantity", optional),
                                    field<&R::vat_rate>("vat_rate"),
                                    field<&R::pkwiu>("pkwiu", optional),
                                    field<&R::gtu_code>("gtu_code", optional),
                                    field<&R::cn_code>("cn_code", optional),
                                    field<&R::currency_code>("currency_code", optional),
                                    field<&R::discount_percent>("discount_percent", optional),
                                    field<&R::description>("description", optional),
                                    field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
                                    field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
                                    field<&R::deposit_per_unit>("deposit_per_unit", optional_default_absent),
                                    field<&R::notes>("notes", optional),
                                });
    return desc;
}

// Nothing but `name` is needed to read a contractor; tax id, address and country may be missing. A
// table looks at one key at a time, so an `address_line2` without an `address_line1` gets through
// here, and it is `validate_address_lines` that refuses such a pair.
const records::RecordDesc& describe(const CreateContractorPayload*) {
    using R = CreateContractorPayload;
    // `allow_duplicate` belongs to the request: `Contractor` has no such key, so it does not come
    // back with the stored record.
    static const records::RecordDesc desc("CreateContractorPayload",
                                          {
                                              field<&R::name>("name"),
                                              field<&R::short_name>("short_name", optional),
                                              field<&R::nip>("nip", optional),
                                              field<&R::tax_id_type>("tax_id_type", optional),
                                              field<&R::tax_id_value>("tax_id_value", optional),
                                              field<&R::regon>("regon", optional),
                                              field<&R::street>("street", optional),
                                              field<&R::building_number>("building_number", optional),
                                              field<&R::apartment_number>("apartment_number", optional),
                                              field<&R::postal_code>("postal_code", optional),
                                              field<&R::city>("city", optional),
                                              field<&R::country_code>("country_code", optional),
                                              field<&R::address_line1>("address_line1", optional_default_absent),
                                              field<&R::address_line2>("address_line2", optional_default_absent),
                                              field<&R::email>("email", optional),
                                              field<&R::phone>("phone", optional),
                                              field<&R::notes>("notes", optional),
                                              field<&R::is_jst>("is_jst", with_default),
                                              field<&R::is_gv>("is_gv", with_default),
                                              field<&R::email_language>("email_language", optional_default_absent),
                                              field<&R::allow_duplicate>("allow_duplicate", with_default),
                                          });
    return desc;
}

// No entry has a mode, so a result carries all eight keys. They are named as in
// `CreateContractorPayload` and can be carried over one to one, but there is no `country_code` and
// no free address line among them.
const records::RecordDesc& describe(const CompanyLookupResult*) {
    using R = CompanyLookupResult;
    static const records::RecordDesc desc("CompanyLookupResult", {
                                                                     field<&R::nip>("nip"),
                                                                     field<&R::name>("name"),
                                                                     field<&R::regon>("regon"),
                                                                     field<&R::street>("street"),
                                                                     field<&R::building_number>("building_number"),
                                                                     field<&R::apartment_number>("apartment_number"),
                                                                     field<&R::postal_code>("postal_code"),
                                                                     field<&R::city>("city"),
                                                                 });
    return desc;
}

// Stricter than the payload in two places: `tax_id_type` and `country_code` have no mode here but
// are `optional` there, so a stored record carries both even when the payload gave neither. The
// two flags and `email_language` are `with_default`, so a record without these keys can still be
// read.
const records::RecordDesc& describe(const Contractor*) {
    using R = Contractor;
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
                                                            field<&R::is_jst>("is_jst", with_default),
                                                            field<&R::is_gv>("is_gv", with_default),
                                                            field<&R::email_language>("email_language", with_default),
                                                            field<&R::created_at>("created_at"),
                                                            field<&R::updated_at>("updated_at"),
                                                        });
    return desc;
}

Result<CreateBankAccountPayload> create_bank_account_args(const nlohmann::json& args) {
    return records::command_arg<CreateBankAccountPayload>(args, "create_bank_account", "payload");
}
// Reads two arguments: {"id": 7, "payload": {"account_name": "Main"}} gives id 7 with its payload.
// The id sits beside the payload because the payload table has no key for it.
Result<IdAnd<CreateBankAccountPayload>> update_bank_account_args(const nlohmann::json& args) {
    return id_and_arg<CreateBankAccountPayload>(args, "update_bank_account", "id", "payload");
}
Result<CreateProductPayload> create_product_args(const nlohmann::json& args) {
    return records::command_arg<CreateProductPayload>(args, "create_product", "payload");
}
Result<IdAnd<CreateProductPayload>> update_product_args(const nlohmann::json& args) {
    return id_and_arg<CreateProductPayload>(args, "update_product", "id", "payload");
}
Result<CreateContractorPayload> create_contractor_args(const nlohmann::json& args) {
    return records::command_arg<CreateContractorPayload>(args, "create_contractor", "payload");
}
// The command name and the payload type are separate, and the compiler cannot match one against
// the other, so a wrapper copied for another register needs both changed.
Result<IdAnd<CreateContractorPayload>> update_contractor_args(const nlohmann::json& args) {
    return id_and_arg<CreateContractorPayload>(args, "update_contractor", "id", "payload");
}

// Takes JSON text rather than parsed arguments, and its top level has to be a list: `[]` gives no
// accounts, while a single account object is not accepted in place of a list.
Result<std::vector<BankAccount>> bank_accounts_from_text(std::string_view text) {
    return records::from_text<std::vector<BankAccount>>(text);
}

} // namespace app_lib::db::models
