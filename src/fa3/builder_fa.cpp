// The Fa section of the FA(3) writer: sums per VAT rate bucket, annotations,
// correction data, lines, settlement and payment.
#include <array>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "fa3/builder.hpp"
#include "fa3/fa_helpers.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_xml {

using namespace db::models;
using db::InvoiceType;
using xml::XmlWriter;

namespace {

// One row of the totals: the rates whose sums fall together and the element names they are written
// under. The row's position in the table is the bucket number that vat_rate_bucket returns, so
// moving or inserting a row changes both that number and the order of the written totals.
struct Bucket {
    // A bucket takes one or two stored rates. An empty second text is filler, which
    // vat_rate_bucket skips.
    std::array<std::string_view, 2> rates;
    std::string_view net;
    std::string_view vat;     // empty: the bucket has no VAT element
    std::string_view vat_pln; // empty: no VAT-in-PLN element
};

// The FA(3) totals in document order; shared with the PDF's VAT summary.
constexpr std::array<Bucket, 13> buckets = {{
    {{"23", "22"}, "P_13_1", "P_14_1", "P_14_1W"},
    {{"8", "7"}, "P_13_2", "P_14_2", "P_14_2W"},
    {{"5", ""}, "P_13_3", "P_14_3", "P_14_3W"},
    {{"4", "3"}, "P_13_4", "P_14_4", "P_14_4W"},
    {{ksef::xml_parser::oss_rate_code, ""}, "P_13_5", "P_14_5", ""},
    {{"0", "0 KR"}, "P_13_6_1", "", ""},
    {{"0 WDT", ""}, "P_13_6_2", "", ""},
    {{"0 EX", ""}, "P_13_6_3", "", ""},
    {{"zw", ""}, "P_13_7", "", ""},
    {{"np", "np I"}, "P_13_8", "", ""},
    {{"np II", ""}, "P_13_9", "", ""},
    {{"oo", ""}, "P_13_10", "", ""},
    {{ksef::xml_parser::margin_rate_code, ""}, "P_13_11", "", ""},
}};

// Maps a stored rate to the code written in P_12 on invoice lines and in P_12Z on order lines.
struct P12 {
    std::string_view rate;
    std::string_view code;
};
// Several stored spellings may share one code: both "0" and "0 KR" give "0 KR", and both "np" and
// "np I" give "np I". A rate without a row here makes p12_code fail, even when it has a bucket for
// the totals.
constexpr std::array<P12, 16> p12_codes = {{{"23", "23"},
                                            {"22", "22"},
                                            {"8", "8"},
                                            {"7", "7"},
                                            {"5", "5"},
                                            {"4", "4"},
                                            {"3", "3"},
                                            {"0", "0 KR"},
                                            {"0 KR", "0 KR"},
                                            {"0 WDT", "0 WDT"},
                                            {"0 EX", "0 EX"},
                                            {"zw", "zw"},
                                            {"oo", "oo"},
                                            {"np", "np I"},
                                            {"np I", "np I"},
                                            {"np II", "np II"}}};

// Maps a stored payment method to its FormaPlatnosci code.
struct PaymentForm {
    std::string_view method;
    std::string_view code;
};
// A method without a row here is not an error in itself: write_platnosc then writes PlatnoscInna
// with a description.
constexpr std::array<PaymentForm, 7> payment_form_codes = {{{"cash", "1"},
                                                            {"card", "2"},
                                                            {"voucher", "3"},
                                                            {"cheque", "4"},
                                                            {"credit", "5"},
                                                            {"transfer", "6"},
                                                            {"mobile", "7"}}};

// Maps a stored margin procedure type to the marker element that write_adnotacje sets to "1".
struct MarginProcedure {
    std::string_view type;
    std::string_view element;
};
constexpr std::array<MarginProcedure, 4> margin_procedures = {{{"TRAVEL", "P_PMarzy_2"},
                                                               {"USED_GOODS", "P_PMarzy_3_1"},
                                                               {"ART", "P_PMarzy_3_2"},
                                                               {"COLLECTIBLES", "P_PMarzy_3_3"}}};

// Runs parallel to exemption_elements: the position of a type here is the index of its element
// there, so both lists must keep the same length and order.
constexpr std::array<std::string_view, 3> exemption_types = {"statute", "directive", "other"};
constexpr std::array<std::string_view, 3> exemption_elements = {"P_19A", "P_19B", "P_19C"};

// Margin invoices are stated as plain "VAT"; what marks them in the document is the PMarzy block,
// which is written from margin_procedure_type.
std::string_view rodzaj_faktury(InvoiceType type) {
    switch (type) {
    case InvoiceType::Vat: return "VAT";
    case InvoiceType::VatCorrecting: return "KOR";
    case InvoiceType::Advance: return "ZAL";
    case InvoiceType::AdvanceCorrecting: return "KOR_ZAL";
    case InvoiceType::Settlement: return "ROZ";
    case InvoiceType::SettlementCorrecting: return "KOR_ROZ";
    case InvoiceType::Margin: return "VAT";
    case InvoiceType::Rr: return "VAT_RR";
    case InvoiceType::Simplified: return "UPR";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default case, so a
    // compiler can still warn when a new type is left out.
    return "VAT";
}

using detail::present;
using util::utf8_length;

// Shortest form that reads back as the same double ("23", "4.3").
std::string shortest(double value) { return fmt::format("{}", value); }

// Prints a fixed number of decimals and drops the sign of a rounded zero: -0.001 with two decimals
// prints as "-0.00" and becomes "0.00", while -0.01 keeps its sign.
std::string with_decimals(double value, int decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // A value that rounds to zero carries no sign.
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// Up to `decimals` decimals, at least two ("1.50", "0.04415"): quantities and
// unit prices at the precision the schema allows them.
std::string decimal_text(double value, int decimals) {
    // Prints all decimals first and then cuts trailing zeros: 0.04415 at eight decimals is
    // "0.04415000" and ends as "0.04415".
    std::string text = with_decimals(value, decimals);
    const auto dot = text.find('.');
    auto last = text.find_last_not_of('0');
    // Keeps two decimals when the zeros reach further: in "12.000000" the last character that is
    // not a zero is the dot itself, so the cut moves to two places after it and gives "12.00".
    if (last < dot + 2) last = dot + 2;
    text.erase(last + 1);
    return text;
}

// An optional text the schema takes only when it is not empty (older rows
// stored empty texts for absent codes).
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// Turns whole grosze back into an amount text, so 1250 gives "12.50".
std::string grosze_amount(std::int64_t grosze) { return format_amount(static_cast<double>(grosze) / 100.0); }

} // namespace

// The value goes through util::round2 before printing, so the text shows that rounding and not the
// formatter's own rounding of the raw double.
std::string format_amount(double value) { return with_decimals(util::round2(value), 2); }
// Keeps all four decimals, unlike decimal_text: 4.3 is written "4.3000".
std::string format_rate(double value) { return with_decimals(value, 4); }

// A linear search by exact text: "22" and "23" both give 0, "0 KR" gives 5. An empty rate fails,
// because the filler entries are skipped before the comparison.
Result<int> vat_rate_bucket(std::string_view rate) {
    for (std::size_t i = 0; i < buckets.size(); ++i)
        for (auto text : buckets[i].rates)
            if (!text.empty() && text == rate) return static_cast<int>(i);
    return fail(fmt::format("Nierozpoznana stawka VAT: '{}'. Nie można wygenerować XML.", rate));
}

// The returned view points into the static table, so it stays valid after the caller's rate text
// is gone.
Result<std::string_view> p12_code(std::string_view rate) {
    for (const auto& entry : p12_codes)
        if (entry.rate == rate) return entry.code;
    return fail(fmt::format("Nierozpoznana stawka VAT dla P_12: '{}'", rate));
}

// Adds up the summary rows per bucket first and converts once per bucket, so rounding happens on
// the sum and not on each row. Rows "23" with 10.00 and "22" with 5.00 at a rate of 4.3 give one
// P_14_1W of 64.50.
Result<std::vector<VatInPln>> vat_in_pln(const std::vector<InvoiceVatSummary>& vat_summary, double rate,
                                         std::int64_t invoice_id) {
    // An empty optional means that no row fell into the bucket. A bucket whose rows add up to zero
    // still counts as present and gets its field.
    std::array<std::optional<double>, buckets.size()> sums{};
    for (const auto& row : vat_summary) {
        auto& sum = sums[static_cast<std::size_t>(TRY(vat_rate_bucket(row.vat_rate)))];
        sum = sum.value_or(0) + row.vat_amount;
    }
    std::vector<VatInPln> out;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const auto& bucket = buckets[i];
        if (!sums[i] || bucket.vat_pln.empty()) continue;
        const double pln = util::round2(*sums[i] * rate);
        // Stops an infinite or not-a-number result, from a bad stored amount or rate, before it
        // can be written as text.
        if (!std::isfinite(pln))
            return fail(fmt::format("Nieprawidłowa wartość {} (faktura id={}, pole {}): vat_amount={}, kurs={} — "
                                    "wynik nie jest liczbą skończoną",
                                    bucket.vat_pln, invoice_id, bucket.net, shortest(*sums[i]), shortest(rate)));
        out.push_back({bucket.vat_pln, pln});
    }
    return out;
}

// Writes the sections in a fixed order, since the schema reads them as a sequence. A failure
// returns at once and leaves elements open in the writer, so the caller must discard the writer's
// content whenever this returns an error.
Result<void> write_fa_element(XmlWriter& w, const Invoice& invoice, const std::vector<InvoiceLineItem>& line_items,
                              const std::vector<InvoiceVatSummary>& vat_summary,
                              const std::vector<BankAccountSnapshot>& bank_accounts,
                              const std::vector<InvoiceAdvanceLink>& advance_links,
                              const std::vector<InvoiceCorrectionLink>& correction_links,
                              const std::vector<PaymentAdjustment>& settlement_items,
                              const std::optional<InvoiceOrder>& order) {
    w.start("Fa");
    w.text_element("KodWaluty", invoice.currency_code);
    w.text_element("P_1", invoice.issue_date);
    if (present(invoice.issue_place)) w.text_element("P_1M", util::trim(*invoice.issue_place));
    w.text_element("P_2", invoice.invoice_number);
    // Without a sale date the issue date stands in, so P_6 is always written.
    w.text_element("P_6", invoice.sale_date ? *invoice.sale_date : invoice.issue_date);

    // Needs both a currency other than PLN and a stored VAT rate. Without the rate, neither the
    // P_14 fields in PLN nor KursWaluty on the lines is written, and the 0.0 below is never used
    // in a conversion.
    const bool foreign = invoice.currency_code != "PLN" && invoice.vat_exchange_rate.has_value();
    const double rate = foreign ? *invoice.vat_exchange_rate : 0.0;
    const auto in_pln = foreign ? TRY(vat_in_pln(vat_summary, rate, invoice.id)) : std::vector<VatInPln>{};

    struct Sums {
        bool used = false;
        double net = 0;
        double vat = 0;
    };
    // Several rows can share a bucket, so they are added up before anything is written; each
    // element then appears once.
    std::array<Sums, buckets.size()> sums{};
    for (const auto& row : vat_summary) {
        auto& sum = sums[static_cast<std::size_t>(TRY(vat_rate_bucket(row.vat_rate)))];
        sum.used = true;
        sum.net += row.net_amount;
        sum.vat += row.vat_amount;
    }
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        // Tests whether a row was seen, not the amount, so a bucket with zero sums is still
        // written.
        if (!sums[i].used) continue;
        const auto& bucket = buckets[i];
        w.text_element(bucket.net, format_amount(sums[i].net));
        if (!bucket.vat.empty()) w.text_element(bucket.vat, format_amount(sums[i].vat));
        // Finds the converted amount by its field name. Buckets without such a field match
        // nothing, because vat_in_pln leaves them out of its result.
        for (const auto& pln : in_pln)
            if (pln.field == bucket.vat_pln) w.text_element(pln.field, format_amount(pln.amount));
    }
    // The stored gross total is written as it is; it is not recomputed from the bucket sums above.
    w.text_element("P_15", format_amount(invoice.gross_total));
    TRY(write_adnotacje(w, invoice, vat_summary, line_items));
    w.text_element("RodzajFaktury", rodzaj_faktury(invoice.invoice_type));

