/*
 * Holds the SQL for the company_config table, with each function running its statement on a
 * connection the caller supplies. None of them opens or ends a transaction, so a caller can group
 * several calls in one of its own. Removal only clears is_active, and the row stays; whether a
 * function sees removed companies therefore depends on its WHERE clause, which differs from one to
 * the next. Column names and conditions are pasted into the SQL text while values are bound, so
 * the pasted parts must come from the program itself.
 */
#include "companies/store.hpp"

#include <fmt/format.h>

#include "companies/company_logos.hpp"
#include "companies/store_ksef.hpp"
#include "db/columns.hpp"
#include "db/enums.hpp"
#include "db/models/company_row.hpp"
#include "db/pool.hpp"

namespace app_lib::companies {

using db::models::CompanyConfig;

// The condition becomes part of the SQL text and must contain exactly one "?", which takes the id.
// Any other count would not match the single bound value.
Result<std::optional<CompanyConfig>> select_company(db::Connection& connection, std::string_view condition,
                                                    std::int64_t id) {
    return connection.query_optional(fmt::format("SELECT {} FROM company_config {}", company_columns, condition),
                                     db::models::read_company_config_row, id);
}

Result<std::optional<CompanyConfig>> select_active_company(db::Connection& connection, std::int64_t id) {
    // A removed company gives an empty optional, the same as an id that does not exist.
    return select_company(connection, "WHERE id = ? AND is_active = 1", id);
}

namespace {

// The single read and the list below share this reader, so a row is interpreted the same way in
// both.
Result<db::models::CompanyConfigReading> read_listed_company(const db::Row& row) {
    return db::models::read_company_config_row_for_list(row);
}

} // namespace

Result<std::optional<db::models::CompanyConfigReading>> select_active_company_reading(db::Connection& connection,
                                                                                      std::int64_t id) {
    return connection.query_optional(
        fmt::format("SELECT {} FROM company_config WHERE id = ? AND is_active = 1", company_columns),
        read_listed_company, id);
}

Result<std::vector<db::models::CompanyConfigReading>> list_active_companies(db::Connection& connection) {
    // Ordering by id keeps the list stable between calls; without it SQLite promises no order.
    return connection.query_all(
        fmt::format("SELECT {} FROM company_config WHERE is_active = 1 ORDER BY id", company_columns),
        read_listed_company);
}

namespace {

// A company is of the environment whose database holds it, from its first
// row on; a file named for no environment keeps the column's default.
std::optional<std::string> environment_of(const db::Connection& connection) {
    const auto environment = startup::database_environment(connection.path());
    // An empty result is bound as NULL, which the coalesce in both inserts turns into
    // 'production'.
    if (!environment) return std::nullopt;
    return std::string(db::to_text(*environment));
}

} // namespace

// Values are bound by position, so the column list, the placeholders and the arguments must change
// together. The country code and the address lines come from their own parameters, not from the
// payload. Missing patterns and a missing accent colour are filled in here, so a new row does not
// depend on column defaults for them.
Result<std::int64_t> insert_company(db::Connection& connection, const db::models::CreateCompanyPayload& p,
                                    std::string_view country_code, const db::models::AddressLines& lines) {
    TRY(connection.execute(
        "INSERT INTO company_config (company_name, nip, regon, krs, street, building_number, apartment_number, "
        "postal_code, city, country_code, address_line1, address_line2, email, phone, invoice_number_pattern, "
        "download_filename_pattern, accent_color, ksef_environment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, coalesce(?, 'production'))",
        p.company_name, p.nip, p.regon, p.krs, p.street, p.building_number, p.apartment_number, p.postal_code, p.city,
        country_code, lines.line1, lines.line2, p.email, p.phone,
        p.invoice_number_pattern.value_or("FV/{YYYY}/{MM}/{NNN}"),
        p.download_filename_pattern.value_or(std::string(db::models::default_download_filename_pattern)),
        std::string(db::to_text(p.accent_color.value_or(db::AccentColor::Blue))), environment_of(connection)));
    // SQLite keeps this value per connection, so it has to be read on the same connection before
    // another insert runs there.
    return connection.last_insert_rowid();
}

// Unlike insert_company, this carries over the correction numbering with its next sequence and
// last period, so numbering can go on from where it stood. The environment comes from the database
// being written to, not from the restored record. The accent colour is not in the list and takes
// the column's default.
Result<std::int64_t> insert_restored_company(db::Connection& connection, const CompanyConfig& a,
                                             const std::optional<std::string>& auth_context_idwew) {
    TRY(connection.execute(
        "INSERT INTO company_config (company_name, nip, regon, krs, street, building_number, apartment_number, "
        "postal_code, city, country_code, address_line1, address_line2, email, phone, invoice_number_pattern, "
        "download_filename_pattern, correction_number_pattern, next_correction_sequence, last_correction_period, "
        "auth_context_idwew, ksef_environment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "coalesce(?, 'production'))",
        a.company_name, a.nip, a.regon, a.krs, a.street, a.building_number, a.apartment_number, a.postal_code, a.city,
        a.country_code, a.address_line1, a.address_line2, a.email, a.phone, a.invoice_number_pattern,
        a.download_filename_pattern, a.correction_number_pattern, a.next_correction_sequence, a.last_correction_period,
        auth_context_idwew, environment_of(connection)));
    return connection.last_insert_rowid();
}

