/*
 * Judges the values of an invoice payload, of single lines, parties and amounts, and of receipt
 * data, and returns the first problem as one Invalid refusal. A `Checker` carries the state: the
 * helper functions feed it one value after another, and its first stored refusal turns the checks
 * that follow into no-ops until `result` hands it out. Texts go before dates and numbers, because
 * a date refusal quotes the value it was given. List helpers set the checker's key prefix before
 * each item, so a refused input can be named by list, position and key. Only
 * `normalize_payload_nips` changes its argument, and only after every NIP in it has passed.
 */
#include "db/value_checks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "db/models/templates.hpp"
#include "db/validation.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::db {

namespace {

using namespace models;

// The text of an amount past `money_limit`; `what` says how it came ("wyliczona ").
std::string money_refusal(std::string_view label, std::string_view what) {
    // `what` lands directly before "kwota", so it is either empty or ends with a space: "wyliczona
    // " gives "Suma: wyliczona kwota przekracza...", an empty one "Suma: kwota przekracza...".
    return fmt::format("{}: {}kwota przekracza zakres, który program liczy dokładnie do grosza (najwyżej "
                       "999 999 999 999,99).",
                       label, what);
}

// The first refusal wins; later checks are skipped once one is set.
class Checker {
  public:
    // Both the result and the stop signal: empty means that everything so far passed. The public
    // checks test it before judging, and nothing here clears it, so a checker serves one run and
    // is not reused after a refusal.
    std::optional<std::string> refusal;
    // The key of the refused input, where the caller named one.
    std::string field;
    // Prefixed to the keys given to `text` ("line_items.2.").
    std::string key_prefix;

    // `max`: the length of the FA(3) field the text is written into (validation.hpp).
    void text(const std::string& label, const std::string& value, std::size_t max, Multiline multiline = Multiline::No,
              std::string_view key = {}) {
        // The key is not passed down to `check_text_value`; `take` gets it instead, because only
        // the checker knows the prefix that makes it a full field name.
        if (!refusal) take(check_text_value(label, value, max, multiline), key);
    }
    // An absent value passes. The dereferenced string selects the overload above, which does the
    // actual check.
    void text(const std::string& label, const std::optional<std::string>& value, std::size_t max,
              Multiline multiline = Multiline::No, std::string_view key = {}) {
        if (value) text(label, *value, max, multiline, key);
    }
    // A number, a code or an identifier: `check_identifier_value`.
    void identifier(const std::string& label, const std::optional<std::string>& value, std::size_t max,
                    std::string_view key = {}) {
        // A plain string argument arrives here as a filled optional, so required and optional
        // identifiers share this one path; an absent one passes.
        if (!refusal && value) take(check_identifier_value(label, *value, max), key);
    }
    // A refusal without a key becomes an error without a field; the label inside its text is then
    // all that tells which input was meant.
    Result<void> result() const {
        if (!refusal) return {};
        if (field.empty()) return fail(ErrorKind::Invalid, *refusal);
        return fail_field(field, *refusal);
    }

    // FA(3) dates: TDataT for the document's own dates, TData for payment terms.
    enum class DateKind { Document, Payment };
    // Writes `refusal` directly instead of going through `refuse`, so a refused date never names a
    // field. The value is quoted in the text, which is why the text checks must have run on the
    // same checker before.
    void date(const std::string& label, const std::string& value, DateKind kind) {
        if (refusal) return;
        // Texts were checked first, so the value is printable.
        if (!util::parse_date(value)) {
            refusal = fmt::format("{}: \"{}\" nie jest datą w formacie RRRR-MM-DD.", label, value);
            return;
        }
        // The lower bound depends on the kind: "2010-05-01" passes as an issue date but is refused
        // as a payment term.
        const std::string_view earliest = kind == DateKind::Document ? "2006-01-01" : "2016-07-01";
        constexpr std::string_view latest = "2050-01-01";
        // Comparing as strings gives calendar order because the year comes first and the parts
        // have fixed widths. Both ends are allowed: "2050-01-01" passes, "2050-01-02" does not.
        if (value < earliest || value > latest)
            refusal =
                fmt::format("{}: data {} jest poza zakresem FA(3) (od {} do {}).", label, value, earliest, latest);
    }
    void date(const std::string& label, const std::optional<std::string>& value, DateKind kind) {
        if (value) date(label, *value, kind);
    }

