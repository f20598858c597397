/*
 * Checks the additional parties of an invoice before a save and writes the child rows and the
 * exchange rate of an invoice. Countries already stored with an invoice or template can be read
 * first and passed to the party check, which then tolerates an unchanged old code. The insert
 * functions work on the caller's connection, open no transaction and stop at the first failure, so
 * undoing rows already written is up to the caller. The functions that take a pool borrow a
 * connection for their one statement.
 */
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

namespace {

// Shared by the invoice and template lookups. The statement must have one placeholder, for the
// owner id, and return the columns name and country_code. Borrowing, querying and mapping sit in
// one lambda, so a failure in any of them gets the caller's text; it is returned without being
// logged here.
Result<std::vector<PartyCountry>> party_countries(const db::Pool& pool, std::string_view sql, std::int64_t owner,
                                                  std::string_view failure) {
    auto read = [&]() -> Result<std::vector<PartyCountry>> {
        auto connection = TRY(pool->acquire());
        return connection->query_all(
            sql,
            [](const Row& row) -> Result<PartyCountry> {
                return PartyCountry{TRY(row.get<std::string>("name")), TRY(row.get<std::string>("country_code"))};
            },
            owner);
    }();
    if (!read) return fail(read.error().context(failure));
    return read;
}

} // namespace

Result<std::vector<PartyCountry>> invoice_podmiot3_countries(const db::Pool& pool, std::int64_t invoice_id) {
    return party_countries(pool, "SELECT name, country_code FROM invoice_additional_subjects WHERE invoice_id = ?",
                           invoice_id, "Nie udało się odczytać kodów krajów Podmiot3 faktury");
}

Result<std::vector<PartyCountry>> template_podmiot3_countries(const db::Pool& pool, std::int64_t template_id) {
    return party_countries(pool, "SELECT name, country_code FROM template_additional_subjects WHERE template_id = ?",
                           template_id, "Nie udało się odczytać kodów krajów Podmiot3 szablonu");
}

// Works on its own copy of the party and returns it with defaults filled in and codes normalised,
// so the caller must save the returned value and not the one it passed. A null source_parties
// means there is no stored document to compare with, and the country code is then checked
// strictly.
Result<AdditionalSubjectPayload> validate_additional_subject(AdditionalSubjectPayload party,
                                                             const std::vector<PartyCountry>* source_parties) {
    auto refuse = [&](const Error& error) { return fail(error.context(fmt::format("Podmiot3 \"{}\"", party.name))); };
    // Stored parties are matched by exact name, so a renamed party counts as new. The loop runs to
    // the end, and of two stored parties with the same name the later one is used. The pointer
    // looks into the caller's vector and is used only during this call.
    const PartyCountry* source = nullptr;
    if (source_parties)
        for (const auto& candidate : *source_parties)
            if (candidate.name == party.name) source = &candidate;
    if (!party.tax_id_type) party.tax_id_type = "NIP";
    // A missing or blank code is filled without a dictionary check: from the matched stored party
    // if there is one, otherwise with "PL".
    if (!party.country_code || util::is_blank(*party.country_code)) {
        party.country_code = source ? source->country_code : "PL";
    } else {
        // With a matched party, its old code passes even when it is outside the dictionary, so an
        // old document can be saved again unchanged. The same code on a new party is refused.
        auto checked = source ? validate_country_code_if_changed(*party.country_code, source->country_code)
                              : validate_country_code(*party.country_code);
        if (!checked) return refuse(checked.error());
        party.country_code = *checked;
    }
    // The address check takes the country code, so it has to come after the code has been filled
    // in or normalised above.
    auto lines = validate_address_lines(*party.country_code, party.address_line1, party.address_line2);
    if (!lines) return refuse(lines.error());
    party.address_line1 = lines->line1;
    party.address_line2 = lines->line2;
    return party;
}

namespace {

// "szt." when the unit is left out, except on a line that states its own
// figures (an imported document): what the document leaves out stays out.
std::optional<std::string> line_unit(const CreateInvoiceLinePayload& line) {
    // A given unit wins, even an empty one. A line with no unit and no net amount gets "szt."; a
    // line with no unit but a net amount of its own gets none.
    if (line.unit) return line.unit;
    if (line.net_amount) return std::nullopt;
    return std::string("szt.");
}

} // namespace

// The three lists run in parallel: prices and amounts.lines need an entry for each line, in the
// same order, and this is not checked here. Net, VAT and gross are taken from amounts, not from
// the payload line.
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
        // One prepared statement serves all lines. SQLite accepts new bindings only after a reset,
        // so the reset has to come before bind_all on every pass.
        TRY(statement.reset());
        TRY(statement.bind_all(
            invoice_id, static_cast<std::int64_t>(i + 1), l.is_before_correction.value_or(false), l.name, code(l.pkwiu),
            code(l.gtu_code), line_unit(l), l.quantity, prices[i].unit_net_price, amounts.lines[i].net, l.vat_rate,
            amounts.lines[i].vat, amounts.lines[i].gross, l.discount_percent, code(l.cn_code), l.description,
            l.vat_exemption_reason_type, l.vat_exemption_reason, prices[i].calc_mode, l.deposit_per_unit));
        // Stepping is what executes the INSERT; the loop has nothing to read and just runs the
        // statement to its end.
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

Result<void> insert_additional_subject_rows(db::Connection& connection, std::int64_t invoice_id,
                                            const std::vector<AdditionalSubjectPayload>& parties) {
    // The order counter starts at 0 and keeps the parties in the order given, which
    // load_invoice_full restores by sorting on sort_order. The "NIP" and "PL" fallbacks give a
    // party without these values the same defaults that validate_additional_subject uses.
    std::int64_t order = 0;
    for (const auto& p : parties)
        TRY(connection.execute(
            "INSERT INTO invoice_additional_subjects (invoice_id, contractor_id, name, short_name, nip, tax_id_type, "
            "tax_id_value, country_code, street, building_number, apartment_number, postal_code, city, address_line1, "
            "address_line2, rola, rola_inna, opis_roli, udzial, nr_klienta, sort_order) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            invoice_id, p.contractor_id, p.name, p.short_name, p.nip, p.tax_id_type.value_or("NIP"), p.tax_id_value,
            p.country_code.value_or("PL"), p.street, p.building_number, p.apartment_number, p.postal_code, p.city,
            p.address_line1, p.address_line2, p.rola, p.rola_inna, p.opis_roli, p.udzial, p.nr_klienta, order++));
    return {};
}

// Returns the number of updated rows. An invoice that is missing or belongs to another company
// gives 0 and no error, so the caller has to look at the count.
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
