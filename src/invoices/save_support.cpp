/*
 * Turns the payload lines, normalized prices and computed amounts of an invoice into line and VAT
 * summary rows, and writes a fetched NBP exchange rate onto a stored invoice. The line and summary
 * writers use the connection they are given, so their rows stand or fall with the caller's
 * transaction, while store_nbp_rate takes its own connection from the pool. The rate writers that
 * borrow a connection share one helper, which adds Polish context to an error and logs it; the
 * pool variant adds the same context but does not log.
 */
#include "invoices/save_support.hpp"

#include <fmt/format.h>

#include "db/validation.hpp"
#include "fa3/builder.hpp"
#include "invoice_rules/field_checks.hpp"
#include "invoices/store.hpp"
#include "invoices/store_edit.hpp"
#include "invoices/store_parts.hpp"
#include "nbp/client.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::invoices {

namespace {

using db::Row;
using namespace db::models;

} // namespace

namespace {

// "szt." when the unit is left out, except on a line that states its own
// figures (an imported document): what the document leaves out stays out.
std::optional<std::string> line_unit(const CreateInvoiceLinePayload& line, bool stated) {
    // A given unit is kept as it is, even an empty one; only an absent unit gets as far as the
    // default.
    if (line.unit) return line.unit;
    if (stated) return std::nullopt;
    return std::string("szt.");
}

} // namespace

// prices and amounts.lines are read by the index of the line without a bounds check, so both must
// hold an entry for each line. stated.lines may be shorter or empty: a line past its end counts as
// not stated.
Result<void> insert_line_items(db::Connection& connection, std::int64_t invoice_id,
                               const std::vector<CreateInvoiceLinePayload>& lines,
                               const std::vector<NormalizedLinePrice>& prices, const InvoiceAmounts& amounts,
                               const StatedAmounts& stated) {
    // An empty code is stored as no code.
    const auto code = [](const std::optional<std::string>& text) {
        return text && text->empty() ? std::nullopt : text;
    };
    std::vector<db::models::InvoiceLineItem> rows;
    rows.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        db::models::InvoiceLineItem row;
        row.invoice_id = invoice_id;
        row.line_number = static_cast<std::int64_t>(i + 1);
        row.is_before_correction = l.is_before_correction.value_or(false);
        row.name = l.name;
        row.pkwiu = code(l.pkwiu);
        row.gtu_code = code(l.gtu_code);
        row.unit = line_unit(l, i < stated.lines.size() && stated.lines[i]);
        row.quantity = l.quantity;
        row.unit_net_price = prices[i].unit_net_price;
        row.net_amount = amounts.lines[i].net;
        row.vat_rate = l.vat_rate;
        row.vat_amount = amounts.lines[i].vat;
        row.gross_amount = amounts.lines[i].gross;
        row.discount_percent = l.discount_percent;
        row.cn_code = code(l.cn_code);
        row.description = l.description;
        row.vat_exemption_reason_type = l.vat_exemption_reason_type;
        row.vat_exemption_reason = l.vat_exemption_reason;
        row.calc_mode = prices[i].calc_mode;
        row.deposit_per_unit = l.deposit_per_unit;
        rows.push_back(std::move(row));
    }
    return store::insert_line_items(connection, rows);
}

Result<void> insert_vat_summary(db::Connection& connection, std::int64_t invoice_id, const InvoiceAmounts& amounts) {
    // The first row that fails ends the loop with its error; rows written before it are left for
    // the caller's transaction to undo.
    for (const auto& [rate, sums] : amounts.vat_summary)
        TRY(store::insert_vat_summary_row(connection, invoice_id, rate, sums.net, sums.vat, sums.gross));
    return {};
}

Result<std::int64_t> store_nbp_rate(const db::Pool& pool, const ExchangeRateInfo& rate, std::int64_t invoice_id,
                                    std::int64_t company_id) {
    // The lambda gathers both failures, no connection and a failed update, in one result, so the
    // context below covers either. A TRY directly in the function body would return the pool's
    // error without it.
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return store::set_nbp_rate(*connection, invoice_id, company_id, rate.rate, rate.date, rate.table_no);
    }();
    if (!changed) return fail(changed.error().context("Nie udało się zapisać kursu NBP"));
    return changed;
}

namespace {

// Only an error is logged. A changed count of 0 passes through as success, so a caller that needs
// the document to exist has to look at the count.
Result<std::int64_t> logged_rate_write(Result<std::int64_t> changed) {
    if (changed) return changed;
    auto error = changed.error().context("Nie udało się zapisać kursu NBP");
    log::error(nbp::log_target, "{}", error.text());
    return fail(std::move(error));
}

} // namespace

Result<std::int64_t> store_company_nbp_rate(db::Connection& connection, const ExchangeRateInfo& rate,
                                            std::int64_t invoice_id, std::int64_t company_id) {
    return logged_rate_write(
        store::set_nbp_rate(connection, invoice_id, company_id, rate.rate, rate.date, rate.table_no));
}

Result<std::int64_t> store_nbp_rate_by_id(db::Connection& connection, const ExchangeRateInfo& rate,
                                          std::int64_t invoice_id) {
    return logged_rate_write(store::set_nbp_rate_by_id(connection, invoice_id, rate));
}

Result<std::int64_t> store_nbp_rate_by_ksef_number(db::Connection& connection, const ExchangeRateInfo& rate,
                                                   std::string_view ksef_number, std::int64_t company_id) {
    return logged_rate_write(store::set_nbp_rate_by_ksef_number(connection, ksef_number, company_id, rate));
}

} // namespace app_lib::invoices