    // Digits before the decimal point that the FA(3) number type allows
    // (16 for quantities and rates); money has its own bound (`money`).
    enum class Finite { Checked, LeftToItsRule };
    // Judges size only, not sign or fraction. The caller chooses through `finite` whether NaN and
    // the infinities are refused here or passed over for another rule to judge.
    void number(const std::string& label, double value, int integer_digits, Finite finite = Finite::Checked,
                std::string_view key = {}) {
        if (refusal || !is_finite(label, value, finite, key)) return;
        // The bound itself is refused, as it already has one digit more: with `integer_digits` 2
        // the limit is 100, so 99.99 passes and 100 does not. The absolute value treats negative
        // numbers alike.
        if (std::fabs(value) >= std::pow(10.0, integer_digits))
            refuse(fmt::format("{}: wartość przekracza zakres FA(3) (najwyżej {} cyfr przed przecinkiem).", label,
                               integer_digits),
                   key);
    }
    void number(const std::string& label, const std::optional<double>& value, int integer_digits,
                Finite finite = Finite::Checked, std::string_view key = {}) {
        if (value) number(label, *value, integer_digits, finite, key);
    }
    // An amount of money, below `money_limit`.
    void money(const std::string& label, double value, Finite finite = Finite::Checked, std::string_view key = {}) {
        // The finite test must come first: comparing NaN with the limit is false, so it would pass
        // unnoticed, while an infinity would get the text about the range instead of its own.
        if (refusal || !is_finite(label, value, finite, key)) return;
        if (std::fabs(value) >= money_limit) refuse(money_refusal(label, ""), key);
    }
    void money(const std::string& label, const std::optional<double>& value, Finite finite = Finite::Checked,
               std::string_view key = {}) {
        if (value) money(label, *value, finite, key);
    }
    // A quantity: `quantity_limit` and the digits FA(3) keeps.
    void quantity(const std::string& label, double value, Finite finite = Finite::Checked, std::string_view key = {}) {
        if (refusal || !is_finite(label, value, finite, key)) return;
        // The size is judged before the digits, since the rounding test below relies on a scaled
        // value small enough for a double to hold precisely. A negative quantity is bounded by its
        // absolute value and not refused for its sign.
        if (std::fabs(value) >= quantity_limit) {
            refuse(fmt::format("{}: ilość przekracza zakres, który program zapisuje dokładnie (najwyżej "
                               "999 999 999,999999).",
                               label),
                   key);
            return;
        }
        // Below the bound the scaled value is exact to far less than one unit of the last digit.
        const double scale = std::pow(10.0, quantity_fraction_digits);
        // Rounds to the allowed digits and compares with the input. With six digits, 1.5 becomes
        // 1500000 and returns as 1.5, so it passes; 0.0000001 becomes 0.1, rounds to 0 and
        // differs, so it is refused. Dividing the whole number back yields the same double that
        // the typed decimal has, so 0.1 is not refused for its binary form.
        if (std::round(value * scale) / scale != value)
            refuse(fmt::format("{}: ilość może mieć najwyżej {} miejsc po przecinku, tyle zapisuje FA(3) (jest {}).",
                               label, quantity_fraction_digits, plain_decimal(value)),
                   key);
    }
    void percentage(const std::string& label, const std::optional<double>& value, std::string_view key = {}) {
        if (refusal || !value) return;
        // NaN is neither below 0 nor above 100, so without this test it would slip through the
        // range check that follows.
        if (!std::isfinite(*value)) {
            refuse(fmt::format("{}: wartość musi być liczbą skończoną (jest {}).", label, plain_decimal(*value)), key);
            return;
        }
        // Both ends are valid: 0 and 100 pass, -0.01 and 100.01 do not.
        if (*value < 0 || *value > 100)
            refuse(fmt::format("{}: wartość musi mieścić się w zakresie od 0 do 100.", label), key);
    }

