/*
 * Reads an invoice XML document and turns it into the payload of a new invoice of the active
 * company, which is either handed to the editor or stored at once. Both commands parse the text
 * first and then go through import_parsed_invoice, which needs the company's NIP before anything
 * else because the direction, the counterparty and the link searches follow from it. The payload
 * is built once the corrected invoices are looked up, the advance invoices are searched with the
 * buyer taken from that payload, and the stated figures are compared last. Links that cannot be
 * made and totals that differ end as warnings for the user; a missing NIP or a failed duplicate
 * count ends the import.
 */
#include "commands/invoices/xml_import.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/active_company.hpp"
#include "commands/held_writes.hpp"
#include "companies/store.hpp"
#include "fa3/builder.hpp"
#include "fa3/fa_helpers.hpp"
#include "fa3/import_mappings.hpp"
#include "invoices/create.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/util.hpp"

namespace app_lib::commands::invoice_commands {

namespace {

using db::models::CorrectedInvoiceRefPayload;
using db::models::CreateInvoicePayload;
using ksef::xml_parser::ParsedFaCorrectedRef;
using ksef::xml_parser::ParsedFaInvoice;
using ksef::xml_parser::ParsedFaParty;
using ksef::xml_parser::TaxIdType;

constexpr std::string_view xml_import_target = "app_lib::commands::invoices::xml_import";

// An advance or a settlement invoice states totals of its own: an advance's
// lines describe what it is paid on, a settlement's lines are the whole sale
// before the advances it deducts.
bool states_totals_apart(const ParsedFaInvoice& parsed) {
    // For these two types check_stated_figures keeps the document's totals even when
    // compare_totals finds them different from the lines, and gives no warning.
    return parsed.invoice_type == db::InvoiceType::Advance || parsed.invoice_type == db::InvoiceType::Settlement;
}

// The name comes from the caller because it is what tells the accounts apart in the payload:
// build_import_payload gives none for the seller's ordinary accounts and factor_account_name for a
// factor's, while both get the kind "bank".
db::models::CreateInvoiceBankAccountPayload account_payload(const ksef::xml_parser::ParsedFaBankAccount& account,
                                                            std::optional<std::string> name) {
    db::models::CreateInvoiceBankAccountPayload entry;
    entry.kind = "bank";
    entry.account_name = std::move(name);
    entry.account_number = account.account_number;
    entry.swift = account.swift;
    entry.bank_name = account.bank_name;
    entry.opis_rachunku = account.opis_rachunku;
    return entry;
}

// The identifiers are compared as exact text, and a document without a seller identifier counts as
// received. import_parsed_invoice and build_import_payload both decide the direction here, so the
// link searches and the payload cannot disagree about it.
bool is_issued_by(const ParsedFaInvoice& parsed, std::string_view company_nip) {
    return parsed.seller.tax_id_value && *parsed.seller.tax_id_value == company_nip;
}

void set_counterparty(CreateInvoicePayload& payload, const ParsedFaParty& party) {
    payload.contractor_name = party.name;
    // Only an identifier of the NIP type fills contractor_nip; any other stays in the type and
    // value pair below. import_parsed_invoice later takes contractor_nip as the settlement's
    // buyer, so a foreign identifier must not end up in it.
    if (party.tax_id_type == TaxIdType::Nip) payload.contractor_nip = party.tax_id_value;
    payload.contractor_tax_id_type = std::string(ksef::xml_parser::tax_id_type_text(party.tax_id_type));
    payload.contractor_tax_id_value = party.tax_id_value;
    payload.contractor_street = party.street;
    payload.contractor_building_number = party.building_number;
    payload.contractor_apartment_number = party.apartment_number;
    payload.contractor_postal_code = party.postal_code;
    payload.contractor_city = party.city;
    payload.contractor_country_code = party.country_code;
    payload.contractor_is_jst = party.is_jst;
    payload.contractor_is_gv = party.is_gv;
    payload.contractor_address_line1 = party.address_line1;
    payload.contractor_address_line2 = party.address_line2;
}

// Two decimals with a decimal comma, as the user reads amounts.
std::string amount_text(double amount) {
    auto text = fmt::format("{:.2f}", amount);
    // fmt writes a dot here whatever the locale, so one replacement is enough: 1234.5 becomes
    // "1234.50" and then "1234,50". Thousands are not grouped.
    if (auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
    return text;
}

// The texts of unresolved corrected invoices: a received invoice keeps their
// data in the fields of an invoice outside the application, an issued one
// asks the user to pick the original by hand.
std::vector<CorrectedInvoiceRefPayload>
backup_missing_corrected_invoice_text(bool kept_outside_application, std::vector<CorrectedInvoiceRefPayload> unresolved,
                                      std::vector<std::string>& warnings) {
    // Leaving early keeps a document with nothing unresolved from producing a warning with an
    // empty list of numbers.
    if (unresolved.empty()) return unresolved;
    std::string numbers;
    for (const auto& ref : unresolved) {
        if (!numbers.empty()) numbers += ", ";
        numbers += ref.invoice_number;
    }
    if (kept_outside_application) {
        warnings.push_back(fmt::format("Nie znaleziono w aplikacji faktury korygowanej {}. Jej dane przepisano z XML "
                                       "do pól faktury spoza aplikacji.",
                                       numbers));
        // The references go back unchanged and end up in the payload's corrected_invoice_refs; for
        // an issued invoice the empty list below leaves that field empty, and the warning is all
        // that remains of them.
        return unresolved;
    }
    warnings.push_back(fmt::format("Nie znaleziono w aplikacji faktury korygowanej {}. Wskaż ją ręcznie w formularzu "
                                   "na liście \"Korygowane faktury\".",
                                   numbers));
    return {};
}

// The document's stated totals beside the sums of its lines as they will be
// stored, per FA(3) rate bucket. Lines and totals agree when every
// difference stays within a grosz per line summed (the rounding a document
// may do line by line).
struct TotalsComparison {
    // Starts true and is only ever cleared, so one differing bucket or a differing gross total is
    // enough. The sums below are kept for the warning text, whatever the outcome.
    bool agree = true;
    double stated_net = 0, stated_vat = 0, stated_gross = 0;
    double lines_net = 0, lines_vat = 0, lines_gross = 0;
};

// Expects lines[i] to hold the amounts of parsed.line_items[i]; the loop stops at the shorter of
// the two. Net and VAT are compared per bucket, the gross only for the whole document.
TotalsComparison compare_totals(const ParsedFaInvoice& parsed, const std::vector<invoices::LineAmounts>& lines) {
    struct Sums {
        double net = 0, vat = 0;
        int lines = 0;
    };
    std::map<int, Sums> stated, computed;
    TotalsComparison out;
    for (const auto& row : parsed.vat_summary) {
        auto bucket = invoice_xml::vat_rate_bucket(row.vat_rate);
        // Rates that vat_rate_bucket does not place in a bucket are summed together under -1, on
        // the stated and on the computed side alike, so they still take part in the comparison.
        auto& sums = stated[bucket ? *bucket : -1];
        sums.net += row.net_amount;
        sums.vat += row.vat_amount;
        out.stated_net += row.net_amount;
        out.stated_vat += row.vat_amount;
    }
    for (std::size_t i = 0; i < parsed.line_items.size() && i < lines.size(); ++i) {
        const auto& line = parsed.line_items[i];
        // A correction lists a line as it was and as it is now, and its totals state the
        // difference. A line of 100.00 before and 80.00 after therefore adds -100.00 + 80.00 =
        // -20.00 to its bucket. Both lines count towards the tolerance.
        const double sign = line.is_before_correction ? -1.0 : 1.0;
        auto bucket = invoice_xml::vat_rate_bucket(line.vat_rate);
        auto& sums = computed[bucket ? *bucket : -1];
        sums.net += sign * lines[i].net;
        sums.vat += sign * lines[i].vat;
        ++sums.lines;
        out.lines_net += sign * lines[i].net;
        out.lines_vat += sign * lines[i].vat;
    }
    out.stated_net = util::round2(out.stated_net);
    out.stated_vat = util::round2(out.stated_vat);
    // The gross is the document's own figure, not net plus VAT, so it can differ from the sums
    // above without any bucket being wrong.
    out.stated_gross = parsed.gross_total;
    out.lines_net = util::round2(out.lines_net);
    out.lines_vat = util::round2(out.lines_vat);
    out.lines_gross = util::round2(out.lines_net + out.lines_vat);
    // agree is still true here, so a document without lines keeps its stated totals whatever they
    // are.
    if (parsed.line_items.empty()) return out; // nothing to disagree with
    // The allowance grows with the lines: a bucket of two lines may differ by 0.02, so 100.02
    // against 100.00 passes and 100.03 does not. A bucket without lines still gets one grosz, and
    // 1e-9 absorbs the binary error of the subtraction, without which a difference of exactly one
    // grosz could fail.
    auto within = [](double a, double b, int lines) { return std::fabs(a - b) <= 0.01 * std::max(lines, 1) + 1e-9; };
    // Both maps are walked so that a bucket found on one side only is compared with zero. Walking
    // the stated side alone would miss lines at a rate the document's summary does not mention.
    // Buckets on both sides are checked twice, with the same result.
    for (const auto& source : {stated, computed})
        for (const auto& [bucket, ignored] : source) {
            const auto s = stated.contains(bucket) ? stated.at(bucket) : Sums{};
            const auto c = computed.contains(bucket) ? computed.at(bucket) : Sums{};
            if (!within(s.net, c.net, c.lines) || !within(s.vat, c.vat, c.lines)) out.agree = false;
        }
    // The gross has no bucket, so its allowance counts all the document's lines: five lines allow
    // 0.05.
    if (!within(out.stated_gross, out.lines_gross, static_cast<int>(parsed.line_items.size()))) out.agree = false;
    return out;
}

// The document's totals as the store keeps them: its VAT rows by rate text,
// the net and VAT totals their sums, the gross total its P_15.
invoices::StatedTotals stated_totals_of(const ParsedFaInvoice& parsed) {
    // Rows with the same rate text merge into one entry: 100.00 with VAT 23.00 and 50.00 with VAT
    // 11.50 give 150.00, 34.50 and a gross of 184.50. The overall net and VAT are summed unrounded
    // and rounded once at the end. The overall gross is copied from the document and need not
    // equal the sum of the entries' gross amounts.
    invoices::StatedTotals totals;
    double net_sum = 0;
    double vat_sum = 0;
    for (const auto& row : parsed.vat_summary) {
        auto& entry = totals.vat_summary[row.vat_rate];
        entry.net = util::round2(entry.net + row.net_amount);
        entry.vat = util::round2(entry.vat + row.vat_amount);
        entry.gross = util::round2(entry.net + entry.vat);
        net_sum += row.net_amount;
        vat_sum += row.vat_amount;
    }
    totals.net_total = util::round2(net_sum);
    totals.vat_total = util::round2(vat_sum);
    totals.gross_total = parsed.gross_total;
    return totals;
}

// What the search for corrected invoices leaves behind: ids for the payload's
// original_invoice_ids, and references that matched nothing but carry a number and an issue date.
// An entry whose search failed or matched several invoices is in neither list and shows up only as
// a warning.
struct CorrectionLinks {
    std::vector<std::int64_t> found_ids;
    std::vector<CorrectedInvoiceRefPayload> unresolved;
};

// The key "KSeF" searches by KSeF number, any other by invoice number. The connection goes back to
// the pool on return, so a caller trying two keys never holds two, and a failure to get one
// reaches the caller as a failed lookup.
Result<std::vector<std::int64_t>> find_original(const db::Pool& pool, std::string_view key, const std::string& value,
                                                const ParsedFaCorrectedRef& ref, std::int64_t company_id,
                                                db::Direction direction) {
    auto connection = TRY(pool->acquire());
    // Only originals that reached KSeF (or came from it) and are not corrections themselves.
    return invoices::store::find_correctable(*connection,
                                             key == "KSeF" ? invoices::store::ReferenceKey::KsefNumber
                                                           : invoices::store::ReferenceKey::InvoiceNumber,
                                             value, ref.issue_date, company_id, direction);
}

// Each reference is searched by KSeF number first and by invoice number second, stopping at the
// first key that gives exactly one invoice. A failed or ambiguous search by the first key does not
// end the attempt: if the number then finds one invoice, the link is made and the earlier message
// is dropped.
CorrectionLinks link_corrected_invoices(const db::Pool& pool, const ParsedFaInvoice& parsed, std::int64_t company_id,
                                        db::Direction direction, std::vector<std::string>& warnings) {
    CorrectionLinks links;
    for (const auto& ref : parsed.corrected_invoice_refs) {
        if (!ref.ksef_number && !ref.invoice_number) {
            log::warn(xml_import_target, "Corrected invoice entry has no ksef_number or invoice_number");
            warnings.emplace_back(
                "Powiązanie korekty nie zawiera numeru KSeF ani numeru faktury — nie można wyszukać oryginalnej "
                "faktury.");
            continue;
        }
        std::optional<std::int64_t> found;
        std::optional<std::string> message;
        // The order matters: the KSeF number comes first because it identifies one document, while
        // an invoice number can repeat between sellers.
        const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
            {"KSeF", &ref.ksef_number},
            {"nr", &ref.invoice_number},
        };
        for (const auto& [key, value] : keys) {
            if (!*value) continue;
            auto ids = find_original(pool, key, **value, ref, company_id, direction);
            if (!ids) {
                log::warn(xml_import_target, "Failed to look up correction link by {} {}: {}", key, **value,
                          ids.error().text());
                // Only the first problem is kept for the user, so a reference gives at most one
                // warning; the log gets each of them.
                if (!message)
                    message = fmt::format("Błąd wyszukiwania powiązania korekty ({}: {}): {}", key, **value,
                                          ids.error().text());
                continue;
            }
            if (ids->size() == 1) {
                found = ids->front();
                break;
            }
            if (ids->size() > 1) {
                log::warn(xml_import_target, "Correction link by {} {}: more than one candidate", key, **value);
                if (!message)
                    message = fmt::format(
                        "Faktura korygowana {} pasuje do kilku faktur w aplikacji — wskaż ją ręcznie w formularzu.",
                        **value);
            }
        }
        if (found) {
            links.found_ids.push_back(*found);
        } else if (message) {
            // A failed or ambiguous search comes before the "not found" case below. The invoice
            // may well be in the application then, so its data must not be passed on as that of an
            // invoice outside it.
            warnings.push_back(std::move(*message));
        } else if (ref.invoice_number && ref.issue_date) {
            // Reached when the searches worked and found nothing. The kept reference needs both
            // number and issue date; the KSeF number goes along if there is one.
            links.unresolved.push_back({*ref.invoice_number, *ref.issue_date, ref.ksef_number});
        } else {
            // One of the two numbers is present, since entries without either were skipped at the
            // top of the loop. An entry with a KSeF number alone is named by it here.
            const auto name = ref.invoice_number.value_or(ref.ksef_number.value_or(""));
            log::warn(xml_import_target, "Corrected invoice entry {} lacks number or issue date", name);
            warnings.push_back(
                fmt::format("Pominięto fakturę korygowaną {}: w XML brakuje jej numeru albo daty wystawienia.", name));
        }
    }
    return links;
}

// The advance invoices a settlement invoice deducts, among the company's own
// advance invoices of its direction: by KSeF number, else by number. Only
// those its save would take for the document's buyer are linked; of the
// others the user is told why.
std::vector<std::int64_t> link_advance_invoices(const db::Pool& pool, const ParsedFaInvoice& parsed,
                                                std::int64_t company_id, db::Direction direction,
                                                const invoices::ContractorFilter& buyer,
                                                std::vector<std::string>& warnings) {
    std::vector<std::int64_t> ids;
    if (parsed.invoice_type != db::InvoiceType::Settlement) return ids;
    for (const auto& advance : parsed.advance_invoices) {
        // The key is chosen once: with a KSeF number present the invoice number is not tried, even
        // if the first finds nothing. This differs from link_corrected_invoices, which goes on to
        // the second key.
        const bool by_ksef = advance.ksef_number.has_value();
        const std::string value = advance.ksef_number.value_or(advance.number.value_or(""));
        if (value.empty()) continue;
        // Set by the lambda below when the advance was found but may not be settled by this buyer.
        // It is kept apart from the lambda's result so that the warning can give the reason
        // instead of saying that nothing was found.
        std::optional<Error> refused;
        auto found = [&]() -> Result<std::vector<std::int64_t>> {
            auto connection = TRY(pool->acquire());
            auto matches = TRY(invoices::store::find_advance(*connection,
                                                             by_ksef ? invoices::store::ReferenceKey::KsefNumber
                                                                     : invoices::store::ReferenceKey::InvoiceNumber,
                                                             value, company_id, direction));
            // The check needs a single invoice, so none or several go back as they are and the
            // size test after the lambda keeps them from being linked.
            if (matches.size() != 1) return matches;
            auto settleable = invoices::check_settleable_advance(*connection, matches.front(), company_id, buyer);
            // Invalid means that the rules refused this advance; any other kind means that the
            // check itself could not be carried out, and it is returned as an error so that it
            // gets logged.
            if (!settleable && settleable.error().kind != ErrorKind::Invalid) return fail(settleable.error());
            if (!settleable) refused = std::move(settleable.error());
            return matches;
        }();
        if (found && found->size() == 1 && !refused) {
            ids.push_back(found->front());
            continue;
        }
        if (!found)
            log::warn(xml_import_target, "Failed to look up advance invoice {}: {}", value, found.error().text());
        if (refused)
            warnings.push_back(
                fmt::format("{} — rozliczenie zachowa kwoty z pliku XML bez powiązania z nią.", refused->text()));
        else
            warnings.push_back(fmt::format("Nie znaleziono w aplikacji faktury zaliczkowej {} — rozliczenie zachowa "
                                           "kwoty z pliku XML bez powiązania z nią.",
                                           value));
    }
    return ids;
}

// The lines of the payload with the document's figures for them, and the totals saving them stores.
void take_lines(XmlImportResult& result, std::vector<db::models::CreateInvoiceLinePayload> lines,
                invoices::StatedAmounts amounts) {
    // The figures are matched to the lines by position, so both lists must have the same length.
    // Entries added here carry no stated figures, as happens when editor_lines supplies lines the
    // document does not have.
    amounts.lines.resize(lines.size());
    result.payload.line_items = std::move(lines);
    // Copies the lines just placed in the payload, so it has to follow that assignment. The copy
    // records which lines the stated amounts belong to.
    result.source = {result.payload.line_items, std::move(amounts)};
    // Without a usable price mode there is nothing to compute from, and the totals keep the value
    // they had.
    if (auto prices = invoices::normalize_line_price_mode(result.payload.line_items)) {
        const auto computed =
            invoices::compute_invoice_amounts(result.payload.line_items, *prices, result.source.amounts);
        result.totals = {computed.net_total, computed.vat_total, computed.gross_total};
    }
}

// An issued document opens in the editor: an advance invoice without lines
// gets the lines of its advance there.
Result<XmlImportResult> parse_invoice_xml(const CommandContext& context, std::string xml_content) {
    auto parsed = TRY(ksef::xml_parser::parse_fa_xml(xml_content));
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // The guard lives until the function returns, so the pool it gives stays available through the
    // whole import and all its searches.
    auto guard = app_state::read_db_pool(*context.state);
    auto result = TRY(import_parsed_invoice(*guard, company_id, parsed));
    // The import has already filled the payload with the document's lines, here none; this second
    // call replaces them and computes the totals again. take_lines receives the amounts by value,
    // so they have left result.source before it is reassigned. For types other than an advance
    // editor_lines is empty as well and nothing changes.
    if (result.payload.direction == db::Direction::Issued && parsed.line_items.empty())
        take_lines(result, editor_lines(parsed), std::move(result.source.amounts));
    return result;
}

// The document read again and stored as it states itself, its figures kept
// where they agree with its own lines.
Result<db::models::InvoiceWithDetails> save_invoice_xml(const CommandContext& context, std::string xml_content) {
    auto parsed = TRY(ksef::xml_parser::parse_fa_xml(xml_content));
    const auto company = TRY(active_company_in_environment(*context.state));
    invoices::NbpClientRateSource nbp(context.state->nbp_client);
    // NBP first: an environment switch never waits for the network.
    invoices::PrefetchedRates rates(nbp);
    // The same condition under which build_import_payload sets exchange_rate_info: a currency
    // other than PLN with either of the two rates. If one changes, the other must too, or the
    // prefetch will no longer match what the payload carries.
    const bool rate_given = parsed.currency_code != "PLN" && (parsed.exchange_rate || parsed.vat_exchange_rate);
    invoices::prefetch_create_rates(rates, parsed.currency_code, parsed.sale_date, parsed.issue_date, rate_given);
    // Parsing and the rate prefetch are done by now, so the work inside is limited to the
    // database. The company read above is passed along, and its id is used for both the import and
    // the save.
    invoices::CreatedInvoice created = TRY(held::on_held<invoices::CreatedInvoice>(
        held::held_by_state(*context.state, company), [&](const db::Pool& pool) -> Result<invoices::CreatedInvoice> {
            auto imported = TRY(import_parsed_invoice(pool, company.company_id, parsed));
            // The lines go in as the document has them: editor_lines is not used, so an advance
            // without lines is passed on without any, together with its stated totals.
            return invoices::create_imported_invoice(std::move(imported.payload), std::move(imported.source), pool,
                                                     rates, company.company_id);
        }));
    // The event needs the created invoice, so it must be sent before the move in the return
    // statement empties it. An application without an event sink skips it.
    if (auto* sink = context.app.events.get())
        invoices::emit_nbp_rate_missing(*sink, created.invoice.invoice, created.nbp_error);
    return std::move(created.invoice);
}

} // namespace

// The field source is not described here and so is not part of the record; editor_source_figures
// works it out again from the XML. The descriptor is built on the first call and shared by later
// ones.
const records::RecordDesc& describe(const XmlImportResult*) {
    using R = XmlImportResult;
    using records::field;
    static const records::RecordDesc desc("XmlImportResult", {
                                                                 field<&R::payload>("payload"),
                                                                 field<&R::duplicate_exists>("duplicate_exists"),
                                                                 field<&R::warnings>("warnings"),
                                                                 field<&R::totals>("totals"),
                                                             });
    return desc;
}

const records::RecordDesc& describe(const ImportTotals*) {
    using R = ImportTotals;
    using records::field;
    static const records::RecordDesc desc("ImportTotals", {
                                                              field<&R::net_total>("net_total"),
                                                              field<&R::vat_total>("vat_total"),
                                                              field<&R::gross_total>("gross_total"),
                                                          });
    return desc;
}

// Touches no database: the links are found beforehand and passed in, and the rest is copied from
// the parsed document. The direction decides whose data becomes the counterparty, the seller's for
// a received invoice and the buyer's for an issued one.
CreateInvoicePayload build_import_payload(const ParsedFaInvoice& parsed, std::string_view company_nip,
                                          std::vector<std::int64_t> original_invoice_ids,
                                          std::vector<CorrectedInvoiceRefPayload> corrected_invoice_refs) {
    CreateInvoicePayload p;
    const bool issued = is_issued_by(parsed, company_nip);
    p.direction = issued ? db::Direction::Issued : db::Direction::Received;
    p.invoice_type = parsed.invoice_type;
    p.invoice_number = parsed.invoice_number;
    p.issue_date = parsed.issue_date;
    p.sale_date = parsed.sale_date;
    p.period_start = parsed.period_start;
    p.period_end = parsed.period_end;
    p.due_date = parsed.due_date;
    // An issued invoice without a buyer leaves all contractor fields unset.
    if (!issued)
        set_counterparty(p, parsed.seller);
    else if (parsed.buyer)
        set_counterparty(p, *parsed.buyer);
    p.save_contractor = false;
    p.currency_code = parsed.currency_code;
    if (parsed.currency_code != "PLN") {
        // The document's general rate is preferred and its VAT rate stands in when there is none,
        // dated with the issue date in both cases. With a general rate of 4.25 and a VAT rate of
        // 4.30 the invoice gets 4.25 here and 4.30 in vat_exchange_rate. For PLN both rates are
        // ignored.
        if (const auto rate = parsed.exchange_rate ? parsed.exchange_rate : parsed.vat_exchange_rate)
            p.exchange_rate_info = db::models::ExchangeRateInfo{*rate, parsed.issue_date, std::nullopt};
        p.vat_exchange_rate = parsed.vat_exchange_rate;
    }
    p.payment_method = parsed.payment_method;
    for (const auto& account : parsed.bank_accounts) p.bank_accounts.push_back(account_payload(account, std::nullopt));
    for (const auto& account : parsed.payment.factor_accounts)
        p.bank_accounts.push_back(account_payload(account, std::string(ksef::xml_parser::factor_account_name)));
    p.is_paid = parsed.is_paid;
    p.payment_date = parsed.payment_date;
    p.payment_description = parsed.payment_description;
    p.is_split_payment = parsed.is_split_payment;
    p.is_cash_accounting = parsed.is_cash_accounting;
    p.is_self_billing = parsed.is_self_billing;
    p.is_reverse_charge = parsed.is_reverse_charge;
    p.issue_place = parsed.issue_place;
    p.margin_procedure_type = parsed.margin_procedure_type;
    p.correction_reason = parsed.correction_reason;
    p.correction_type = parsed.correction_type;
    p.correction_period = parsed.correction_period;
    p.line_items = invoice_xml::map_xml_line_items(parsed.line_items);
    // Every key is written: what the document does not give goes out as null.
    p.advance_invoice_ids = records::ThreeState<std::vector<std::int64_t>>::null();
    // An empty list is written as null, not as an empty array. The advance ids above start as null
    // too, and import_parsed_invoice replaces them only when it has linked some.
    if (original_invoice_ids.empty())
        p.original_invoice_ids = records::ThreeState<std::vector<std::int64_t>>::null();
    else
        p.original_invoice_ids = std::move(original_invoice_ids);
    p.corrected_invoice_refs = std::move(corrected_invoice_refs);
    p.allow_duplicate = false;
    p.additional_subjects = invoice_xml::map_xml_additional_subjects(parsed.additional_subjects);
    p.payment_adjustments = invoice_xml::map_xml_payment_adjustments(parsed.payment_adjustments);
    p.order = parsed.order;
    return p;
}

// The figures of the single lines are kept in any case; only the totals depend on the comparison.
// When they are left out, the amounts are worked out from the lines, as the warning says. A
// settlement stating 700.00 over lines of 1000.00 keeps its 700.00, because its type is exempt
// from the comparison.
StatedFigures check_stated_figures(const ParsedFaInvoice& parsed) {
    StatedFigures out;
    std::vector<invoices::LineAmounts> lines;
    for (const auto& line : parsed.line_items) {
        lines.push_back({line.net_amount, line.vat_amount, line.gross_amount});
        out.amounts.lines.emplace_back(lines.back());
    }
    const auto totals = compare_totals(parsed, lines);
    if (states_totals_apart(parsed) || totals.agree) {
        out.amounts.totals = stated_totals_of(parsed);
        return out;
    }
    out.warnings.push_back(fmt::format(
        "Sumy podane w pliku XML (netto {}, VAT {}, brutto {}) różnią się od sum pozycji faktury (netto {}, VAT {}, "
        "brutto {}). Po zapisie faktura będzie miała kwoty pozycji — sprawdź ją.",
        amount_text(totals.stated_net), amount_text(totals.stated_vat), amount_text(totals.stated_gross),
        amount_text(totals.lines_net), amount_text(totals.lines_vat), amount_text(totals.lines_gross)));
    return out;
}

// Gives the document's own lines, except for an advance invoice without any, which gets one line
// per row of its VAT summary. A row of 1000.00 net becomes one "Zaliczka" at quantity 1 and a unit
// net price of 1000.00, so its net amount equals the stated one.
std::vector<db::models::CreateInvoiceLinePayload> editor_lines(const ParsedFaInvoice& parsed) {
    if (!parsed.line_items.empty() || parsed.invoice_type != db::InvoiceType::Advance)
        return invoice_xml::map_xml_line_items(parsed.line_items);
    std::vector<db::models::CreateInvoiceLinePayload> lines;
    for (const auto& row : parsed.vat_summary) {
        db::models::CreateInvoiceLinePayload line;
        line.name = "Zaliczka";
        line.unit = "szt.";
        line.quantity = 1;
        line.unit_net_price = row.net_amount;
        line.vat_rate = row.vat_rate;
        line.is_before_correction = false;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Rebuilds from the XML the lines and figures that parse_invoice_xml works out for an issued
// document. Both take their lines from the same mapping and must go on doing so, since the figures
// are matched to them by position.
Result<invoices::SourceFigures> editor_source_figures(std::string_view xml_content) {
    const auto parsed = TRY(ksef::xml_parser::parse_fa_xml(xml_content));
    invoices::SourceFigures source{editor_lines(parsed), check_stated_figures(parsed).amounts};
    // The stated figures count only the document's own lines, so the list is empty for lines made
    // from the VAT summary and has to be lengthened to match them.
    source.amounts.lines.resize(source.lines.size());
    return source;
}

// Returns a warning text only when the document states an amount due that differs from the
// computed one. With a gross of 123.00, a charge of 10.00 and a deduction of 3.00 the computed
// amount is 130.00, and a stated 130.00 gives nothing. Without adjustments the gross total itself
// is compared.
std::optional<std::string> check_xml_amount_due(const ParsedFaInvoice& parsed) {
    if (!parsed.amount_due) return std::nullopt;
    using ksef::xml_parser::to_grosze;
    // The reader's own sum: gross total plus charges minus deductions, in whole grosze.
    const double computed =
        parsed.payment_adjustments.empty()
            ? parsed.gross_total
            : ksef::xml_parser::resolve_amount_due(parsed.gross_total, parsed.payment_adjustments, std::nullopt,
                                                   std::nullopt, parsed.invoice_number)
                  .value_or(parsed.gross_total);
    // Both sides are turned into whole grosze first, so that two doubles for the same amount do
    // not differ by a binary fraction.
    if (to_grosze(*parsed.amount_due) == to_grosze(computed)) return std::nullopt;
    return fmt::format("Kwota do zapłaty w pliku XML ({}) różni się od wyliczonej z sumy brutto i pozycji rozliczenia "
                       "({}). Po zapisie faktura będzie miała kwotę wyliczoną — sprawdź pozycje.",
                       amount_text(*parsed.amount_due), amount_text(computed));
}

// Shared by both commands, with the pool passed in so that each can hold it in its own way. Failed
// link searches become warnings, while a failed NIP read or duplicate count is returned as an
// error. It stores nothing itself.
Result<XmlImportResult> import_parsed_invoice(const db::Pool& pool, std::int64_t company_id,
                                              const ParsedFaInvoice& parsed) {
    // The lambda gives its connection back before the searches below take their own, so the import
    // never occupies two at a time.
    auto company_nip = [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        auto row = TRY(companies::read_company_nip_with(
            *connection, company_id, [](const db::Row& r) -> Result<std::optional<std::string>> {
                auto nip = r.get<std::optional<std::string>>("nip");
                if (nip) return *nip;
                // A NIP that cannot be read is logged and treated as missing, so the user gets the
                // message about completing the company data below.
                log::error(xml_import_target, "Failed to read company NIP from company_config: {}", nip.error().text());
                return std::nullopt;
            }));
        return row ? *row : std::nullopt;
    }();
    if (!company_nip) return fail(util::logged_error(company_nip.error().context("Nie udało się pobrać danych firmy")));
    // An empty NIP has to stop here: a document with an empty seller identifier would otherwise
    // equal it and be taken for an issued invoice.
    if (!*company_nip || (*company_nip)->empty())
        return fail("Firma nie ma skonfigurowanego NIP. Uzupełnij dane firmy w Ustawieniach przed importem XML.");
    const std::string& nip = **company_nip;

    std::vector<std::string> warnings;
    if (!parsed.seller.tax_id_value || parsed.seller.tax_id_value->empty()) {
        log::warn(xml_import_target, "XML invoice {} has no seller NIP; defaulting direction to Received",
                  parsed.invoice_number);
        warnings.emplace_back(
            "Faktura XML nie zawiera NIP sprzedawcy -- kierunek ustawiono na 'Otrzymana'. Sprawdź poprawność.");
    }
    const auto direction = is_issued_by(parsed, nip) ? db::Direction::Issued : db::Direction::Received;
    auto links = link_corrected_invoices(pool, parsed, company_id, direction, warnings);
    // Must run before the payload is built, because it decides which references the payload
    // carries, and its warning follows those of the search.
    auto kept = backup_missing_corrected_invoice_text(direction == db::Direction::Received, std::move(links.unresolved),
                                                      warnings);

    XmlImportResult result;
    result.payload = build_import_payload(parsed, nip, std::move(links.found_ids), std::move(kept));
    // The settlement's buyer as its save will store it: the document's counterparty.
    const invoices::ContractorFilter buyer{std::nullopt, result.payload.contractor_nip.value_or("")};
    auto advances = link_advance_invoices(pool, parsed, company_id, direction, buyer, warnings);
    if (!advances.empty()) result.payload.advance_invoice_ids = std::move(advances);
    auto figures = check_stated_figures(parsed);
    for (auto& text : figures.warnings) {
        log::warn(xml_import_target, "XML invoice {}: {}", parsed.invoice_number, text);
        warnings.push_back(std::move(text));
    }
    // The lines are moved out of the payload and put back by take_lines, which on the way records
    // them with the stated figures and computes the totals.
    take_lines(result, std::move(result.payload.line_items), std::move(figures.amounts));
    if (auto text = check_xml_amount_due(parsed)) {
        log::warn(xml_import_target, "XML invoice {}: {}", parsed.invoice_number, *text);
        warnings.push_back(std::move(*text));
    }
    // Any invoice or pro-forma of the company, in either direction.
    auto count = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return invoices::store::count_by_number(*connection, parsed.invoice_number, company_id);
    }();
    if (!count) return fail(util::logged_error(count.error().context("Nie udało się sprawdzić duplikatu faktury")));
    // A number already in use does not stop the import; it is only reported in the result. Failing
    // to count is an error all the same, as false would then claim that the number is free.
    result.duplicate_exists = *count > 0;
    result.warnings = std::move(warnings);
    return result;
}

// Both commands take the whole document as text. save_invoice_xml reads it anew and uses nothing
// from an earlier parse_invoice_xml, so changes made in the editor are not part of what it stores.
std::vector<CommandRow> xml_import_command_rows() {
    return {
        command("parse_invoice_xml", RunMode::Task, ErrorForm::Text, &parse_invoice_xml,
                param<std::string>("xmlContent")),
        command("save_invoice_xml", RunMode::Task, ErrorForm::Text, &save_invoice_xml,
                param<std::string>("xmlContent")),
    };
}

} // namespace app_lib::commands::invoice_commands