    if (db::is_correcting(invoice.invoice_type)) {
        // These three checks run before the correction elements are written, so the message names
        // the missing datum and no empty element stands in for it.
        if (!invoice.correction_reason) return fail("Faktura korygująca wymaga PrzyczynaKorekty do wygenerowania XML");
        if (!invoice.correction_type) return fail("Faktura korygująca wymaga TypKorekty do wygenerowania XML");
        if (correction_links.empty())
            return fail("Faktura korygująca wymaga przynajmniej jednej referencji do faktury korygowanej "
                        "(DaneFaKorygowanej)");
        w.text_element("PrzyczynaKorekty", *invoice.correction_reason);
        w.text_element("TypKorekty", *invoice.correction_type);
        for (const auto& link : correction_links) {
            w.start("DaneFaKorygowanej");
            w.text_element("DataWystFaKorygowanej", link.original_issue_date);
            w.text_element("NrFaKorygowanej", link.original_invoice_number);
            // A corrected invoice with a KSeF number gets the NrKSeF marker followed by that
            // number; one without gets only the NrKSeFN marker.
            if (link.original_ksef_number) {
                w.text_element("NrKSeF", "1");
                w.text_element("NrKSeFFaKorygowanej", *link.original_ksef_number);
            } else {
                w.text_element("NrKSeFN", "1");
            }
            w.end();
        }
        if (present(invoice.correction_period))
            w.text_element("OkresFaKorygowanej", util::trim(*invoice.correction_period));
    }