Result<std::int64_t> deactivate_company(db::Connection& connection, std::int64_t id) {
    // The row is kept, so reads without the is_active condition, such as read_company_name, still
    // find it. A second call for the same id matches nothing and leaves updated_at alone.
    return connection.execute(
        "UPDATE company_config SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND is_active = 1", id);
}

Result<std::optional<std::string>> read_company_name(db::Connection& connection, std::int64_t id) {
    // There is no is_active condition, so the name of a removed company can still be shown.
    return connection.query_optional(
        "SELECT company_name FROM company_config WHERE id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, id);
}

Result<std::optional<std::string>> read_company_nip(db::Connection& connection, std::int64_t id) {
    return read_company_nip_with(connection, id, [](const db::Row& row) { return row.get_first<std::string>(); });
}

Result<std::int64_t> set_auth_context_idwew(db::Connection& connection, std::int64_t id,
                                            const std::optional<std::string>& idwew) {
    // An empty optional is bound as NULL and so clears the column. The update goes by id alone and
    // also reaches a removed company.
    return connection.execute(
        "UPDATE company_config SET auth_context_idwew = ?, updated_at = datetime('now') WHERE id = ?", idwew, id);
}

Result<std::int64_t> set_podmiot3_filter(db::Connection& connection, std::int64_t id,
                                         const std::optional<std::string>& idwew) {
    // As with the IDWew above, passing none removes the filter by writing NULL.
    return connection.execute(
        "UPDATE company_config SET podmiot3_filter = ?, updated_at = datetime('now') WHERE id = ?", idwew, id);
}

Result<std::int64_t> set_vat_exemption_defaults(db::Connection& connection, std::int64_t id,
                                                std::string_view reason_type, std::string_view reason) {
    // The type and its text are written in one statement, so a stored reason cannot end up beside
    // the type of another.
    return connection.execute("UPDATE company_config SET last_vat_exemption_reason_type = ?, "
                              "last_vat_exemption_reason = ?, updated_at = datetime('now') WHERE id = ?",
                              reason_type, reason, id);
}

Result<std::int64_t> set_invoice_extra_text(db::Connection& connection, std::int64_t id,
                                            const std::optional<std::string>& text) {
    // None writes NULL, while an empty string would be stored as an empty text; the two stay
    // distinct in the column.
    return connection.execute(
        "UPDATE company_config SET invoice_extra_text = ?, updated_at = datetime('now') WHERE id = ?", text, id);
}

Result<std::int64_t> set_payment_qr_on_pdf(db::Connection& connection, std::int64_t id, bool enabled) {
    return connection.execute(
        "UPDATE company_config SET payment_qr_on_pdf = ?, updated_at = datetime('now') WHERE id = ?", enabled, id);
}

Result<std::int64_t> set_background_enabled(db::Connection& connection, std::int64_t id, bool enabled) {
    // Only an active company is changed, in contrast to most setters here, which go by id alone.
    // For a removed one no row matches.
    return connection.execute("UPDATE company_config SET background_enabled = ?, updated_at = datetime('now') "
                              "WHERE id = ? AND is_active = 1",
                              static_cast<std::int64_t>(enabled ? 1 : 0), id);
}

Result<std::int64_t> set_ksef_token(db::Connection& connection, std::int64_t id, std::string_view protected_token,
                                    std::string_view environment) {
    // Token and environment change in one statement, so no reader sees a new token beside the old
    // environment. The token is written exactly as passed; protecting it has to happen before this
    // call.
    return connection.execute("UPDATE company_config SET ksef_token_encrypted = ?, ksef_environment = ?, "
                              "updated_at = datetime('now') WHERE id = ?",
                              protected_token, environment, id);
}

// The two levels of optional tell different things: the outer is empty when no row has this id,
// the inner when the row exists but its token is NULL. Flattening them would make an unknown
// company look like one without a token.
Result<std::optional<std::optional<std::string>>> read_ksef_token(db::Connection& connection, std::int64_t id) {
    return connection.query_optional(
        "SELECT ksef_token_encrypted FROM company_config WHERE id = ?",
        [](const db::Row& row) -> Result<std::optional<std::string>> { return row.opt_text(0); }, id);
}

// A column name cannot be bound as an SQL parameter, so it is pasted in and must be a fixed name
// chosen by the program. The single optional stands for a NULL column, not for a missing row as in
// the query_optional readers.
Result<std::optional<std::string>> read_company_text(db::Connection& connection, std::string_view column,
                                                     std::int64_t id) {
    return connection.query_one(
        fmt::format("SELECT {} FROM company_config WHERE id = ?", column),
        [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }, id);
}

Result<std::optional<StoredAddress>> read_company_address(db::Connection& connection, std::int64_t id) {
    // Columns are read by name, so their order in the SELECT does not matter. The country code is
    // read as a required text, while either address line may be NULL.
    return connection.query_optional(
        "SELECT country_code, address_line1, address_line2 FROM company_config WHERE id = ?",
        [](const db::Row& row) -> Result<StoredAddress> {
            return StoredAddress{TRY(row.get<std::string>("country_code")),
                                 TRY(row.get<std::optional<std::string>>("address_line1")),
                                 TRY(row.get<std::optional<std::string>>("address_line2"))};
        },
        id);
}

// Each assignment is SQL text such as "email = ?", with one placeholder per entry in values and in
// the same order. Because values holds plain strings, setting a column to NULL needs an assignment
// without a placeholder and without a value.
Result<std::int64_t> update_company_columns(db::Connection& connection, std::int64_t id,
                                            const std::vector<std::string>& assignments,
                                            const std::vector<std::string>& values) {
    std::string sql = "UPDATE company_config SET ";
    for (const auto& part : assignments) sql += part + ", ";
    // This closing assignment absorbs the trailing comma, so the SQL is valid even with an empty
    // list, when only the timestamp changes.
    sql += "updated_at = datetime('now') WHERE id = ? AND is_active = 1";
    auto statement = TRY(connection.prepare(sql));
    // SQLite numbers parameters from 1, hence the increment before each bind. With "email = ?" and
    // "phone = ?" the values take 1 and 2, and the id takes 3, the placeholder in the WHERE
    // clause.
    int index = 0;
    for (const auto& value : values) TRY(statement.bind(++index, value));
    TRY(statement.bind(++index, id));
    return db::run_statement(connection, statement);
}

Result<std::optional<std::optional<std::string>>> read_logo_filename(db::Connection& connection, LogoKind kind,
                                                                     std::int64_t id) {
    // An outer empty optional means no such company, an inner one a company without a logo of this
    // kind. The column name comes from the kind's info entry, so one query serves each kind.
    return connection.query_optional(
        fmt::format("SELECT {} FROM company_config WHERE id = ?", info(kind).column),
        [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }, id);
}

Result<std::int64_t> set_logo_filename(db::Connection& connection, LogoKind kind, std::int64_t id,
                                       const std::string& name) {
    // Only the name in the row changes; the file itself is not touched here. A caller that needs
    // the previous name has to read it before this call.
    return connection.execute(
        fmt::format("UPDATE company_config SET {} = ?, updated_at = datetime('now') WHERE id = ?", info(kind).column),
        name, id);
}

Result<std::int64_t> clear_logo_filename(db::Connection& connection, LogoKind kind, std::int64_t id) {
    return connection.execute(
        fmt::format("UPDATE company_config SET {} = NULL, updated_at = datetime('now') WHERE id = ?",
                    info(kind).column),
        id);
}

// Both logo columns are searched, and removed companies count too, so a file named only by a
// removed company is still reported as in use. The name is bound twice, once per column.
Result<bool> names_logo(db::Connection& connection, std::string_view name) {
    auto row = TRY(connection.query_optional(
        "SELECT 1 FROM company_config WHERE logo_filename = ? OR sidebar_logo_filename = ? LIMIT 1",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, name, name));
    return row.has_value();
}

Result<std::vector<CompanyBackgroundRow>> list_company_background_rows(db::Connection& connection) {
    // The reader takes columns by position, so the select list must stay in the order id,
    // background switch, credentials. Both flags arrive as integers, and anything but 0 counts as
    // true.
    return connection.query_all(
        fmt::format("SELECT cc.id, cc.background_enabled, {} AS has_credentials FROM company_config cc WHERE "
                    "cc.is_active = 1 ORDER BY cc.id",
                    has_credentials_sql),
        [](const db::Row& row) -> Result<CompanyBackgroundRow> {
            return CompanyBackgroundRow{row.int64(0), row.int64(1) != 0, row.int64(2) != 0};
        });
}

Result<std::vector<ActiveCompanySummary>> list_active_company_summaries(db::Connection& connection) {
    return connection.query_all(
        "SELECT id, company_name, nip, background_enabled FROM company_config WHERE is_active = 1 ORDER BY id",
        [](const db::Row& row) -> Result<ActiveCompanySummary> {
            // The positions follow the select list above. Each read goes through TRY, so a column
            // that cannot be read comes out as an error instead of a half-filled summary.
            return ActiveCompanySummary{TRY(row.get_at<std::int64_t>(0)), TRY(row.get_at<std::string>(1)),
                                        TRY(row.get_at<std::string>(2)), TRY(row.get_at<bool>(3))};
        });
}

// The tax number and the address lines come from the separate members of fields, not from the
// company record inside it. Columns not listed, such as the token, the environment, the logos and
// the correction numbering, keep their values. The id is bound last, as the sixteenth value, and a
// removed company is not updated.
Result<std::int64_t> update_imported_company(db::Connection& connection, std::int64_t id,
                                             const ImportedCompanyFields& fields) {
    const auto& company = fields.company;
    return connection.execute(
        "UPDATE company_config SET company_name=?, nip=?, regon=?, krs=?, street=?, building_number=?, "
        "apartment_number=?, postal_code=?, city=?, country_code=?, address_line1=?, address_line2=?, email=?, "
        "phone=?, invoice_number_pattern=?, updated_at=datetime('now') WHERE id=? AND is_active = 1",
        company.company_name, fields.nip, company.regon, company.krs, company.street, company.building_number,
        company.apartment_number, company.postal_code, company.city, company.country_code, fields.lines.line1,
        fields.lines.line2, company.email, company.phone, company.invoice_number_pattern, id);
}

} // namespace app_lib::companies