  private:
    // Whether the value is finite; one that is not is refused unless its own rule judges it.
    bool is_finite(const std::string& label, double value, Finite finite, std::string_view key) {
        // False means that the caller must stop, not that a refusal was stored: under
        // `LeftToItsRule` the value is skipped silently, and whichever rule owns it has to judge
        // it.
        if (std::isfinite(value)) return true;
        if (finite == Finite::Checked)
            refuse(fmt::format("{}: wartość musi być liczbą skończoną (jest {}).", label, plain_decimal(value)), key);
        return false;
    }
    void take(Result<void> checked, std::string_view key) {
        // Keeps only the text of the failed check. Any field in that error is dropped, and the one
        // built from `key` and the prefix takes its place.
        if (!checked) refuse(std::move(checked.error().text()), key);
    }
    // Overwrites whatever is stored, so each caller has to test `refusal` first; that test is what
    // keeps the first refusal.
    void refuse(std::string text, std::string_view key) {
        refusal = std::move(text);
        // The prefix counts only together with a key. With "line_items.2." and "name" the field is
        // "line_items.2.name"; without a key it stays empty, even while a prefix is set.
        if (!key.empty()) field = key_prefix + std::string(key);
    }
};

// The texts of an invoice line, also of a template's or schedule's line.
template <class Line> void check_line_texts(Checker& c, const Line& line, std::size_t i) {
    // Works for any line type that has these members. The caller sets `key_prefix` beforehand, as
    // the keys below are relative to the line.
    constexpr auto name = fa3_name_chars, text = fa3_text_chars, code = fa3_code_chars, long_text = fa3_long_text_chars;
    // Positions are shown counting from one, so index 0 reads "Pozycja 1, nazwa"; the prefix set
    // by the callers counts the same way.
    const auto label = [&](std::string_view field) { return fmt::format("Pozycja {}, {}", i + 1, field); };
    c.text(label("nazwa"), line.name, name, Multiline::No, "name");
    c.identifier(label("PKWiU"), line.pkwiu, code, "pkwiu");
    c.identifier(label("kod GTU"), line.gtu_code, code, "gtu_code");
    c.text(label("jednostka miary"), line.unit, text, Multiline::No, "unit");
    c.identifier(label("sposób liczenia"), line.calc_mode, code, "calc_mode");
    c.identifier(label("stawka VAT"), line.vat_rate, code, "vat_rate");
    c.identifier(label("kod CN"), line.cn_code, code, "cn_code");
    c.text(label("opis"), line.description, long_text, Multiline::Yes, "description");
    c.identifier(label("rodzaj podstawy zwolnienia"), line.vat_exemption_reason_type, code,
                 "vat_exemption_reason_type");
    c.text(label("podstawa zwolnienia"), line.vat_exemption_reason, text, Multiline::Yes, "vat_exemption_reason");
}

// The texts of a further party (Podmiot3) of an invoice or a template.
void check_party_texts(Checker& c, const AdditionalSubjectPayload& party, std::size_t i) {
    // Like the line texts, the keys here are relative to the party, so `key_prefix` must already
    // name the list and the position.
    constexpr auto name = fa3_name_chars, text = fa3_text_chars, code = fa3_code_chars;
    const auto label = [&](std::string_view field) { return fmt::format("Podmiot trzeci {}, {}", i + 1, field); };
    c.text(label("nazwa"), party.name, name, Multiline::No, "name");
    c.text(label("nazwa skrócona"), party.short_name, name, Multiline::No, "short_name");
    c.identifier(label("NIP"), party.nip, code, "nip");
    c.identifier(label("rodzaj identyfikatora"), party.tax_id_type, code, "tax_id_type");
    c.identifier(label("identyfikator podatkowy"), party.tax_id_value, code, "tax_id_value");
    c.identifier(label("kod kraju"), party.country_code, code, "country_code");
    c.text(label("ulica"), party.street, name, Multiline::No, "street");
    c.text(label("numer budynku"), party.building_number, name, Multiline::No, "building_number");
    c.text(label("numer lokalu"), party.apartment_number, name, Multiline::No, "apartment_number");
    c.text(label("kod pocztowy"), party.postal_code, name, Multiline::No, "postal_code");
    c.text(label("miejscowość"), party.city, name, Multiline::No, "city");
    // The address lines' length has its own text in the address rule.
    c.text(label("linia adresu 1"), party.address_line1, unbounded_chars, Multiline::No, "address_line1");
    c.text(label("linia adresu 2"), party.address_line2, unbounded_chars, Multiline::No, "address_line2");
    c.text(label("inna rola"), party.rola_inna, text, Multiline::No, "rola_inna");
    c.text(label("opis roli"), party.opis_roli, text, Multiline::No, "opis_roli");
    c.identifier(label("udział"), party.udzial, code, "udzial");
    // An identifier by its characters, but with the one-line text length of 256 instead of the 50
    // of the codes around it.
    c.identifier(label("numer klienta"), party.nr_klienta, text, "nr_klienta");
}

// Shared by the payload check and `check_invoice_number`, so a number judged alone meets the same
// limit and gets the same text as one inside a payload.
void check_number_text(Checker& c, const std::optional<std::string>& number) {
    c.identifier("Numer faktury", number, fa3_text_chars);
}

// The order of the calls decides which problem is reported when several exist. The fields of the
// invoice itself are given no key, so their refusals carry a label only; lines and further parties
// also name a field.
void check_texts(Checker& c, const CreateInvoicePayload& p) {
    constexpr auto name = fa3_name_chars, text = fa3_text_chars, code = fa3_code_chars;
    check_number_text(c, p.invoice_number);
    // Dates are first judged as identifiers, for characters and length alone; whether they are
    // real dates in range follows in `check_dates`, which may then quote them.
    c.identifier("Data wystawienia", p.issue_date, code);
    c.identifier("Data sprzedaży", p.sale_date, code);
    c.identifier("Początek okresu", p.period_start, code);
    c.identifier("Koniec okresu", p.period_end, code);
    c.identifier("Termin płatności", p.due_date, code);
    c.identifier("Data zapłaty", p.payment_date, code);
    c.text("Nazwa kontrahenta", p.contractor_name, name);
    c.text("Nazwa skrócona kontrahenta", p.contractor_short_name, name);
    c.identifier("NIP kontrahenta", p.contractor_nip, code);
    c.identifier("Rodzaj identyfikatora kontrahenta", p.contractor_tax_id_type, code);
    c.identifier("Identyfikator podatkowy kontrahenta", p.contractor_tax_id_value, code);
    c.text("Ulica kontrahenta", p.contractor_street, name);
    c.text("Numer budynku kontrahenta", p.contractor_building_number, name);
    c.text("Numer lokalu kontrahenta", p.contractor_apartment_number, name);
    c.text("Kod pocztowy kontrahenta", p.contractor_postal_code, name);
    c.text("Miejscowość kontrahenta", p.contractor_city, name);
    c.identifier("Kod kraju kontrahenta", p.contractor_country_code, code);
    c.text("Linia adresu 1 kontrahenta", p.contractor_address_line1, unbounded_chars);
    c.text("Linia adresu 2 kontrahenta", p.contractor_address_line2, unbounded_chars);
    c.identifier("Kod waluty", p.currency_code, code);
    if (const auto& rate = p.exchange_rate_info) {
        c.identifier("Data kursu wymiany", rate->date, code);
        c.identifier("Numer tabeli kursu wymiany", rate->table_no, code);
    }
    c.identifier("Sposób płatności", p.payment_method, code);
    c.text("Opis płatności", p.payment_description, text, Multiline::Yes);
    c.text("Miejsce wystawienia", p.issue_place, text);
    c.identifier("Procedura marży", p.margin_procedure_type, code);
    c.text("Uwagi", p.notes, text, Multiline::Yes);
    c.text("Przyczyna korekty", p.correction_reason, text, Multiline::Yes);
    c.identifier("Typ korekty", p.correction_type, code);
    c.text("Okres korekty", p.correction_period, text);
    for (std::size_t i = 0; i < p.line_items.size(); ++i) {
        // Must be set before the line is checked, since the field name is put together at the
        // moment of refusal. Index 2 gives "line_items.3.".
        c.key_prefix = fmt::format("line_items.{}.", i + 1);
        check_line_texts(c, p.line_items[i], i);
    }
    // Without this, a key given to a later check would be reported under the last line.
    c.key_prefix.clear();
    for (std::size_t i = 0; i < p.bank_accounts.size(); ++i) {
        const auto& account = p.bank_accounts[i];
        // Accounts are checked without keys, so the position in the label is the only pointer to
        // the account at fault.
        const auto label = [&](std::string_view field) { return fmt::format("Rachunek {}, {}", i + 1, field); };
        c.identifier(label("rodzaj"), account.kind, code);
        c.text(label("nazwa rachunku"), account.account_name, text);
        c.identifier(label("numer rachunku"), account.account_number, code);
        c.identifier(label("IBAN"), account.iban, code);
        c.identifier(label("SWIFT"), account.swift, code);
        c.text(label("nazwa banku"), account.bank_name, text);
        c.text(label("opis rachunku"), account.opis_rachunku, text);
        c.identifier(label("waluta"), account.currency_code, code);
        c.identifier(label("identyfikator"), account.identifier, text);
    }
    for (std::size_t i = 0; i < p.additional_subjects.size(); ++i) {
        c.key_prefix = fmt::format("additional_subjects.{}.", i + 1);
        check_party_texts(c, p.additional_subjects[i], i);
    }
    // Ends the prefix of the last party, so that it cannot reach the checks after it.
    c.key_prefix.clear();
    if (p.corrected_invoice_refs.has_value()) {
        const auto& refs = p.corrected_invoice_refs.value();
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const auto label = [&](std::string_view field) {
                return fmt::format("Faktura korygowana {}, {}", i + 1, field);
            };
            c.identifier(label("numer"), refs[i].invoice_number, text);
            c.identifier(label("data wystawienia"), refs[i].issue_date, code);
            c.identifier(label("numer KSeF"), refs[i].ksef_number, code);
        }
    }
    for (std::size_t i = 0; i < p.payment_adjustments.size(); ++i)
        c.text(fmt::format("Rozliczenie {}, powód", i + 1), p.payment_adjustments[i].reason, text, Multiline::Yes);
}

