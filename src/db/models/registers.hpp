// The company's registers as records: bank accounts, products and
// contractors, their input payloads from the front-end, and the answer of the
// company look-up by NIP.
//
// The records check keys, types and presence only; what a missing value
// means and whether a value is acceptable (kinds, account numbers, rates,
// duplicates) is decided by the register commands. The stored records
// (`BankAccount`, `Contractor`) are written with every key, an absent
// optional value as null, and read back by the backup and configuration
// imports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/enums.hpp"
#include "db/models/company_args.hpp"
#include "records/record.hpp"

namespace app_lib::db::models {

inline constexpr std::string_view default_bank_account_kind = "bank";

// One row of `bank_accounts`: a bank account ("bank") or another payment method ("other").
struct BankAccount {
    std::int64_t id = 0;
    std::string kind{default_bank_account_kind};
    std::string account_name;
    std::string account_number; // empty when the entry has none
    std::string iban;           // empty when the entry has none
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> identifier;
    std::optional<std::string> description;
    std::string currency_code;
    bool is_default = false;
    bool is_active = false;
    bool send_opis_rachunku = false;
    std::int64_t company_id = 0;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const BankAccount&, const BankAccount&) = default;
};

// The editable fields of a `BankAccount`; nothing is filled in while reading.
struct CreateBankAccountPayload {
    std::optional<std::string> kind;
    std::string account_name;
    std::optional<std::string> account_number;
    std::optional<std::string> iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> identifier;
    std::optional<std::string> description;
    std::optional<std::string> currency_code;
    std::optional<bool> is_default;
    std::optional<bool> send_opis_rachunku;
    friend bool operator==(const CreateBankAccountPayload&, const CreateBankAccountPayload&) = default;
};

struct CreateProductPayload {
    std::string name;
    std::optional<std::string> unit;
    double unit_net_price = 0;
    std::optional<double> quantity;
    std::string vat_rate;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::optional<std::string> currency_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    std::optional<std::string> notes;
    friend bool operator==(const CreateProductPayload&, const CreateProductPayload&) = default;
};

struct CreateContractorPayload {
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::optional<std::string> tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
    bool is_jst = false;
    bool is_gv = false;
    std::optional<EmailLanguage> email_language;
    // Creation only: skip the same-NIP and same-name checks. Never stored.
    bool allow_duplicate = false;
    friend bool operator==(const CreateContractorPayload&, const CreateContractorPayload&) = default;
};

// The look-up service's company data; parts it does not know come as empty texts.
struct CompanyLookupResult {
    std::string nip;
    std::string name;
    std::string regon;
    std::string street;
    std::string building_number;
    std::string apartment_number;
    std::string postal_code;
    std::string city;
    friend bool operator==(const CompanyLookupResult&, const CompanyLookupResult&) = default;
};

// One row of `contractors`; `company_id` none: shared by all companies.
struct Contractor {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> regon;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::string country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> notes;
    bool is_active = false;
    std::optional<std::int64_t> company_id;
    bool is_jst = false;
    bool is_gv = false;
    EmailLanguage email_language = EmailLanguage::Pl;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const Contractor&, const Contractor&) = default;
};

const records::RecordDesc& describe(const BankAccount*);
const records::RecordDesc& describe(const CreateBankAccountPayload*);
const records::RecordDesc& describe(const CreateProductPayload*);
const records::RecordDesc& describe(const CreateContractorPayload*);
const records::RecordDesc& describe(const CompanyLookupResult*);
const records::RecordDesc& describe(const Contractor*);

// Front-end arguments: `payload`, with `id` taken first for the updates.
Result<CreateBankAccountPayload> create_bank_account_args(const nlohmann::json& args);
Result<IdAnd<CreateBankAccountPayload>> update_bank_account_args(const nlohmann::json& args);
Result<CreateProductPayload> create_product_args(const nlohmann::json& args);
Result<IdAnd<CreateProductPayload>> update_product_args(const nlohmann::json& args);
Result<CreateContractorPayload> create_contractor_args(const nlohmann::json& args);
Result<IdAnd<CreateContractorPayload>> update_contractor_args(const nlohmann::json& args);

// The backup member "bank_accounts.json": one JSON array of bank accounts.
Result<std::vector<BankAccount>> bank_accounts_from_text(std::string_view text);

} // namespace app_lib::db::models
