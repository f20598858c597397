// The company profile and the three payloads with which the front-end creates
// a company, changes its settings and saves its mail (SMTP) settings.
//
// The records check keys, types and presence only: texts are kept exactly as
// sent (no trimming, an empty text is a value), numbers are not range-checked
// and patterns, codes and addresses are judged by the commands that use them.
// The KSeF token and the SMTP password arrive in clear and are held as
// `Secret`; the two payloads that carry one are never written as JSON, and a
// reading failure never quotes the secret's value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/enums.hpp"
#include "db/models/company_args.hpp"
#include "db/models/company_secret.hpp"
#include "records/record.hpp"

namespace app_lib::db::models {

// The default of a profile's `download_filename_pattern`, also the column default.
inline constexpr std::string_view default_download_filename_pattern = "{KIERUNEK}-{NUMER}";

// One row of `company_config`, without the stored KSeF credentials.
struct CompanyConfig {
    std::int64_t id = 0;
    std::string company_name;
    std::string nip;
    std::optional<std::string> regon;
    std::optional<std::string> krs;
    std::string street;
    std::string building_number;
    std::optional<std::string> apartment_number;
    std::string postal_code;
    std::string city;
    std::string country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    KsefEnvironment ksef_environment = KsefEnvironment::Test;
    std::string invoice_number_pattern;
    std::string download_filename_pattern{default_download_filename_pattern};
    std::int64_t next_invoice_sequence = 0;
    std::string last_sequence_period;
    // All three none: corrections are numbered in the regular pool.
    std::optional<std::string> correction_number_pattern;
    std::optional<std::int64_t> next_correction_sequence;
    std::optional<std::string> last_correction_period;
    AccentColor accent_color = AccentColor::Blue;
    bool is_active = false;
    std::optional<std::string> logo_filename;
    std::optional<std::string> invoice_extra_text;
    std::optional<std::string> sidebar_logo_filename;
    std::optional<std::string> last_vat_exemption_reason_type;
    std::optional<std::string> last_vat_exemption_reason;
    std::optional<std::string> podmiot3_filter;
    std::optional<std::string> auth_context_idwew;
    bool payment_qr_on_pdf = false;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const CompanyConfig&, const CompanyConfig&) = default;
};

// A change of a company's settings: none leaves the stored setting as it is.
struct UpdateCompanyConfigPayload {
    std::optional<std::string> company_name;
    std::optional<std::string> nip;
    std::optional<std::string> regon;
    std::optional<std::string> krs;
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
    std::optional<Secret> ksef_token;
    std::optional<KsefEnvironment> ksef_environment;
    std::optional<std::string> invoice_number_pattern;
    std::optional<std::string> download_filename_pattern;
    std::optional<std::int64_t> next_invoice_sequence;
    std::optional<std::string> correction_number_pattern;
    std::optional<std::int64_t> next_correction_sequence;
    std::optional<bool> disable_correction_numbering;
    std::optional<AccentColor> accent_color;
    friend bool operator==(const UpdateCompanyConfigPayload&, const UpdateCompanyConfigPayload&) = default;
};

struct CreateCompanyPayload {
    std::string company_name;
    std::string nip;
    std::string street;
    std::string building_number;
    std::string postal_code;
    std::string city;
    std::optional<std::string> regon;
    std::optional<std::string> krs;
    std::optional<std::string> apartment_number;
    std::optional<std::string> country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> invoice_number_pattern;
    std::optional<std::string> download_filename_pattern;
    std::optional<AccentColor> accent_color;
    friend bool operator==(const CreateCompanyPayload&, const CreateCompanyPayload&) = default;
};

struct SaveSmtpConfigPayload {
    std::string host;
    std::int64_t port = 0;
    SmtpEncryption encryption = SmtpEncryption::Tls;
    std::string username;
    // None or empty: the stored password stays.
    std::optional<Secret> password;
    std::string sender_email;
    std::string sender_name;
    bool enabled = false;
    bool auto_send_after_ksef = false;
    // None: the language's built-in template.
    std::optional<std::string> template_subject_pl;
    std::optional<std::string> template_body_pl;
    std::optional<std::string> template_subject_en;
    std::optional<std::string> template_body_en;
    std::optional<std::string> template_subject_de;
    std::optional<std::string> template_body_de;
    friend bool operator==(const SaveSmtpConfigPayload&, const SaveSmtpConfigPayload&) = default;
};

const records::RecordDesc& describe(const CompanyConfig*);
const records::RecordDesc& describe(const UpdateCompanyConfigPayload*);
const records::RecordDesc& describe(const CreateCompanyPayload*);
const records::RecordDesc& describe(const SaveSmtpConfigPayload*);

// The secret-holding payloads read from a JSON value; the doors read them
// with `records::command_arg`. Either way a mistyped secret's value is kept
// out of the failure text by the engine itself, which never quotes a secret.
Result<UpdateCompanyConfigPayload> update_company_config_payload_from_value(const nlohmann::json& value);
Result<SaveSmtpConfigPayload> save_smtp_config_payload_from_value(const nlohmann::json& value);

// Front-end arguments.
Result<CreateCompanyPayload> create_company_args(const nlohmann::json& args);              // create_company
Result<UpdateCompanyConfigPayload> update_company_config_args(const nlohmann::json& args); // update_company_config
Result<IdAnd<UpdateCompanyConfigPayload>> update_company_args(const nlohmann::json& args); // update_company
Result<SaveSmtpConfigPayload> smtp_save_config_args(const nlohmann::json& args);           // smtp_save_config

} // namespace app_lib::db::models

namespace app_lib::records {
// Never written, since the clear secret would be in the text; read through
// the readers above or at a door.
template <> Result<db::models::UpdateCompanyConfigPayload> from_value(const nlohmann::json&) = delete;
template <> Result<db::models::UpdateCompanyConfigPayload> from_text(std::string_view) = delete;
template <> Result<db::models::SaveSmtpConfigPayload> from_value(const nlohmann::json&) = delete;
template <> Result<db::models::SaveSmtpConfigPayload> from_text(std::string_view) = delete;
template <> Result<db::models::UpdateCompanyConfigPayload> from_content(const Content&) = delete;
template <> Result<db::models::SaveSmtpConfigPayload> from_content(const Content&) = delete;
template <> std::string to_compact(const db::models::UpdateCompanyConfigPayload&) = delete;
template <> std::string to_pretty(const db::models::UpdateCompanyConfigPayload&) = delete;
template <> nlohmann::ordered_json to_value(const db::models::UpdateCompanyConfigPayload&) = delete;
template <> std::string to_compact(const db::models::SaveSmtpConfigPayload&) = delete;
template <> std::string to_pretty(const db::models::SaveSmtpConfigPayload&) = delete;
template <> nlohmann::ordered_json to_value(const db::models::SaveSmtpConfigPayload&) = delete;
} // namespace app_lib::records