void check_dates(Checker& c, const CreateInvoicePayload& p) {
    using enum Checker::DateKind;
    // The document's own dates use the earlier lower bound; the due date and the payment date use
    // the later one. Absent dates are skipped.
    c.date("Data wystawienia", p.issue_date, Document);
    c.date("Data sprzedaży", p.sale_date, Document);
    c.date("Początek okresu", p.period_start, Document);
    c.date("Koniec okresu", p.period_end, Document);
    c.date("Termin płatności", p.due_date, Payment);
    c.date("Data zapłaty", p.payment_date, Payment);
    // An empty rate date has its own text in the exchange-rate rule.
    if (p.exchange_rate_info && !p.exchange_rate_info->date.empty())
        c.date("Data kursu wymiany", p.exchange_rate_info->date, Document);
}

// Applies to both exchange rates: 10 to the power of 16 is the first value refused.
constexpr int rate_digits = 16;

// The numbers of an invoice line, each refusal naming its key under the checker's prefix.
void check_line_numbers(Checker& c, const CreateInvoiceLinePayload& line, std::size_t i) {
    using enum Checker::Finite;
    const auto label = [&](std::string_view field) { return fmt::format("Pozycja {}, {}", i + 1, field); };
    // A line with several bad numbers reports the first in this order: quantity, net price, gross
    // price, discount, deposit.
    c.quantity(label("ilość"), line.quantity, Checked, "quantity");
    c.money(label("cena jednostkowa netto"), line.unit_net_price, Checked, "unit_net_price");
    c.money(label("cena jednostkowa brutto"), line.unit_gross_price, Checked, "unit_gross_price");
    c.percentage(label("rabat (%)"), line.discount_percent, "discount_percent");
    // A deposit that is not a positive number has its own text in the line rule.
    c.money(label("kaucja za sztukę"), line.deposit_per_unit, LeftToItsRule, "deposit_per_unit");
}