    // Notes travel as a key and value pair under the fixed key "Uwagi". Blank notes write nothing.
    if (present(invoice.notes)) {
        w.start("DodatkowyOpis");
        w.text_element("Klucz", "Uwagi");
        w.text_element("Wartosc", util::trim(*invoice.notes));
        w.end();
    }

    if (invoice.invoice_type == InvoiceType::Settlement) {
        for (const auto& link : advance_links) {
            w.start("FakturaZaliczkowa");
            // With a KSeF number the advance invoice is named by that number alone, without a
            // marker before it.
            if (link.advance_ksef_number) {
                w.text_element("NrKSeFFaZaliczkowej", *link.advance_ksef_number);
            } else {
                // An advance invoice outside KSeF is named by its number; the schema requires it.
                w.text_element("NrKSeFZN", "1");
                w.text_element("NrFaZaliczkowej", link.advance_invoice_number);
            }
            w.end();
        }
    }

    // The same currency flag and rate go to every line, so the lines and the PLN totals above rest
    // on one exchange rate. The first line that fails ends the whole section.
    for (const auto& line : line_items) TRY(write_fa_wiersz(w, line, foreign, rate));
    TRY(write_rozliczenie(w, invoice.gross_total, settlement_items));
    TRY(write_platnosc(w, invoice, bank_accounts));

