#include "db/models/company_config.hpp"
#include "util/text.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;
using records::optional_default_absent;
using records::required;
using records::with_default;

const records::RecordDesc& describe(const CompanyConfig*) {
    using R = CompanyConfig;
    static const records::RecordDesc desc(
        "CompanyConfig", {
                             field<&R::id>("id"),
                             field<&R::company_name>("company_name"),
                             field<&R::nip>("nip"),
                             field<&R::regon>("regon", optional),
                             field<&R::krs>("krs", optional),
                             field<&R::street>("street"),
                             field<&R::building_number>("building_number"),
                             field<&R::apartment_number>("apartment_number", optional),
                             field<&R::postal_code>("postal_code"),
                             field<&R::city>("city"),
                             field<&R::country_code>("country_code"),
                             field<&R::address_line1>("address_line1", optional_default_absent),
                             field<&R::address_line2>("address_line2", optional_default_absent),
                             field<&R::email>("email", optional),
                             field<&R::phone>("phone", optional),
                             field<&R::ksef_environment>("ksef_environment"),
                             field<&R::invoice_number_pattern>("invoice_number_pattern"),
                             field<&R::download_filename_pattern>("download_filename_pattern", with_default),
                             field<&R::next_invoice_sequence>("next_invoice_sequence"),
                             field<&R::last_sequence_period>("last_sequence_period"),
                             field<&R::correction_number_pattern>("correction_number_pattern", optional_default_absent),
                             field<&R::next_correction_sequence>("next_correction_sequence", optional_default_absent),
                             field<&R::last_correction_period>("last_correction_period", optional_default_absent),
                             field<&R::accent_color>("accent_color"),
                             field<&R::is_active>("is_active"),
                             field<&R::logo_filename>("logo_filename", optional),
                             field<&R::invoice_extra_text>("invoice_extra_text", optional),
                             field<&R::sidebar_logo_filename>("sidebar_logo_filename", optional),
                             field<&R::last_vat_exemption_reason_type>("last_vat_exemption_reason_type", optional),
                             field<&R::last_vat_exemption_reason>("last_vat_exemption_reason", optional),
                             field<&R::podmiot3_filter>("podmiot3_filter", optional_default_absent),
                             field<&R::auth_context_idwew>("auth_context_idwew", optional_default_absent),
                             field<&R::payment_qr_on_pdf>("payment_qr_on_pdf", with_default),
                             field<&R::created_at>("created_at"),
                             field<&R::updated_at>("updated_at"),
                         });
    return desc;
}

const records::RecordDesc& describe(const UpdateCompanyConfigPayload*) {
    using R = UpdateCompanyConfigPayload;
    static const records::RecordDesc desc(
        "UpdateCompanyConfigPayload",
        {
            field<&R::company_name>("company_name", optional),
            field<&R::nip>("nip", optional),
            field<&R::regon>("regon", optional),
            field<&R::krs>("krs", optional),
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
            field<&R::ksef_token>("ksef_token", optional),
            field<&R::ksef_environment>("ksef_environment", optional),
            field<&R::invoice_number_pattern>("invoice_number_pattern", optional),
            field<&R::download_filename_pattern>("download_filename_pattern", optional),
            field<&R::next_invoice_sequence>("next_invoice_sequence", optional),
            field<&R::correction_number_pattern>("correction_number_pattern", optional),
            field<&R::next_correction_sequence>("next_correction_sequence", optional),
            field<&R::disable_correction_numbering>("disable_correction_numbering", optional),
            field<&R::accent_color>("accent_color", optional),
        });
    return desc;
}

const records::RecordDesc& describe(const CreateCompanyPayload*) {
    using R = CreateCompanyPayload;
    static const records::RecordDesc desc(
        "CreateCompanyPayload", {
                                    field<&R::company_name>("company_name"),
                                    field<&R::nip>("nip"),
                                    field<&R::street>("street"),
                                    field<&R::building_number>("building_number"),
                                    field<&R::postal_code>("postal_code"),
                                    field<&R::city>("city"),
                                    field<&R::regon>("regon", optional),
                                    field<&R::krs>("krs", optional),
                                    field<&R::apartment_number>("apartment_number", optional),
                                    field<&R::country_code>("country_code", optional),
                                    field<&R::address_line1>("address_line1", optional_default_absent),
                                    field<&R::address_line2>("address_line2", optional_default_absent),
                                    field<&R::email>("email", optional),
                                    field<&R::phone>("phone", optional),
                                    field<&R::invoice_number_pattern>("invoice_number_pattern", optional),
                                    field<&R::download_filename_pattern>("download_filename_pattern", optional),
                                    field<&R::accent_color>("accent_color", optional),
                                });
    return desc;
}

