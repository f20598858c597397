/*
 * Picks the invoices whose stored XML a back-fill step should read, writes back what it gave, and
 * keeps the record of parse failures that decides on retries. A first run uses a selection as it
 * stands, while a retry narrows the same selection to recorded failures. The failure queries share
 * one version condition and one binding routine, which must agree on the number of placeholders.
 * Nothing is logged here; errors go to the caller.
 */
#include "invoices/store_backfill.hpp"

#include <fmt/format.h>

namespace app_lib::invoices::store {

namespace {

struct SelectionText {
    std::string_view sql;
    std::string_view id_column; // the invoice id as the selection names it
};

// Each text must end inside its WHERE clause and hold no placeholder, because a retry appends
// another AND condition whose parameters are bound from 1.
SelectionText selection_text(BackfillSelection selection) {
    switch (selection) {
    case BackfillSelection::XmlFields:
        // A single filled column among these takes the invoice out of the selection.
        // payment_method is not tested, though fill_missing_xml_fields can fill it.
        return {"SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND system_info IS NULL AND "
                "payment_description IS NULL AND client_number IS NULL AND additional_descriptions IS NULL AND "
                "order_number IS NULL AND order_date IS NULL AND payment_date IS NULL",
                "id"};
    case BackfillSelection::GrossLineItems:
        // DISTINCT keeps an invoice with several zero lines from coming back once per line; one
        // such line is enough to select it.
        return {"SELECT DISTINCT i.id, i.xml_content FROM invoices i JOIN invoice_line_items li ON li.invoice_id = "
                "i.id WHERE i.xml_content IS NOT NULL AND li.net_amount = 0 AND li.gross_amount = 0 AND "
                "i.net_total != 0",
                "i.id"};
    case BackfillSelection::PaymentMethod:
        // The parentheses keep the OR from swallowing the other conditions, including the one a
        // retry appends. A description like " Kompensata " still matches after trimming and
        // lowering.
        return {"SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND payment_method = 'other' AND "
                "(payment_description IS NULL OR lower(trim(payment_description)) = 'kompensata')",
                "id"};
    case BackfillSelection::PaymentAdjustments:
        // The pattern leaves the start of the tag open, so an element name with a namespace prefix
        // matches as well.
        return {"SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND xml_content LIKE "
                "'%Rozliczenie>%' AND NOT EXISTS (SELECT 1 FROM invoice_payment_adjustments a WHERE a.invoice_id = "
                "invoices.id)",
                "id"};
    }
    return {};
}

// The "1" is a condition that holds for every row and has no placeholder, so the same `version`
// must go to prepare_bound, or the later parameters would shift.
std::string_view older_version_condition(const std::optional<std::int64_t>& version) {
    return version ? "app_version < ?" : "1";
}

// The parameters of a bookkeeping statement, bound in this order: the step
// name, the version code when there is one, then the invoice ids.
struct Bound {
    std::string_view step;
    std::optional<std::int64_t> version = std::nullopt;
    std::span<const std::int64_t> ids = {};
};
// SQLite numbers parameters from 1, hence the increment before each bind. With a version and two
// ids the step is 1, the version 2 and the ids 3 and 4; without a version the ids start at 2.
Result<db::Statement> prepare_bound(db::Connection& connection, std::string_view sql, const Bound& values) {
    db::Statement statement = TRY(connection.prepare(sql));
    int index = 0;
    TRY(statement.bind(++index, values.step));
    if (values.version) TRY(statement.bind(++index, *values.version));
    for (std::int64_t id : values.ids) TRY(statement.bind(++index, id));
    return statement;
}

} // namespace

Result<std::vector<StoredXml>> select_backfill_rows(db::Connection& connection, BackfillSelection selection,
                                                    std::optional<std::string_view> retry_step,
                                                    std::optional<std::int64_t> version) {
    const auto text = selection_text(selection);
    db::Statement statement;
    // A first run has no parameters, and `version` plays no part in it.
    if (!retry_step) {
        statement = TRY(connection.prepare(text.sql));
    } else {
        const auto sql =
            fmt::format("{} AND {} IN (SELECT invoice_id FROM xml_backfill_parse_failures WHERE backfill = ? AND {})",
                        text.sql, text.id_column, older_version_condition(version));
        statement = TRY(prepare_bound(connection, sql, {.step = *retry_step, .version = version}));
    }
    std::vector<StoredXml> rows;
    // A failing step or column read returns the error and drops the rows gathered so far. The text
    // can be read as a plain string since every selection demands a non-NULL xml_content.
    while (TRY(statement.step())) {
        const db::Row row = statement.row();
        rows.push_back({TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("xml_content"))});
    }
    return rows;
}

