#include "db/models/company_row.hpp"

#include "db/enum_columns.hpp"
#include "util/text.hpp"

namespace app_lib::db::models {

namespace {

// A yes/no column's failure names the table and the column itself.
template <class T> Result<void> read_column(const Row& row, std::string_view column, T& field) {
    auto value = row.get<T>(column);
    if (!value && !std::is_same_v<T, bool>)
        return fail(value.error().context(fmt::format("company_config.{}", column)));
    field = TRY(std::move(value));
    return {};
}

template <class E> Result<void> read_enum_column(const Row& row, std::string_view column, E& field) {
    field = TRY(get_enum_column<E>(row, column));
    return {};
}

} // namespace

Result<CompanyConfig> read_company_config_row(const Row& row) {
    CompanyConfig c;
    TRY(read_column(row, "id", c.id));
    TRY(read_column(row, "company_name", c.company_name));
    TRY(read_column(row, "nip", c.nip));
    TRY(read_column(row, "regon", c.regon));
    TRY(read_column(row, "krs", c.krs));
    TRY(read_column(row, "street", c.street));
    TRY(read_column(row, "building_number", c.building_number));
    TRY(read_column(row, "apartment_number", c.apartment_number));
    TRY(read_column(row, "postal_code", c.postal_code));
    TRY(read_column(row, "city", c.city));
    TRY(read_column(row, "country_code", c.country_code));
    TRY(read_column(row, "address_line1", c.address_line1));
    TRY(read_column(row, "address_line2", c.address_line2));
    TRY(read_column(row, "email", c.email));
    TRY(read_column(row, "phone", c.phone));
    TRY(read_enum_column(row, "ksef_environment", c.ksef_environment));
    TRY(read_column(row, "invoice_number_pattern", c.invoice_number_pattern));
    TRY(read_column(row, "download_filename_pattern", c.download_filename_pattern));
    TRY(read_column(row, "next_invoice_sequence", c.next_invoice_sequence));
    TRY(read_column(row, "last_sequence_period", c.last_sequence_period));
    TRY(read_column(row, "correction_number_pattern", c.correction_number_pattern));
    TRY(read_column(row, "next_correction_sequence", c.next_correction_sequence));
    TRY(read_column(row, "last_correction_period", c.last_correction_period));
    TRY(read_enum_column(row, "accent_color", c.accent_color));
    TRY(read_column(row, "is_active", c.is_active));
    TRY(read_column(row, "logo_filename", c.logo_filename));
    TRY(read_column(row, "invoice_extra_text", c.invoice_extra_text));
    TRY(read_column(row, "sidebar_logo_filename", c.sidebar_logo_filename));
    TRY(read_column(row, "last_vat_exemption_reason_type", c.last_vat_exemption_reason_type));
    TRY(read_column(row, "last_vat_exemption_reason", c.last_vat_exemption_reason));
    TRY(read_column(row, "podmiot3_filter", c.podmiot3_filter));
    // A blank filter is no filter; any other text is kept as stored.
    if (c.podmiot3_filter && util::is_blank(*c.podmiot3_filter)) c.podmiot3_filter.reset();
    TRY(read_column(row, "auth_context_idwew", c.auth_context_idwew));
    if (c.auth_context_idwew) {
        const auto trimmed = util::trim(*c.auth_context_idwew);
        c.auth_context_idwew = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    TRY(read_column(row, "payment_qr_on_pdf", c.payment_qr_on_pdf));
    TRY(read_column(row, "created_at", c.created_at));
    TRY(read_column(row, "updated_at", c.updated_at));
    return c;
}

} // namespace app_lib::db::models
