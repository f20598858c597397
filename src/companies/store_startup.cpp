#include "companies/store_startup.hpp"

namespace app_lib::companies {

Result<std::optional<std::int64_t>> first_active_company_id(db::Connection& connection) {
    return connection.query_optional("SELECT id FROM company_config WHERE is_active = 1 ORDER BY id LIMIT 1",
                                     [](const db::Row& r) { return r.get_first<std::int64_t>(); });
}

Result<bool> is_active_company(db::Connection& connection, std::int64_t id) {
    const auto found = TRY(connection.query_optional(
        "SELECT id FROM company_config WHERE id = ? AND is_active = 1",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, id));
    return found.has_value();
}

Result<std::vector<UnseededCompany>> list_unseeded_companies(db::Connection& connection) {
    return connection.query_all(
        "SELECT id, invoice_number_pattern FROM company_config WHERE last_sequence_period = '' AND is_active = 1",
        [](const db::Row& row) -> Result<UnseededCompany> {
            return UnseededCompany{TRY(row.get<std::int64_t>("id")),
                                   TRY(row.get<std::string>("invoice_number_pattern"))};
        });
}

Result<std::int64_t> read_next_invoice_sequence(db::Connection& connection, std::int64_t id) {
    return connection.query_scalar<std::int64_t>("SELECT next_invoice_sequence FROM company_config WHERE id = ?", id);
}

Result<std::int64_t> seed_sequence_period(db::Connection& connection, std::int64_t id, std::int64_t next,
                                          std::string_view period) {
    return connection.execute(
        "UPDATE company_config SET next_invoice_sequence = ?, last_sequence_period = ? WHERE id = ?", next, period, id);
}

} // namespace app_lib::companies
