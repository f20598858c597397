/*
 * Records what is known about sessions and answers from it which session holds a number and which
 * sessions to pass over. A scanned session is passed over for all numbers of its company, a probe
 * miss for one number alone. The numbers found in a session should therefore be remembered before
 * it is marked scanned; a stop in between would otherwise hide them.
 */
#include "ksef/store_upo.hpp"

namespace app_lib::ksef {

Result<std::optional<std::string>> select_invoice_session(db::Connection& connection, std::int64_t company_id,
                                                          std::string_view ksef_number) {
    return connection.query_optional(
        "SELECT session_reference_number FROM ksef_session_invoices WHERE company_id = ? AND ksef_number = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, company_id, ksef_number);
}

Result<std::int64_t> remember_session_invoice(db::Connection& connection, std::int64_t company_id,
                                              std::string_view ksef_number, std::string_view session_reference_number) {
    // A repeated number replaces its row, so the session given last is the one
    // select_invoice_session finds.
    return connection.execute("INSERT OR REPLACE INTO ksef_session_invoices (company_id, ksef_number, "
                              "session_reference_number) VALUES (?, ?, ?)",
                              company_id, ksef_number, session_reference_number);
}

Result<std::vector<std::string>> select_sessions_to_skip(db::Connection& connection, std::int64_t company_id,
                                                         std::string_view ksef_number) {
    // UNION drops duplicates, so a session both scanned and missed comes once. The company is
    // bound twice because each `?` is a parameter of its own.
    return connection.query_all(
        "SELECT session_reference_number FROM ksef_scanned_sessions WHERE company_id = ? UNION SELECT "
        "session_reference_number FROM ksef_upo_probe_misses WHERE company_id = ? AND ksef_number = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, company_id, company_id, ksef_number);
}

Result<std::int64_t> mark_session_scanned(db::Connection& connection, std::int64_t company_id,
                                          std::string_view session_reference_number) {
    // OR IGNORE lets a repeated scan mark the same session again without an error.
    return connection.execute(
        "INSERT OR IGNORE INTO ksef_scanned_sessions (company_id, session_reference_number) VALUES (?, ?)", company_id,
        session_reference_number);
}

Result<std::int64_t> record_upo_probe_miss(db::Connection& connection, std::int64_t company_id,
                                           std::string_view ksef_number, std::string_view session_reference_number) {
    return connection.execute("INSERT OR IGNORE INTO ksef_upo_probe_misses (company_id, ksef_number, "
                              "session_reference_number) VALUES (?, ?, ?)",
                              company_id, ksef_number, session_reference_number);
}

} // namespace app_lib::ksef