Result<bool> has_older_parse_failure(db::Connection& connection, std::string_view step,
                                     std::optional<std::int64_t> version) {
    const auto sql = fmt::format("SELECT 1 FROM xml_backfill_parse_failures WHERE backfill = ? AND {} LIMIT 1",
                                 older_version_condition(version));
    auto statement = TRY(prepare_bound(connection, sql, {.step = step, .version = version}));
    // The step's own result is the answer: true when a row was found, false when there was none.
    return statement.step();
}

Result<void> record_parse_failure(db::Connection& connection, std::string_view step, std::int64_t invoice_id,
                                  std::int64_t app_version) {
    // The newer code replaces the old one, so an invoice that fails again under version 12 no
    // longer counts as older for 12 and is not retried by it.
    TRY(connection.execute(
        "INSERT INTO xml_backfill_parse_failures (backfill, invoice_id, app_version) VALUES (?, ?, ?) ON CONFLICT "
        "(backfill, invoice_id) DO UPDATE SET app_version = excluded.app_version",
        step, invoice_id, app_version));
    return {};
}

Result<void> forget_parse_failures(db::Connection& connection, std::string_view step,
                                   std::optional<std::int64_t> version, std::span<const std::int64_t> kept) {
    std::string sql = fmt::format("DELETE FROM xml_backfill_parse_failures WHERE backfill = ? AND {}",
                                  older_version_condition(version));
    // Adds one placeholder per kept id, three ids giving "(?, ?, ?)", to match the ids bound
    // below. With nothing to keep the clause is left out and all matching failures go.
    if (!kept.empty()) {
        sql += " AND invoice_id NOT IN (";
        for (std::size_t i = 0; i < kept.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
    }
    auto statement = TRY(prepare_bound(connection, sql, {.step = step, .version = version, .ids = kept}));
    // A DELETE yields no rows; stepping is what runs it and brings out its error.
    while (TRY(statement.step())) {
    }
    return {};
}

// COALESCE takes the first non-NULL value, so an empty string already stored is kept, and a
// missing field leaves NULL in place. The arguments must follow the order of the placeholders,
// with the id last.
Result<std::int64_t> fill_missing_xml_fields(db::Connection& connection, std::int64_t id, const XmlFields& f) {
    return connection.execute(
        "UPDATE invoices SET payment_date = COALESCE(payment_date, ?), payment_description = "
        "COALESCE(payment_description, ?), payment_method = COALESCE(payment_method, ?), system_info = "
        "COALESCE(system_info, ?), client_number = COALESCE(client_number, ?), additional_descriptions = "
        "COALESCE(additional_descriptions, ?), order_number = COALESCE(order_number, ?), order_date = "
        "COALESCE(order_date, ?) WHERE id = ?",
        f.payment_date, f.payment_description, f.payment_method, f.system_info, f.client_number,
        f.additional_descriptions, f.order_number, f.order_date, id);
}

// Overwrites without COALESCE, which is needed for rows that already hold a method such as
// 'other'.
Result<std::int64_t> set_payment_method(db::Connection& connection, std::int64_t id, std::string_view method) {
    return connection.execute("UPDATE invoices SET payment_method = ? WHERE id = ?", method, id);
}

} // namespace app_lib::invoices::store