    // Depends on exchange_rate_info, which is separate from the vat_exchange_rate used above;
    // either can be present without the other.
    if (invoice.currency_code != "PLN" && invoice.exchange_rate_info) {
        w.start("WarunkiTransakcji");
        w.text_element("KursUmowny", format_rate(invoice.exchange_rate_info->rate));
        w.text_element("WalutaUmowna", invoice.currency_code);
        w.end();
    }
    // The order is stated by an advance invoice only, and needs a line.
    const bool advance =
        invoice.invoice_type == InvoiceType::Advance || invoice.invoice_type == InvoiceType::AdvanceCorrecting;
    if (advance && order && !order->lines.empty()) TRY(write_zamowienie(w, *order));
    w.end();
    return {};
}

// Writes the order value and then one ZamowienieWiersz per line. The value is the stored one, not
// a sum over the lines, and the caller makes sure that there is at least one line.
Result<void> write_zamowienie(XmlWriter& w, const InvoiceOrder& order) {
    w.start("Zamowienie");
    w.text_element("WartoscZamowienia", format_amount(order.value));
    for (const auto& line : order.lines) {
        w.start("ZamowienieWiersz");
        w.text_element("NrWierszaZam", fmt::format("{}", line.line_number));
        // Writes nothing for an absent or empty text, so an optional element never appears without
        // content.
        auto text = [&](std::string_view element, const std::optional<std::string>& value) {
            if (given(value)) w.text_element(element, *value);
        };
        // Two decimals mean a money amount, which passes through format_amount. Other precisions
        // lose their trailing zeros down to two decimals, so a quantity of 1.5 becomes "1.50". A
        // stored zero is written; only an absent value is skipped.
        auto number = [&](std::string_view element, const std::optional<double>& value, int decimals) {
            if (value) w.text_element(element, decimals == 2 ? format_amount(*value) : decimal_text(*value, decimals));
        };
        text("UU_IDZ", line.uu_id);
        text("P_7Z", line.name);
        text("IndeksZ", line.index);
        text("GTINZ", line.gtin);
        text("PKWiUZ", line.pkwiu);
        text("CNZ", line.cn_code);
        text("PKOBZ", line.pkob);
        text("P_8AZ", line.unit);
        number("P_8BZ", line.quantity, 6);
        number("P_9AZ", line.unit_net_price, 8);
        number("P_11NettoZ", line.net_amount, 2);
        number("P_11VatZ", line.vat_amount, 2);
        // The rate is optional here, but when one is given it must be known to p12_code or the
        // whole order fails.
        if (given(line.vat_rate)) w.text_element("P_12Z", TRY(p12_code(*line.vat_rate)));
        if (line.oss_rate) w.text_element("P_12Z_XII", decimal_text(*line.oss_rate, 6));
        // This flag and StanPrzedZ below are written only when true; a false value is expressed by
        // leaving the element out.
        if (line.annex_15) w.text_element("P_12Z_Zal_15", "1");
        text("GTUZ", line.gtu_code);
        text("ProceduraZ", line.procedure);
        number("KwotaAkcyzyZ", line.excise_amount, 2);
        if (line.is_before_correction) w.text_element("StanPrzedZ", "1");
        w.end();
    }
    w.end();
    return {};
}

