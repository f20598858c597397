/*
 * Tells the record engine how the company and SMTP records map to named JSON fields, and reads
 * those records out of front-end command arguments. Each `describe` overload builds one table that
 * ties a key to a struct member and, where needed, to a marker such as `optional`. The `*_args`
 * functions at the end hand a command's JSON to `records::command_arg`, directly or through
 * `id_and_arg`, and the two `*_from_value` functions take a bare record value and go through
 * `read_with_secret`. The only state is the tables, which are built once and then handed out as
 * const references.
 */
#include "db/models/company_config.hpp"

namespace app_lib::db::models {

using records::field;
using records::optional;
using records::optional_default_absent;
using records::required;
using records::with_default;

// The unnamed pointer is never read: its type alone selects the overload, so a null
// `CompanyConfig*` is enough to ask for this table. No entry here is a KSeF token; that key
// appears only in the update payload's table, so a token added to the struct stays out of this
// description until someone lists it.
const records::RecordDesc& describe(const CompanyConfig*) {
    using R = CompanyConfig;
    // Built on the first call and kept until the program ends; C++ guarantees that concurrent
    // first calls construct it once. The member pointer is checked by the compiler, the quoted key
    // is not: renaming a struct member breaks the build here, while a typo in the text compiles
    // and silently changes the field's name.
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
    // Returning a reference is sound only because `desc` is static; as a plain local it would
    // dangle.
    return desc;
}

// Every entry carries a marker, unlike in the stored record's table, where fields such as
// `company_name` and `nip` have none. `id`, `is_active`, `last_sequence_period` and the timestamps
// are not listed, so this payload does not describe them as something to change. `ksef_token` and
// `disable_correction_numbering` go the other way: they are keys of the update without a
// counterpart in the `CompanyConfig` table.
const records::RecordDesc& describe(const UpdateCompanyConfigPayload*) {
    using R = UpdateCompanyConfigPayload;
    // The two address lines use `optional_default_absent` where the other fields use `optional`.
    // Keep the marker when moving or copying an entry, since it belongs to the field and not to
    // its position.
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

// The six entries without a marker come first: name, NIP, street, building number, postal code and
// city. `country_code` is `optional` here although the stored record lists it unmarked, so code
// that turns this payload into a row has to cope with its absence. Numbering counters and the KSeF
// environment are not part of creation.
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

// `password` is the one entry marked plain `optional`, so a payload may come without it and code
// that uses the record must handle that case. The subject and body templates come in pairs for
// `pl`, `en` and `de`; another language needs both of its entries here as well as the members in
// the struct.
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

// The engine reads a secret as any text but never quotes its value (a
// numeric PIN or token mistyped as a number would otherwise reach the
// front-end and the logs); `from_value` is barred for these records.
template <class T> Result<T> read_with_secret(const nlohmann::json& value) {
    // Value-initialised, so that members without an initialiser of their own do not start out
    // indeterminate before the engine fills the record.
    T out{};
    // The engine writes into `out` through its address, using the operations registered for `T`.
    // On an error TRY returns at once, so a half-filled record never reaches the caller.
    TRY(records::detail::read_value(*records::OpsOf<T>::get(), &out, value));
    return out;
}

} // namespace

// Takes the record itself, not the command's arguments: `{"city": "X"}` and not `{"payload":
// {"city": "X"}}`. The wrapped form belongs to `update_company_config_args`.
Result<UpdateCompanyConfigPayload> update_company_config_payload_from_value(const nlohmann::json& value) {
    return read_with_secret<UpdateCompanyConfigPayload>(value);
}

// Keeps the template and its engine call private to this file; a further record with a secret
// needs a named function like this one to be read that way from outside.
Result<SaveSmtpConfigPayload> save_smtp_config_payload_from_value(const nlohmann::json& value) {
    return read_with_secret<SaveSmtpConfigPayload>(value);
}

// The record is looked up under `payload`, as in the other commands here.
Result<CreateCompanyPayload> create_company_args(const nlohmann::json& args) {
    return records::command_arg<CreateCompanyPayload>(args, "create_company", "payload");
}

// Reads no `id`, so the arguments do not say which company is meant; the caller has to settle
// that. `update_company_args` takes the same payload type together with an explicit row.
Result<UpdateCompanyConfigPayload> update_company_config_args(const nlohmann::json& args) {
    return records::command_arg<UpdateCompanyConfigPayload>(args, "update_company_config", "payload");
}

// The `id` is read before the payload, and a failure there ends the call. With `{"id": "x",
// "payload": 5}` the error is about `id`, and the faulty payload is not examined.
Result<IdAnd<UpdateCompanyConfigPayload>> update_company_args(const nlohmann::json& args) {
    return id_and_arg<UpdateCompanyConfigPayload>(args, "update_company", "id", "payload");
}

Result<SaveSmtpConfigPayload> smtp_save_config_args(const nlohmann::json& args) {
    return records::command_arg<SaveSmtpConfigPayload>(args, "smtp_save_config", "payload");
}

} // namespace app_lib::db::models
