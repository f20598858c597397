#include "companies/store_numbering.hpp"

namespace app_lib::companies {

Result<NumberingColumns> read_numbering_columns(db::Connection& connection, std::int64_t company_id) {
    return connection.query_one(
        "SELECT invoice_number_pattern, next_invoice_sequence, last_sequence_period, correction_number_pattern, "
        "next_correction_sequence, last_correction_period FROM company_config WHERE id = ?",
        [](const db::Row& row) -> Result<NumberingColumns> {
            NumberingColumns c;
            c.invoice_number_pattern = TRY(row.get<std::string>("invoice_number_pattern"));
            c.next_invoice_sequence = TRY(row.get<std::int64_t>("next_invoice_sequence"));
            c.last_sequence_period = TRY(row.get<std::string>("last_sequence_period"));
            c.correction_number_pattern = TRY(row.get<std::optional<std::string>>("correction_number_pattern"));
            c.next_correction_sequence = TRY(row.get<std::optional<std::int64_t>>("next_correction_sequence"));
            c.last_correction_period = TRY(row.get<std::optional<std::string>>("last_correction_period"));
            return c;
        },
        company_id);
}

Result<std::int64_t> advance_numbering(db::Connection& connection, std::int64_t company_id, NumberingPoolKind pool,
                                       std::string_view period_key, std::int64_t next) {
    const char* sql =
        pool == NumberingPoolKind::Regular
            ? "UPDATE company_config SET next_invoice_sequence = CASE WHEN ? <> '' AND COALESCE(last_sequence_period, "
              "'') <> '' AND COALESCE(last_sequence_period, '') <> ? THEN ? ELSE MAX(next_invoice_sequence, ?) END, "
              "last_sequence_period = ? WHERE id = ?"
            : "UPDATE company_config SET next_correction_sequence = CASE WHEN ? <> '' AND "
              "COALESCE(last_correction_period, '') <> '' AND COALESCE(last_correction_period, '') <> ? THEN ? ELSE "
              "MAX(COALESCE(next_correction_sequence, 1), ?) END, last_correction_period = ? WHERE id = ?";
    return connection.execute(sql, period_key, period_key, next, next, period_key, company_id);
}

Result<std::optional<std::optional<std::string>>> read_podmiot3_filter(db::Connection& connection,
                                                                       std::int64_t company_id) {
    return connection.query_optional(
        "SELECT podmiot3_filter FROM company_config WHERE id = ?",
        [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }, company_id);
}

} // namespace app_lib::companies