// Writes one invoice line, priced net or gross according to its calc_mode. Like the section around
// it, it returns on failure with its element still open.
Result<void> write_fa_wiersz(XmlWriter& w, const InvoiceLineItem& line, bool foreign_currency, double rate) {
    w.start("FaWiersz");
    w.text_element("NrWierszaFa", fmt::format("{}", line.line_number));
    // The limit applies to the count from utf8_length, not to the size in bytes. A name of 512
    // passes and one of 513 is refused, never shortened.
    if (auto length = utf8_length(line.name); length > 512)
        return fail(fmt::format("Nazwa pozycji {} przekracza 512 znaków ({})", line.line_number, length));
    w.text_element("P_7", line.name);
    if (given(line.pkwiu)) w.text_element("PKWiU", *line.pkwiu);
    if (given(line.cn_code)) w.text_element("CN", *line.cn_code);
    if (given(line.unit)) w.text_element("P_8A", *line.unit);
    // A line that states only its value (no quantity, no price) is written so.
    const bool has_quantity = line.quantity != 0;
    if (has_quantity) w.text_element("P_8B", decimal_text(line.quantity, 6));
    // In this mode the line carries its gross value in P_11A and a gross unit price in P_9B;
    // otherwise it carries the net value in P_11 and the net unit price in P_9A. The two pairs are
    // never mixed.
    const bool gross_priced = line.calc_mode == "w_stu";
    // A price without a quantity is still written, and so is a zero price when there is a
    // quantity.
    if (!gross_priced && (has_quantity || line.unit_net_price != 0))
        w.text_element("P_9A", decimal_text(line.unit_net_price, 8));
    // The gross unit price is derived, not stored: 100.00 over a quantity of 3 gives
    // "33.33333333". The quantity test also keeps the division away from zero.
    if (gross_priced && has_quantity) w.text_element("P_9B", decimal_text(line.gross_amount / line.quantity, 8));
    // P_10 is the discount on the unit price, an amount.
    if (line.discount_percent && *line.discount_percent > 0 && *line.discount_percent < 100)
        w.text_element("P_10", decimal_text(line.unit_net_price * *line.discount_percent / 100, 8));
    // Exactly one of the two value elements is written, even when the amount is zero.
    if (gross_priced)
        w.text_element("P_11A", format_amount(line.gross_amount));
    else
        w.text_element("P_11", format_amount(line.net_amount));
    w.text_element("P_12", TRY(p12_code(line.vat_rate)));
    // The schema's sequence puts GTU before KursWaluty.
    if (given(line.gtu_code)) w.text_element("GTU", *line.gtu_code);
    if (foreign_currency) w.text_element("KursWaluty", format_rate(rate));
    if (line.is_before_correction) w.text_element("StanPrzed", "1");
    w.end();
    return {};
}

