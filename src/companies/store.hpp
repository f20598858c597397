// The `company_config` table: every statement on a company's row. Callers
// check their input first and hand the store values it only binds; a setter
// answers the number of rows it changed, so a missing company is the
// caller's text to give. Every write sets `updated_at`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models/company_config.hpp"
#include "db/models/company_row.hpp"
#include "db/models/party_address.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

// The 35 columns of CompanyConfig in record order.
inline constexpr std::string_view company_columns =
    "id, company_name, nip, regon, krs, street, building_number, apartment_number, postal_code, city, "
    "country_code, address_line1, address_line2, email, phone, ksef_environment, invoice_number_pattern, "
    "download_filename_pattern, next_invoice_sequence, last_sequence_period, correction_number_pattern, "
    "next_correction_sequence, last_correction_period, accent_color, is_active, logo_filename, "
    "invoice_extra_text, sidebar_logo_filename, last_vat_exemption_reason_type, last_vat_exemption_reason, "
    "podmiot3_filter, auth_context_idwew, payment_qr_on_pdf, created_at, updated_at";

// The row `condition` selects ("WHERE id = ?" and the like, the id bound), removed ones included; none without one.
Result<std::optional<db::models::CompanyConfig>> select_company(db::Connection& connection, std::string_view condition,
                                                                std::int64_t id);
// A company in use, or none.
Result<std::optional<db::models::CompanyConfig>> select_active_company(db::Connection& connection, std::int64_t id);
// The same company read as far as it reads, for the window that shows it.
Result<std::optional<db::models::CompanyConfigReading>> select_active_company_reading(db::Connection& connection,
                                                                                      std::int64_t id);
// The companies in use, by id, each read as far as it reads: one damaged
// column fails no company's place in the list.
Result<std::vector<db::models::CompanyConfigReading>> list_active_companies(db::Connection& connection);

// A new row of checked fields, its country and address lines already settled; its id.
Result<std::int64_t> insert_company(db::Connection& connection, const db::models::CreateCompanyPayload& payload,
                                    std::string_view country_code, const db::models::AddressLines& lines);
// A company of a backup, its correction numbering and KSeF context included; its id.
Result<std::int64_t> insert_restored_company(db::Connection& connection, const db::models::CompanyConfig& company,
                                             const std::optional<std::string>& auth_context_idwew);
// Marks a company in use as removed.
Result<std::int64_t> deactivate_company(db::Connection& connection, std::int64_t id);

// The company's name, none without its row.
Result<std::optional<std::string>> read_company_name(db::Connection& connection, std::int64_t id);
// The company's NIP, none without its row.
Result<std::optional<std::string>> read_company_nip(db::Connection& connection, std::int64_t id);
// The same read through the caller's own reader of the row.
template <class Reader> auto read_company_nip_with(db::Connection& connection, std::int64_t id, Reader&& reader) {
    return connection.query_optional("SELECT nip FROM company_config WHERE id = ?", std::forward<Reader>(reader), id);
}

Result<std::int64_t> set_auth_context_idwew(db::Connection& connection, std::int64_t id,
                                            const std::optional<std::string>& idwew);
Result<std::int64_t> set_podmiot3_filter(db::Connection& connection, std::int64_t id,
                                         const std::optional<std::string>& idwew);
Result<std::int64_t> set_vat_exemption_defaults(db::Connection& connection, std::int64_t id,
                                                std::string_view reason_type, std::string_view reason);
Result<std::int64_t> set_invoice_extra_text(db::Connection& connection, std::int64_t id,
                                            const std::optional<std::string>& text);
Result<std::int64_t> set_payment_qr_on_pdf(db::Connection& connection, std::int64_t id, bool enabled);
// Only a company in use.
Result<std::int64_t> set_background_enabled(db::Connection& connection, std::int64_t id, bool enabled);

// The protected token and the environment it was made for.
Result<std::int64_t> set_ksef_token(db::Connection& connection, std::int64_t id, std::string_view protected_token,
                                    std::string_view environment);
// The protected token; the outer none without the company's row.
Result<std::optional<std::optional<std::string>>> read_ksef_token(db::Connection& connection, std::int64_t id);

// ---- a change of the company's fields

// One text column of the row; `column` is a column name of the caller's, never input.
// The access layer's no-row failure without the row.
Result<std::optional<std::string>> read_company_text(db::Connection& connection, std::string_view column,
                                                     std::int64_t id);
struct StoredAddress {
    std::string country;
    std::optional<std::string> line1, line2;
};
// Country and free address lines; none without the row.
Result<std::optional<StoredAddress>> read_company_address(db::Connection& connection, std::int64_t id);
// The stored country code, read by `reader`; none without the row.
template <class Reader> auto read_company_country(db::Connection& connection, std::int64_t id, Reader&& reader) {
    return connection.query_optional("SELECT country_code FROM company_config WHERE id = ?",
                                     std::forward<Reader>(reader), id);
}
// One UPDATE of a company in use: each assignment ("name = ?" or "name = NULL",
// names of the caller's own) with the values of its placeholders in order,
// and `updated_at`. The number of rows changed.
Result<std::int64_t> update_company_columns(db::Connection& connection, std::int64_t id,
                                            const std::vector<std::string>& assignments,
                                            const std::vector<std::string>& values);

// ---- logos: each kind has a column of its own

enum class LogoKind;
// The stored file name; the outer none without the company's row.
Result<std::optional<std::optional<std::string>>> read_logo_filename(db::Connection& connection, LogoKind kind,
                                                                     std::int64_t id);
Result<std::int64_t> set_logo_filename(db::Connection& connection, LogoKind kind, std::int64_t id,
                                       const std::string& name);
Result<std::int64_t> clear_logo_filename(db::Connection& connection, LogoKind kind, std::int64_t id);
// Whether any company of the database names the file as one of its logos.
Result<bool> names_logo(db::Connection& connection, std::string_view name);

// ---- background work

// Each company in use, by id: its switch and whether it has credentials.
struct CompanyBackgroundRow {
    std::int64_t company_id = 0;
    bool background_enabled = false;
    bool has_credentials = false;
};
Result<std::vector<CompanyBackgroundRow>> list_company_background_rows(db::Connection& connection);

// The id, name, NIP and background switch of each company in use, by id.
struct ActiveCompanySummary {
    std::int64_t id = 0;
    std::string company_name;
    std::string nip;
    bool background_enabled = true;
};
Result<std::vector<ActiveCompanySummary>> list_active_company_summaries(db::Connection& connection);

// A company's own fields as a configuration import writes them; only a company in use.
struct ImportedCompanyFields {
    const db::models::CompanyConfig& company;
    std::string_view nip;
    const db::models::AddressLines& lines;
};
Result<std::int64_t> update_imported_company(db::Connection& connection, std::int64_t id,
                                             const ImportedCompanyFields& fields);

} // namespace app_lib::companies
