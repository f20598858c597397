// The `smtp_config` table: one mail configuration per company, written
// whole by an upsert that keeps the row's id. The password is stored
// protected; the store never sees it in the clear.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "db/columns.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::mail {

// The columns a save writes, in their order.
struct SmtpConfigWrite {
    std::string host;
    std::int64_t port = 0;
    std::string encryption;
    std::string username;
    std::string password_encrypted;
    std::string sender_email;
    std::string sender_name;
    bool enabled = false;
    bool auto_send_after_ksef = false;
    std::string template_subject_pl;
    std::string template_body_pl;
    std::string template_subject_en;
    std::string template_body_en;
    std::string template_subject_de;
    std::string template_body_de;
};
std::span<const db::Column<SmtpConfigWrite>> smtp_config_write_columns();

// The company's row, read as "SELECT *" by `reader`; none without one.
template <class Reader> auto select_smtp_config(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_optional("SELECT * FROM smtp_config WHERE company_id = ?", std::forward<Reader>(reader),
                                     company_id);
}
// Inserts the company's row or replaces its columns.
Result<std::int64_t> upsert_smtp_config(db::Connection& connection, std::int64_t company_id,
                                        const SmtpConfigWrite& row);

} // namespace app_lib::mail