// Writes the annotation flags, the exemption basis and the margin block. Whether the invoice is
// exempt is read from the VAT summary, while the reasons come from the lines, so both must
// describe the same invoice.
Result<void> write_adnotacje(XmlWriter& w, const Invoice& invoice, const std::vector<InvoiceVatSummary>& vat_summary,
                             const std::vector<InvoiceLineItem>& line_items) {
    w.start("Adnotacje");
    // In this and the next three flags "1" means yes and "2" means no; the element is written
    // either way.
    w.text_element("P_16", invoice.is_cash_accounting ? "1" : "2");
    w.text_element("P_17", invoice.is_self_billing ? "1" : "2");
    w.text_element("P_18", invoice.is_reverse_charge ? "1" : "2");
    w.text_element("P_18A", invoice.is_split_payment ? "1" : "2");

    w.start("Zwolnienie");
    const bool exempt = std::ranges::any_of(vat_summary, [](const auto& row) { return row.vat_rate == "zw"; });
    if (!exempt) {
        w.text_element("P_19N", "1");
    } else {
        w.text_element("P_19", "1");
        // One slot per exemption type, holding a pointer into line_items and not a copy, so
        // line_items must stay unchanged while this runs.
        std::array<const std::string*, exemption_types.size()> kept{};
        bool counted = false;
        for (const auto& line : line_items) {
            // Lines with another rate, no type, or no reason text are passed over before the type
            // is checked, so an unknown type is refused only on a line that also gives a reason.
            if (line.vat_rate != "zw" || !line.vat_exemption_reason_type || !line.vat_exemption_reason ||
                line.vat_exemption_reason->empty())
                continue;
            const auto& type = *line.vat_exemption_reason_type;
            auto found = std::ranges::find(exemption_types, type);
            if (found == exemption_types.end())
                return fail(fmt::format(
                    "Nieznany typ podstawy zwolnienia z VAT: '{}'. Dozwolone wartości: statute, directive, other.",
                    type));
            counted = true;
            auto& slot = kept[static_cast<std::size_t>(found - exemption_types.begin())];
            // The first reason of a type wins. The same text on later lines is silently accepted,
            // and a different one is logged and left out.
            if (!slot)
                slot = &*line.vat_exemption_reason;
            else if (*slot != *line.vat_exemption_reason)
                log::warn(builder_log_target,
                          "Multiple distinct exemption reasons for type '{}': keeping '{}', skipping '{}'", type, *slot,
                          *line.vat_exemption_reason);
        }
        // An exempt invoice must still state a basis, so when no line gave one a general text is
        // written and a warning logged.
        if (!counted) {
            log::warn(builder_log_target,
                      "Invoice has exempt (zw) line items but none have an exemption reason. Falling back to default "
                      "P_19A = 'art. 43 ust. 1 ustawy o VAT'.");
            w.text_element("P_19A", "art. 43 ust. 1 ustawy o VAT");
        } else {
            // The schema takes one basis: the first in the order P_19A, P_19B, P_19C.
            std::optional<std::size_t> written;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (!kept[i]) continue;
                if (!written) {
                    w.text_element(exemption_elements[i], *kept[i]);
                    written = i;
                } else {
                    log::warn(builder_log_target, "FA(3) takes one exemption basis: writing {} '{}', skipping {} '{}'",
                              exemption_elements[*written], *kept[*written], exemption_elements[i], *kept[i]);
                }
            }
        }
    }
    w.end();

    w.start("NoweSrodkiTransportu");
    // This marker and P_23 below are constants; no invoice data changes them.
    w.text_element("P_22N", "1");
    w.end();
    w.text_element("P_23", "2");

    w.start("PMarzy");
    // Driven by the stored procedure type alone; the invoice type is not consulted here.
    if (invoice.margin_procedure_type) {
        const auto& type = *invoice.margin_procedure_type;
        auto found = std::ranges::find(margin_procedures, type, &MarginProcedure::type);
        if (found == margin_procedures.end()) return fail(fmt::format("Nieznany typ procedury marży: '{}'", type));
        w.text_element("P_PMarzy", "1");
        w.text_element(found->element, "1");
    } else {
        w.text_element("P_PMarzyN", "1");
    }
    w.end();
    w.end();
    return {};
}

