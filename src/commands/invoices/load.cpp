/*
 * Builds the complete in-memory picture of one invoice by reading its row first and then its child
 * tables one after another on the same connection. The first read checks both the id and the
 * company, and it has to stay first, because most of the later queries select by invoice id alone
 * and rely on that check. Each step stores its result in one details object, and the first failure
 * ends the load, so a caller gets either the whole object or an error. A pool-based entry point
 * borrows the connection and hands over to the loader that does the work.
 */
#include "commands/invoices/load.hpp"

#include <fmt/format.h>

#include "commands/contractors.hpp"
#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/mapping.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "payment_adjustments.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::commands::invoices {

namespace {

using namespace db::models;
using OptText = std::optional<std::string>;

// A column a later migration added: none when the row has no such column.
OptText optional_column(const db::Row& row, std::string_view column) {
    // The failed read is dropped on purpose: a result that holds an error becomes an empty value,
    // while a successful read passes on its own optional, so a NULL and an absent column look the
    // same to the caller.
    auto value = row.get<OptText>(column);
    return value ? *value : std::nullopt;
}

// Maps one party row for the query in load_invoice_full. The two address lines may be absent from
// the row, but a failed read of another column ends the mapping and with it the whole invoice
// load.
Result<AdditionalSubject> read_additional_subject(const db::Row& row) {
    AdditionalSubject s;
    s.id = TRY(row.get<std::int64_t>("id"));
    s.invoice_id = TRY(row.get<std::int64_t>("invoice_id"));
    s.contractor_id = TRY(row.get<std::optional<std::int64_t>>("contractor_id"));
    s.name = TRY(row.get<std::string>("name"));
    s.short_name = TRY(row.get<OptText>("short_name"));
    s.nip = TRY(row.get<OptText>("nip"));
    s.tax_id_type = TRY(row.get<std::string>("tax_id_type"));
    s.tax_id_value = TRY(row.get<OptText>("tax_id_value"));
    s.country_code = TRY(row.get<std::string>("country_code"));
    s.street = TRY(row.get<OptText>("street"));
    s.building_number = TRY(row.get<OptText>("building_number"));
    s.apartment_number = TRY(row.get<OptText>("apartment_number"));
    s.postal_code = TRY(row.get<OptText>("postal_code"));
    s.city = TRY(row.get<OptText>("city"));
    s.address_line1 = optional_column(row, "address_line1");
    s.address_line2 = optional_column(row, "address_line2");
    s.rola = TRY(row.get<std::int64_t>("rola"));
    s.rola_inna = TRY(row.get<OptText>("rola_inna"));
    s.opis_roli = TRY(row.get<OptText>("opis_roli"));
    s.udzial = TRY(row.get<OptText>("udzial"));
    s.nr_klienta = TRY(row.get<OptText>("nr_klienta"));
    s.sort_order = TRY(row.get<std::int64_t>("sort_order"));
    return s;
}

// A child query whose database failure gets the invoice's context.
template <class Fn>
auto with_context(std::string_view context, std::int64_t invoice_id, Fn&& query) -> decltype(query()) {
    // The query runs exactly once and its result is returned untouched on success. The context
    // text is a run-time format string, so the compiler does not check it: it needs a single {}
    // for the invoice id, as in "... faktury id={}", which for invoice 42 ends in "id=42".
    auto result = query();
    if (!result)
        return fail(util::logged_error(result.error().context(fmt::format(fmt::runtime(context), invoice_id))));
    return result;
}

} // namespace

Result<InvoiceWithDetails> load_invoice_full(db::Connection& connection, std::int64_t company_id,
                                             std::int64_t invoice_id) {
    InvoiceWithDetails details;
    // The invoice row: a missing row and a mapping failure are told apart from a database failure.
    {
        auto statement = connection.prepare("SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        // Prepare, bind and step are folded into one result, so a failure in any of the three gets
        // the same context below. A value of false is no failure: it means the query ran and found
        // no row.
        auto stepped = [&]() -> Result<bool> {
            if (!statement) return fail(statement.error());
            TRY(statement->bind_all(invoice_id, company_id));
            return statement->step();
        }();
        if (!stepped)
            return fail(util::logged_error(stepped.error().context(fmt::format("Nie udało się pobrać faktury id={}", invoice_id))));
        if (!*stepped) {
            auto text = fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", invoice_id);
            log::error(read_log_target, "{}", text);
            return fail(text);
        }
        // The row belongs to the statement, so both mappings happen inside this block, before the
        // statement is destroyed and the child queries start.
        const auto row = statement->row();
        details.invoice = TRY(map_invoice_row(row));
        details.contractor_snapshot = map_contractor_snapshot(row);
    }
    details.bank_accounts = TRY(select_invoice_bank_accounts(connection, invoice_id));
    // Within one line number the state before a correction sorts first: flag 1 comes ahead of flag
    // 0 because of DESC.
    details.line_items = TRY(with_context("Nie udało się pobrać pozycji faktury id={}", invoice_id, [&] {
        return connection.query_all(
            "SELECT * FROM invoice_line_items WHERE invoice_id = ? ORDER BY line_number, is_before_correction DESC",
            map_line_item_row, invoice_id);
    }));
    details.vat_summary = TRY(with_context("Nie udało się pobrać podsumowania VAT faktury id={}", invoice_id, [&] {
        return connection.query_all("SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate",
                                    map_vat_summary_row, invoice_id);
    }));
    // An invoice without a contractor id skips this query. A contractor counts when it belongs to
    // this company or to none; one owned by another company leaves the field empty instead of
    // failing the load, and the snapshot taken from the invoice row is still there.
    if (details.invoice.contractor_id) {
        details.contractor = TRY(with_context("Nie udało się pobrać kontrahenta faktury id={}", invoice_id, [&] {
            return connection.query_optional(
                "SELECT * FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL)",
                contractors::read_contractor_row, *details.invoice.contractor_id, company_id);
        }));
    }
    details.attachments = TRY(with_context("Nie udało się pobrać załączników faktury id={}", invoice_id, [&] {
        return connection.query_all(
            "SELECT id, invoice_id, attachment_type, filename, original_name, mime_type, created_at FROM "
            "invoice_attachments WHERE invoice_id = ? AND company_id = ?",
            map_attachment_row, invoice_id, company_id);
    }));
    details.xml_content = details.invoice.xml_content;
    details.advance_links = TRY(select_advance_links(connection, invoice_id));
    details.settlement_links = TRY(select_settlement_links(connection, invoice_id));
    details.correction_links = TRY(select_correction_links(connection, invoice_id));
    details.additional_subjects =
        TRY(connection.query_all("SELECT * FROM invoice_additional_subjects WHERE invoice_id = ? ORDER BY sort_order",
                                 read_additional_subject, invoice_id));
    details.payment_adjustments = TRY(payment_adjustments::load_payment_adjustments(connection, invoice_id));
    return details;
}

Result<InvoiceWithDetails> load_invoice_by_id(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    // The borrowed connection stays in this local until the load returns, since load_invoice_full
    // works on a plain reference to it.
    auto connection = pool->acquire();
    if (!connection)
        return fail(util::logged_error(connection.error().context(fmt::format("Nie udało się pobrać połączenia z bazą (faktura id={})", invoice_id))));
    return load_invoice_full(connection->get(), company_id, invoice_id);
}

} // namespace app_lib::commands::invoices
