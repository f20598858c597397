/*
 * Inserts an invoice together with its one line and its VAT summary, so that the three tables
 * agree with one another. The invoice row goes in first, since the other two refer to it by the id
 * it is given. The caller's connection is used throughout.
 */
#include "support/ready_invoice.hpp"

#include <fmt/format.h>

namespace test_support {

std::int64_t insert_ready_invoice(app_lib::db::Connection& connection, std::int64_t company_id, std::string_view number,
                                  std::string_view issue_date) {
    MUST(connection.execute(
        "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
        "company_id, contractor_name, contractor_nip, contractor_tax_id_type, contractor_building_number, "
        "contractor_postal_code, contractor_city, contractor_country_code, currency_code, gross_total, net_total, "
        "vat_total) VALUES (?, ?, 'issued', 'ready_to_send', 'invoice', 'VAT', ?, 'Odbiorca S.A.', '1234563218', "
        "'NIP', '7', '30-001', 'Kraków', 'PL', 'PLN', 123, 100, 23)",
        number, issue_date, company_id));
    // Read before the batch below, whose own inserts would change the connection's last row id.
    const auto id = connection.last_insert_rowid();
    MUST(connection.execute_batch(
        fmt::format("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                    "net_amount, vat_rate, vat_amount, gross_amount) VALUES ({0}, 1, 'Usługa', 1, 100, 100, '23', 23, "
                    "123);"
                    "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                    "VALUES ({0}, '23', 100, 23, 123);",
                    id)));
    return id;
}

} // namespace test_support