// Writes the charges, the deductions and the resulting balance. Without items nothing is written
// at all. Summing in whole grosze avoids the drift that repeated addition of doubles would bring.
Result<void> write_rozliczenie(XmlWriter& w, double gross_total, const std::vector<PaymentAdjustment>& items) {
    if (items.empty()) return {};
    using ksef::xml_parser::to_grosze;
    // Sums in whole grosze, saturating like the single amounts.
    auto add = [](std::int64_t a, std::int64_t b) {
        std::int64_t out;
        // Addition can overflow only when both operands have the same sign, so the sign of b tells
        // which limit to stop at.
        if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
        return out;
    };
    auto subtract = [](std::int64_t a, std::int64_t b) {
        std::int64_t out;
        // Subtraction overflows upwards only when b is negative, so the test is the reverse of the
        // one for addition.
        if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
        return out;
    };
    std::int64_t charges = 0, deductions = 0;
    for (const auto& item : items) {
        if (item.kind == db::PaymentAdjustmentKind::Charge)
            charges = add(charges, to_grosze(item.amount));
        else
            deductions = add(deductions, to_grosze(item.amount));
    }
    // Gross total plus charges minus deductions: 100.00 with charges of 10.00 and deductions of
    // 120.00 gives -1000 grosze.
    const std::int64_t balance = subtract(add(to_grosze(gross_total), charges), deductions);

    w.start("Rozliczenie");
    // Goes through the items twice so that all charges, with their sum, come before all
    // deductions, whatever the order of the input.
    for (auto kind : {db::PaymentAdjustmentKind::Charge, db::PaymentAdjustmentKind::Deduction}) {
        const bool charge = kind == db::PaymentAdjustmentKind::Charge;
        bool any = false;
        for (const auto& item : items) {
            if (item.kind != kind) continue;
            any = true;
            w.start(charge ? "Obciazenia" : "Odliczenia");
            w.text_element("Kwota", format_amount(item.amount));
            w.text_element("Powod", util::trim(item.reason));
            w.end();
        }
        // A sum is written only if at least one item of its kind was, so a zero sum does not
        // appear for a missing kind.
        if (any) w.text_element(charge ? "SumaObciazen" : "SumaOdliczen", grosze_amount(charge ? charges : deductions));
    }
    // The sign picks the element and the amount itself is written positive: -1000 grosze becomes
    // DoRozliczenia 10.00. Zero goes to DoZaplaty. The cast comes before the minus, because
    // negating the smallest int64 value would overflow.
    if (balance < 0)
        w.text_element("DoRozliczenia", format_amount(-static_cast<double>(balance) / 100.0));
    else
        w.text_element("DoZaplaty", grosze_amount(balance));
    w.end();
    return {};
}