void check_numbers(Checker& c, const CreateInvoicePayload& p) {
    using enum Checker::Finite;
    // All lines come before the rates and the settlement items, so a bad price in the last line is
    // reported ahead of a bad exchange rate.
    for (std::size_t i = 0; i < p.line_items.size(); ++i) {
        c.key_prefix = fmt::format("line_items.{}.", i + 1);
        check_line_numbers(c, p.line_items[i], i);
    }
    c.key_prefix.clear();
    // A rate that is not a positive number has its own text in the exchange-rate rule.
    if (p.exchange_rate_info) c.number("Kurs wymiany", p.exchange_rate_info->rate, rate_digits, LeftToItsRule);
    // Skipping a value that is not finite here lets the refusal come from the rule that owns the
    // rate; a finite one is still held to the digit limit.
    c.number("Kurs VAT", p.vat_exchange_rate, rate_digits, LeftToItsRule);
    for (std::size_t i = 0; i < p.payment_adjustments.size(); ++i)
        c.money(fmt::format("Rozliczenie {}, kwota", i + 1), p.payment_adjustments[i].amount);
}

} // namespace

// Judges characters and length only, not whether the number is already in use. No key is passed,
// so the refusal has no field.
Result<void> check_invoice_number(const std::string& number) {
    Checker checker;
    check_number_text(checker, number);
    return checker.result();
}