const records::RecordDesc& describe(const SaveSmtpConfigPayload*) {
    using R = SaveSmtpConfigPayload;
    static const records::RecordDesc desc(
        "SaveSmtpConfigPayload", {
                                     field<&R::host>("host"),
                                     field<&R::port>("port"),
                                     field<&R::encryption>("encryption"),
                                     field<&R::username>("username"),
                                     field<&R::password>("password", optional),
                                     field<&R::sender_email>("sender_email"),
                                     field<&R::sender_name>("sender_name"),
                                     field<&R::enabled>("enabled"),
                                     field<&R::auto_send_after_ksef>("auto_send_after_ksef", with_default),
                                     field<&R::template_subject_pl>("template_subject_pl", optional_default_absent),
                                     field<&R::template_body_pl>("template_body_pl", optional_default_absent),
                                     field<&R::template_subject_en>("template_subject_en", optional_default_absent),
                                     field<&R::template_body_en>("template_body_en", optional_default_absent),
                                     field<&R::template_subject_de>("template_subject_de", optional_default_absent),
                                     field<&R::template_body_de>("template_body_de", optional_default_absent),
                                 });
    return desc;
}

namespace {

// A secret sent with the wrong type would be quoted by the type error
// ("invalid type: integer `1234`, ..."): a numeric PIN or token would then
// reach the front-end and the logs. Only a number or a boolean is quoted (a
// string is a valid secret, arrays and objects are named by kind alone), so
// that found value is masked wherever the reader quoted it.
std::string masked_secret_failure(std::string message, const nlohmann::json& secret) {
    std::string found;
    std::string kind;
    if (secret.is_number_integer()) {
        found = secret.is_number_unsigned() ? std::to_string(secret.get<std::uint64_t>())
                                            : std::to_string(secret.get<std::int64_t>());
        kind = "integer";
    } else if (secret.is_number_float()) {
        found = records::format_number(secret.get<double>());
        kind = "floating point";
    } else if (secret.is_boolean()) {
        found = secret.get<bool>() ? "true" : "false";
        kind = "boolean";
    } else {
        return message;
    }
    util::replace_all(message, fmt::format("{} `{}`", kind, found), fmt::format("{} `***`", kind));
    return message;
}

template <class T>
Result<T> read_with_secret(const nlohmann::json& value, std::string_view secret_key, std::size_t secret_position) {
    T out{};
    auto read = records::detail::read_value(*records::OpsOf<T>::get(), &out, value);
    if (read) return out;
    const nlohmann::json* secret = nullptr;
    if (value.is_object()) {
        auto it = value.find(secret_key);
        if (it != value.end()) secret = &*it;
    } else if (value.is_array() && value.size() > secret_position) {
        secret = &value[secret_position];
    }
    if (!secret) return fail(std::move(read.error()));
    return fail(masked_secret_failure(std::move(read.error().text()), *secret));
}

} // namespace

Result<UpdateCompanyConfigPayload> update_company_config_payload_from_value(const nlohmann::json& value) {
    return read_with_secret<UpdateCompanyConfigPayload>(value, "ksef_token", 14);
}

Result<SaveSmtpConfigPayload> save_smtp_config_payload_from_value(const nlohmann::json& value) {
    return read_with_secret<SaveSmtpConfigPayload>(value, "password", 4);
}

Result<CreateCompanyPayload> create_company_args(const nlohmann::json& args) {
    return records::command_arg<CreateCompanyPayload>(args, "create_company", "payload");
}

Result<UpdateCompanyConfigPayload> update_company_config_args(const nlohmann::json& args) {
    return command_arg_with<UpdateCompanyConfigPayload>(args, "update_company_config", "payload",
                                                        &update_company_config_payload_from_value);
}

Result<IdAnd<UpdateCompanyConfigPayload>> update_company_args(const nlohmann::json& args) {
    return id_and_arg<UpdateCompanyConfigPayload>(args, "update_company", "id", "payload",
                                                  &update_company_config_payload_from_value);
}

Result<SaveSmtpConfigPayload> smtp_save_config_args(const nlohmann::json& args) {
    return command_arg_with<SaveSmtpConfigPayload>(args, "smtp_save_config", "payload",
                                                   &save_smtp_config_payload_from_value);
}

} // namespace app_lib::db::models