Result<void> write_platnosc(XmlWriter& w, const Invoice& invoice, const std::vector<BankAccountSnapshot>& accounts) {
    // Without an account, a due date or a payment method the whole element is left out.
    if (accounts.empty() && !invoice.due_date && !invoice.payment_method) return {};
    w.start("Platnosc");
    if (invoice.is_paid) {
        w.text_element("Zaplacono", "1");
        // A paid invoice without a payment date is dated by its issue date.
        w.text_element("DataZaplaty", invoice.payment_date ? *invoice.payment_date : invoice.issue_date);
    }
    if (invoice.due_date) {
        w.start("TerminPlatnosci");
        w.text_element("Termin", *invoice.due_date);
        w.end();
    }
    if (invoice.payment_method) {
        const auto& method = *invoice.payment_method;
        std::optional<std::string> description;
        // The invoice's own description comes first. Otherwise the first account of kind "other"
        // that yields a label supplies it.
        if (present(invoice.payment_description)) {
            description = invoice.payment_description;
        } else {
            for (const auto& account : accounts) {
                if (account.kind != "other") continue;
                // The assignment inside the condition is intended: an account that gives no label
                // leaves the description empty and the search goes on.
                if ((description = ksef::xml_parser::join_account_label(account.account_name, account.identifier)))
                    break;
            }
        }
        // Runs for every method, the coded ones included, and a refusal here fails the whole
        // document.
        auto other_description = TRY(ksef::xml_parser::validate_payment_method(method, description));
        auto code = std::ranges::find(payment_form_codes, method, &PaymentForm::method);
        if (code != payment_form_codes.end()) {
            w.text_element("FormaPlatnosci", code->code);
        } else {
            w.text_element("PlatnoscInna", "1");
            w.text_element("OpisPlatnosci", other_description.value_or(""));
        }
    }
    // The factor's accounts follow the seller's, as the schema orders them.
    for (const bool factor : {false, true}) {
        // The list is read once for each pass, so the order within the seller's accounts and
        // within the factor's accounts stays as given.
        for (const auto& account : accounts) {
            // Accounts of kind "other" serve only for the description above and get no account
            // element. The rest belong to the pass that matches their name, so each is considered
            // in exactly one pass.
            if (account.kind == "other" || (account.account_name == ksef::xml_parser::factor_account_name) != factor)
                continue;
            auto usable = [](const std::optional<std::string>& number) { return number && !number->empty(); };
            // use_iban sets a preference, not a requirement: when the preferred number is absent
            // or empty, the other one is written.
            const auto& first = invoice.use_iban ? account.iban : account.account_number;
            const auto& second = invoice.use_iban ? account.account_number : account.iban;
            const std::optional<std::string>* number = usable(first) ? &first : usable(second) ? &second : nullptr;
            // An account without any number is skipped with a warning and does not fail the
            // document.
            if (!number) {
                log::warn(builder_log_target,
                          "Bank account snapshot '{}' has no account_number or iban; skipping RachunekBankowy in XML",
                          account.account_name);
                continue;
            }
            w.start(factor ? "RachunekBankowyFaktora" : "RachunekBankowy");
            w.text_element("NrRB", **number);
            if (account.swift) w.text_element("SWIFT", *account.swift);
            if (account.bank_name) w.text_element("NazwaBanku", *account.bank_name);
            if (account.opis_rachunku) w.text_element("OpisRachunku", *account.opis_rachunku);
            w.end();
        }
    }
    w.end();
    return {};
}

} // namespace app_lib::invoice_xml