// One checker runs through all three steps, so a refused text also silences the dates and numbers.
// Keep the texts first: the date check puts the raw value into its message and relies on it being
// printable.
Result<void> validate_payload_values(const CreateInvoicePayload& payload) {
    Checker checker;
    check_texts(checker, payload);
    check_dates(checker, payload);
    check_numbers(checker, payload);
    return checker.result();
}

namespace {

// The check of each item of a list, the refusal's field under "{key}.{position}.".
template <class Item, class Check>
Result<void> check_each(const std::vector<Item>& items, std::string_view key, Check check) {
    Checker checker;
    // Stops at the first item refused, so the prefix still belongs to that item and no work is
    // spent on the rest. An empty list passes.
    for (std::size_t i = 0; i < items.size() && !checker.refusal; ++i) {
        checker.key_prefix = fmt::format("{}.{}.", key, i + 1);
        check(checker, items[i], i);
    }
    return checker.result();
}

} // namespace

Result<void> check_template_line_texts(const std::vector<TemplateLineItem>& lines, std::string_view key) {
    // The template argument is spelled out because the name of a function template alone does not
    // tell `check_each` which function to take.
    return check_each(lines, key, check_line_texts<TemplateLineItem>);
}

Result<void> check_party_texts(const std::vector<AdditionalSubjectPayload>& parties, std::string_view key) {
    // The lambda picks the overload for a single party; the bare name also stands for this
    // function, and the type of `check` could not be deduced from it.
    return check_each(parties, key, [](Checker& c, const AdditionalSubjectPayload& party, std::size_t i) {
        check_party_texts(c, party, i);
    });
}

// NaN and infinities pass here, as does a negative price: only the size is judged, and the caller
// needs its own rule for the rest.
Result<void> check_unit_price(std::string_view label, std::string_view key, double price) {
    Checker checker;
    checker.money(std::string(label), price, Checker::Finite::LeftToItsRule, key);
    return checker.result();
}

