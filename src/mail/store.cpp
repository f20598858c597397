/*
 * Builds the upsert of a company's mail settings from one column list, so that the names, the
 * placeholders, the conflict assignments and the bound values all follow the same order.
 */
#include "mail/store.hpp"

#include <array>

#include <fmt/format.h>

namespace app_lib::mail {

std::span<const db::Column<SmtpConfigWrite>> smtp_config_write_columns() {
    using R = SmtpConfigWrite;
    using db::column;
    // Static, because the returned span points into the array after the call ends; company_id and
    // updated_at are left to the SQL below.
    static constexpr std::array columns{
        column<&R::host>("host"),
        column<&R::port>("port"),
        column<&R::encryption>("encryption"),
        column<&R::username>("username"),
        column<&R::password_encrypted>("password_encrypted"),
        column<&R::sender_email>("sender_email"),
        column<&R::sender_name>("sender_name"),
        column<&R::enabled>("enabled"),
        column<&R::auto_send_after_ksef>("auto_send_after_ksef"),
        column<&R::template_subject_pl>("template_subject_pl"),
        column<&R::template_body_pl>("template_body_pl"),
        column<&R::template_subject_en>("template_subject_en"),
        column<&R::template_body_en>("template_body_en"),
        column<&R::template_subject_de>("template_subject_de"),
        column<&R::template_body_de>("template_body_de"),
    };
    return columns;
}

Result<std::int64_t> upsert_smtp_config(db::Connection& connection, std::int64_t company_id,
                                        const SmtpConfigWrite& row) {
    const auto columns = smtp_config_write_columns();
    // Built once, on the first call. The conflict clause needs a unique index on company_id, whose
    // value takes the first placeholder, ahead of the columns' values.
    static const std::string sql = fmt::format(
        "INSERT INTO smtp_config (company_id, {}, updated_at) VALUES (?, {}, datetime('now')) ON CONFLICT(company_id) "
        "DO UPDATE SET {}, updated_at=datetime('now')",
        db::column_names(columns), db::column_placeholders(columns), db::column_excluded_assignments(columns));
    return db::execute_after(connection, sql, company_id, columns, row);
}

} // namespace app_lib::mail
