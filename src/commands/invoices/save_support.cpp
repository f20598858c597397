#include "commands/invoices/save_support.hpp"

#include <fmt/format.h>

#include "commands/invoices/field_checks.hpp"
#include "db/validation.hpp"
#include "invoice_xml/builder.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::commands::invoices {

namespace {

using db::Row;
using namespace db::models;

} // namespace

Result<std::int64_t> upsert_contractor_by_nip(db::Connection& connection, const ContractorSnapshot& s,
                                              std::int64_t company_id) {
    std::optional<std::int64_t> existing;
    if (s.nip)
        existing = TRY(connection.query_optional(
            "SELECT id FROM contractors WHERE nip = ? AND (company_id = ? OR company_id IS NULL) AND is_active = 1 "
            "LIMIT 1",
            [](const Row& row) { return row.get<std::int64_t>("id"); }, *s.nip, company_id));
    auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
    if (existing) {
        TRY(connection.execute(
            "UPDATE contractors SET name = ?, street = ?, building_number = ?, apartment_number = ?, postal_code = ?, "
            "city = ?, country_code = ?, address_line1 = ?, address_line2 = ?, updated_at = datetime('now') WHERE id = "
            "?",
            s.name, text(s.street), text(s.building_number), text(s.apartment_number), text(s.postal_code),
            text(s.city), s.country_code, s.address_line1, s.address_line2, *existing));
        return *existing;
    }
    TRY(connection.execute(
        "INSERT INTO contractors (name, short_name, nip, tax_id_type, tax_id_value, street, building_number, "
        "apartment_number, postal_code, city, country_code, is_jst, is_gv, address_line1, address_line2, company_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.name, text(s.short_name), text(s.nip), s.tax_id_type, text(s.tax_id_value), text(s.street),
        text(s.building_number), text(s.apartment_number), text(s.postal_code), text(s.city), s.country_code, s.is_jst,
        s.is_gv, s.address_line1, s.address_line2, company_id));
    return connection.last_insert_rowid();
}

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
        TRY(connection.execute("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                               "gross_amount) VALUES (?, ?, ?, ?, ?)",
                               invoice_id, rate, sums.net, sums.vat, sums.gross));
    return {};
}

Result<std::int64_t> store_nbp_rate(const db::Pool& pool, const ExchangeRateInfo& rate, std::int64_t invoice_id,
                                    std::int64_t company_id) {
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return connection->execute("UPDATE invoices SET nbp_rate = ?, nbp_rate_date = ?, nbp_rate_table_no = ?, "
                                   "updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                                   rate.rate, rate.date, rate.table_no, invoice_id, company_id);
    }();
    if (!changed) return fail(changed.error().context("Nie udało się zapisać kursu NBP"));
    return changed;
}

} // namespace app_lib::commands::invoices