// Checks the size and the number of decimal places. As with the unit price, a value that is not
// finite is passed over and has to be judged by the caller.
Result<void> check_quantity(std::string_view label, std::string_view key, double quantity) {
    Checker checker;
    checker.quantity(std::string(label), quantity, Checker::Finite::LeftToItsRule, key);
    return checker.result();
}

Result<void> check_line_values(const std::vector<CreateInvoiceLinePayload>& lines, std::string_view key) {
    TRY(check_each(lines, key, check_line_texts<CreateInvoiceLinePayload>));
    return check_each(lines, key, check_line_numbers);
}

// Works in two passes: every NIP is checked and its digits collected, then all are written. A
// refusal of the last one therefore leaves the payload exactly as it came. Example: "PL
// 123-456-32-18" is stored as "1234563218".
Result<void> normalize_payload_nips(CreateInvoicePayload& payload) {
    // Points into the payload, so its list of parties must not grow or shrink while slots exist.
    // The label is an owned string because the ones for parties are formatted on the spot.
    struct Slot {
        std::string label;
        std::optional<std::string>* value;
    };
    std::vector<Slot> slots;
    const auto type = payload.contractor_tax_id_type;
    // A missing or blank type counts as NIP for the contractor, and both number fields are then
    // normalized. With another type, such as a foreign identifier, neither is touched, as the
    // Polish check digit would refuse it.
    if (!type || util::is_blank(*type) || util::trim(*type) == "NIP") {
        slots.push_back({"NIP kontrahenta", &payload.contractor_nip});
        slots.push_back({"Identyfikator podatkowy kontrahenta", &payload.contractor_tax_id_value});
    }
    // A further party is included only when its type is given as exactly "NIP"; an absent type
    // compares unequal, so that party's number stays as typed.
    for (std::size_t i = 0; i < payload.additional_subjects.size(); ++i)
        if (payload.additional_subjects[i].tax_id_type == "NIP")
            slots.push_back({fmt::format("Podmiot trzeci {}, NIP", i + 1), &payload.additional_subjects[i].nip});
    std::vector<std::pair<std::optional<std::string>*, std::string>> normalized;
    for (const auto& slot : slots) {
        // A blank or absent value yields no digits and is left as it is, neither refused nor
        // cleared. The key is empty, so a refusal points to its input by label only.
        if (auto digits = TRY(check_polish_nip(slot.label, {}, *slot.value)))
            normalized.emplace_back(slot.value, std::move(*digits));
    }
    // Reached only when every slot has passed; from here on nothing can refuse.
    for (auto& [value, digits] : normalized) *value = std::move(digits);
    return {};
}

Result<void> check_upo_data(const InvoiceUpoExport& upo) {
    // The table holds pointers, so nothing is copied. Its order decides which text is given when
    // more than one value is blank.
    const std::pair<std::string_view, const std::string*> required[] = {
        {"Numer KSeF nie może być pusty.", &upo.ksef_number},
        {"Kod weryfikacyjny nie może być pusty.", &upo.verification_code},
        {"Czas przyjęcia w KSeF nie może być pusty.", &upo.upo_timestamp},
    };
    for (const auto& [text, value] : required)
        if (util::is_blank(*value)) return fail(ErrorKind::Invalid, std::string(text));
    // Runs after the blank tests, so a missing value gets its own text before the contents of the
    // texts are judged.
    return check_ksef_receipt_texts(upo);
}

Result<void> check_computed_amount(std::string_view label, double value) {
    // One test covers NaN, infinities and amounts at or past the limit, all with the range text: a
    // sum that overflowed to infinity is simply too large. Typed amounts go through `money`, which
    // has a separate text for values that are not finite.
    if (std::isfinite(value) && std::fabs(value) < money_limit) return {};
    return fail(ErrorKind::Invalid, money_refusal(label, "wyliczona "));
}

} // namespace app_lib::db
