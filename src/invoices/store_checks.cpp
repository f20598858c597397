#include "invoices/store_checks.hpp"

#include <fmt/format.h>

#include "db/enum_sql.hpp"

namespace app_lib::invoices::store {

namespace {

using db::Direction;
using db::DocumentKind;
using db::KsefStatus;

constexpr std::string_view match_columns = "SELECT id, invoice_number, issue_date, direction, contractor_name, "
                                           "ksef_status ";

} // namespace

const std::string& duplicate_sql(DuplicateKey key) {
    static const std::string issued = fmt::format("{}FROM invoices WHERE invoice_number = ? AND direction = {} AND "
                                                  "company_id = ? AND document_kind = ? AND (? IS NULL OR id != ?) "
                                                  "LIMIT 1",
                                                  match_columns, db::sql_literal(Direction::Issued));
    static const std::string by_nip = fmt::format(
        "{}FROM invoices WHERE invoice_number = ? AND direction = {} AND (contractor_nip = ? OR "
        "(contractor_tax_id_type = 'NIP' AND contractor_tax_id_value = ?)) AND company_id = ? AND (? IS NULL OR id != "
        "?) LIMIT 1",
        match_columns, db::sql_literal(Direction::Received));
    static const std::string by_name =
        fmt::format("{}FROM invoices WHERE invoice_number = ? AND direction = {} AND contractor_name = ? AND "
                    "company_id = ? AND (? IS NULL OR id != ?) LIMIT 1",
                    match_columns, db::sql_literal(Direction::Received));
    switch (key) {
    case DuplicateKey::Issued: return issued;
    case DuplicateKey::ReceivedByNip: return by_nip;
    case DuplicateKey::ReceivedByName: return by_name;
    }
    return issued;
}

const std::string& number_clash_sql(SendQueueOnly statuses) {
    static const auto text = [](std::string_view status_clause) {
        return fmt::format("{}FROM invoices WHERE company_id = ? AND direction = {} AND document_kind = {} AND "
                           "invoice_number = ? AND substr(issue_date, 1, 4) = ? AND (? IS NULL OR id != ?) {}ORDER BY "
                           "id LIMIT 1",
                           match_columns, db::sql_literal(Direction::Issued), db::sql_literal(DocumentKind::Invoice),
                           status_clause);
    };
    static const std::string any = text("");
    static const std::string queued =
        text("AND ksef_status IN " +
             db::sql_list({KsefStatus::ReadyToSend, KsefStatus::Sending, KsefStatus::Pending, KsefStatus::Accepted,
                           KsefStatus::Synced}) +
             " ");
    return statuses == SendQueueOnly::Yes ? queued : any;
}

Result<std::vector<std::pair<std::string, std::string>>>
repeated_issued_numbers(db::Connection& connection, std::int64_t company_id,
                        const std::vector<std::string>* only_numbers) {
    // A few numbers are looked up by the company's number index: left to
    // itself, SQLite takes the kind and date index for one number and reads
    // every invoice of the company (the "+" keeps the kind off that index).
    std::string sql = fmt::format("SELECT invoice_number, substr(issue_date, 1, 4) AS issue_year FROM invoices WHERE "
                                  "company_id = ? AND direction = {} AND {}document_kind = {} AND trim(invoice_number) "
                                  "!= '' ",
                                  db::sql_literal(Direction::Issued), only_numbers ? "+" : "",
                                  db::sql_literal(DocumentKind::Invoice));
    if (only_numbers) {
        if (only_numbers->empty()) return std::vector<std::pair<std::string, std::string>>{};
        sql += "AND invoice_number IN (";
        for (std::size_t i = 0; i < only_numbers->size(); ++i) sql += i ? ", ?" : "?";
        sql += ") ";
    }
    sql += "GROUP BY invoice_number, issue_year HAVING COUNT(*) > 1";
    auto statement = TRY(connection.prepare(sql));
    int index = 0;
    TRY(statement.bind(++index, company_id));
    if (only_numbers)
        for (const auto& number : *only_numbers) TRY(statement.bind(++index, number));
    std::vector<std::pair<std::string, std::string>> rows;
    while (TRY(statement.step())) {
        const auto row = statement.row();
        rows.emplace_back(TRY(row.get<std::string>("invoice_number")), TRY(row.get<std::string>("issue_year")));
    }
    return rows;
}

// The holder is looked up in the company's number index (the "+" keeps the
// direction and kind indexes out of the planner's way).
const std::string& number_holder_sql() {
    static const std::string sql =
        fmt::format("{}FROM invoices WHERE company_id = ? AND invoice_number = ? AND "
                    "+direction = {} AND +document_kind = {} ORDER BY id LIMIT 1",
                    match_columns, db::sql_literal(Direction::Issued), db::sql_literal(DocumentKind::Invoice));
    return sql;
}

Result<std::vector<std::optional<std::string>>>
issued_numbers_with_prefix(db::Connection& connection, std::int64_t company_id, std::string_view prefix) {
    // The company's invoices are read by the kind index, which holds the
    // kind: a row's kind stands at its end, and decoding every row that far
    // costs more than passing over the numbers outside the range.
    static const std::string all =
        fmt::format("SELECT invoice_number FROM invoices WHERE company_id = ? AND "
                    "+direction = {} AND document_kind = {}",
                    db::sql_literal(Direction::Issued), db::sql_literal(DocumentKind::Invoice));
    static const std::string ranged = all + " AND +invoice_number >= ? AND +invoice_number < ?";
    auto read = [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); };
    // Texts compare byte by byte: those that begin with the prefix lie below
    // the prefix with its last byte raised (UTF-8 text never holds 0xFF).
    if (prefix.empty() || static_cast<unsigned char>(prefix.back()) == 0xFF)
        return connection.query_all(all, read, company_id);
    std::string above(prefix);
    above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);
    return connection.query_all(ranged, read, company_id, prefix, above);
}

// The others of one number are found by the company's number index, as above.
Result<db::Statement> open_number_clashes(db::Connection& connection, std::int64_t invoice_id,
                                          std::int64_t company_id) {
    static const std::string sql = [] {
        const auto issued = db::sql_literal(Direction::Issued);
        const auto invoice = db::sql_literal(DocumentKind::Invoice);
        return fmt::format(
            "SELECT d.id, d.invoice_number, d.issue_date, d.direction, d.contractor_name, d.ksef_status FROM invoices "
            "i JOIN invoices d ON d.company_id = i.company_id AND d.direction = {0} AND +d.document_kind = {1} AND "
            "d.invoice_number = i.invoice_number AND substr(d.issue_date, 1, 4) = substr(i.issue_date, 1, 4) AND d.id "
            "!= i.id WHERE i.id = ? AND i.company_id = ? AND i.direction = {0} AND i.document_kind = {1} AND "
            "trim(i.invoice_number) != '' ORDER BY d.issue_date, d.id",
            issued, invoice);
    }();
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all(invoice_id, company_id));
    return statement;
}

} // namespace app_lib::invoices::store
