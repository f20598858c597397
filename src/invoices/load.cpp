/*
 * Builds one InvoiceWithDetails from an invoice row and a series of child queries on the same
 * connection. The row comes first because it decides whether the company has this invoice at all,
 * and it supplies contractor_id and xml_content for later steps. The first failing step ends the
 * load with its error, so a caller gets a complete record or none. load_invoice_by_id takes a
 * connection from the pool and hands it to load_invoice_full.
 */
#include "invoices/load.hpp"

#include <fmt/format.h>

#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/additional_subjects.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/mapping.hpp"
#include "invoices/orders.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "invoices/store_parts.hpp"
#include "registers/contractors.hpp"
#include "registers/store_invoice_refs.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

using namespace db::models;

// A child query whose database failure gets the invoice's context.
template <class Fn>
auto with_context(std::string_view context, std::int64_t invoice_id, Fn&& query) -> decltype(query()) {
    auto result = query();
    // The id goes into the {} of the context, and the error is logged here, so the TRY at the call
    // just passes it on. fmt::runtime is needed because the context is a function parameter, which
    // fmt cannot check at compile time.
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
        // The statement belongs to this block and is destroyed before the child queries start.
        // Both mappings below read its current row, so they must stay inside the block.
        auto statement = store::open_company_invoice_row(connection, invoice_id, company_id);
        // Folds a failed open and a failed step into one result, so both get the same context and
        // log line.
        auto stepped = [&]() -> Result<bool> {
            if (!statement) return fail(statement.error());
            return statement->step();
        }();
        if (!stepped)
            return fail(util::logged_error(
                stepped.error().context(fmt::format("Nie udało się pobrać faktury id={}", invoice_id))));
        // The step worked but gave no row. Several child queries below take just invoice_id, so
        // this return is what ties them to the company.
        if (!*stepped) {
            auto text = fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", invoice_id);
            log::error(read_log_target, "{}", text);
            return fail(text);
        }
        const auto row = statement->row();
        details.invoice = TRY(map_invoice_row(row));
        details.paid = paid_by_document_or_user(details.invoice);
        details.contractor_snapshot = map_contractor_snapshot(row);
    }
    details.bank_accounts = TRY(select_invoice_bank_accounts(connection, invoice_id));
    details.line_items = TRY(with_context("Nie udało się pobrać pozycji faktury id={}", invoice_id,
                                          [&] { return store::list_line_items(connection, invoice_id); }));
    details.vat_summary = TRY(with_context("Nie udało się pobrać podsumowania VAT faktury id={}", invoice_id,
                                           [&] { return store::list_vat_summary(connection, invoice_id); }));
    // Without a contractor_id the register is not asked, and the snapshot from the row is the
    // contractor data that remains.
    if (details.invoice.contractor_id) {
        details.contractor = TRY(with_context("Nie udało się pobrać kontrahenta faktury id={}", invoice_id, [&] {
            return registers::select_visible_contractor(connection, *details.invoice.contractor_id, company_id,
                                                        registers::contractors::read_contractor_row);
        }));
    }
    details.attachments = TRY(with_context("Nie udało się pobrać załączników faktury id={}", invoice_id, [&] {
        return store::select_attachment_rows(connection, invoice_id, company_id, map_attachment_row);
    }));
    details.xml_content = details.invoice.xml_content;
    details.order = TRY(with_context("Nie udało się pobrać zamówienia faktury id={}", invoice_id,
                                     [&] { return select_invoice_order(connection, invoice_id); }));
    details.advance_links = TRY(select_advance_links(connection, invoice_id));
    details.settlement_links = TRY(select_settlement_links(connection, invoice_id));
    details.correction_links = TRY(select_correction_links(connection, invoice_id));
    details.additional_subjects = TRY(additional_subjects::load_invoice_additional_subjects(connection, invoice_id));
    details.payment_adjustments = TRY(store::load_payment_adjustments(connection, invoice_id));
    return details;
}

Result<InvoiceWithDetails> load_invoice_by_id(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto connection = pool->acquire();
    if (!connection)
        return fail(util::logged_error(connection.error().context(
            fmt::format("Nie udało się pobrać połączenia z bazą (faktura id={})", invoice_id))));
    // The pooled connection is held by a local, so it stays taken until the whole load has
    // returned.
    return load_invoice_full(connection->get(), company_id, invoice_id);
}

} // namespace app_lib::invoices
