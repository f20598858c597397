#include "invoices/save_support.hpp"

#include <fmt/format.h>

#include "db/validation.hpp"
#include "fa3/builder.hpp"
#include "invoice_rules/field_checks.hpp"
#include "invoices/store.hpp"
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
std::optional<std::string> line_unit(const CreateInvoiceLinePayload& line) {
    if (line.unit) return line.unit;
    if (line.net_amount) return std::nullopt;
    return std::string("szt.");
}

} // namespace

Result<void> insert_line_items(db::Connection& connection, std::int64_t invoice_id,
                               const std::vector<CreateInvoiceLinePayload>& lines,
                               const std::vector<NormalizedLinePrice>& prices, const InvoiceAmounts& amounts) {
    auto statement = TRY(connection.prepare(
        "INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, "
        "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, cn_code, "
        "description, vat_exemption_reason_type, vat_exemption_reason, calc_mode, deposit_per_unit) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // An empty code is stored as no code.
    const auto code = [](const std::optional<std::string>& text) {
        return text && text->empty() ? std::nullopt : text;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        TRY(statement.reset());
        TRY(statement.bind_all(
            invoice_id, static_cast<std::int64_t>(i + 1), l.is_before_correction.value_or(false), l.name, code(l.pkwiu),
            code(l.gtu_code), line_unit(l), l.quantity, prices[i].unit_net_price, amounts.lines[i].net, l.vat_rate,
            amounts.lines[i].vat, amounts.lines[i].gross, l.discount_percent, code(l.cn_code), l.description,
            l.vat_exemption_reason_type, l.vat_exemption_reason, prices[i].calc_mode, l.deposit_per_unit));
        while (TRY(statement.step())) {
        }
    }
    return {};
}

Result<void> insert_vat_summary(db::Connection& connection, std::int64_t invoice_id, const InvoiceAmounts& amounts) {
    for (const auto& [rate, sums] : amounts.vat_summary)
        TRY(store::insert_vat_summary_row(connection, invoice_id, rate, sums.net, sums.vat, sums.gross));
    return {};
}

Result<std::int64_t> store_nbp_rate(const db::Pool& pool, const ExchangeRateInfo& rate, std::int64_t invoice_id,
                                    std::int64_t company_id) {
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return store::set_nbp_rate(*connection, invoice_id, company_id, rate.rate, rate.date, rate.table_no);
    }();
    if (!changed) return fail(changed.error().context("Nie udało się zapisać kursu NBP"));
    return changed;
}

} // namespace app_lib::invoices
