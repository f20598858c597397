/*
 * Turns the XML text of an FA(3) invoice into a ParsedFaInvoice, or into a failure with a Polish
 * message. parse_fa_xml loads the document, walks its tree and feeds FaReader start tags, texts
 * and end tags in document order. Start tags raise context flags and reset working records, texts
 * are routed by those flags into a record, and end tags complete the record and store it in the
 * invoice. After the walk, read_blocks must run before finish, because finish checks the required
 * fields, derives the totals and moves the invoice out of the reader.
 */
#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "db/validation.hpp"
#include "fa3/fa_blocks.hpp"
#include "fa3/fa_helpers.hpp"
#include "fa3/fa_invoice.hpp"
#include "fa3/untrusted_xml.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::ksef::xml_parser {

namespace {
// In the order of `TaxIdType`.
constexpr std::string_view tax_id_type_texts[] = {"NIP", "PESEL", "VAT_EU", "OTHER", "NONE", "IDWEW"};
} // namespace

// The enum value is used directly as an index, so a new TaxIdType needs its text at the same
// position in tax_id_type_texts; otherwise the lookup gives a wrong text or reads past the array.
std::string_view tax_id_type_text(TaxIdType type) { return tax_id_type_texts[static_cast<std::size_t>(type)]; }

// Reverse lookup by linear scan. The match is exact and case-sensitive: "VAT_EU" sits at index 2
// and gives the enumerator with that value, while "vat_eu" gives nullopt.
std::optional<TaxIdType> tax_id_type_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(tax_id_type_texts); ++i)
        if (tax_id_type_texts[i] == text) return static_cast<TaxIdType>(i);
    return std::nullopt;
}

namespace {

using db::PaymentAdjustmentKind;

// The value of an xsd:token field as the schema reads it: runs of XML white
// space (blank, tab, CR, LF) become one blank, none at either end.
std::string collapse_token(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A run of white space is only remembered here and written once another character
            // follows, so a trailing run never reaches the output. While nothing has been written
            // yet the run is forgotten, which trims the start: "  A \t B " comes out as "A B".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += c;
    }
    return out;
}

// One Obciazenia or Odliczenia entry while its children are being read. The amount is optional so
// that an entry closed without a Kwota can be told apart from one whose amount is zero.
struct SettlementEntry {
    PaymentAdjustmentKind kind;
    std::optional<double> amount;
    std::string reason;
};

// KodUE and NrVatUE build one VAT-EU identifier whatever order they come in.
template <class Party> void apply_kod_ue(Party& party, const std::string& text) {
    // The code goes in front of whatever is already stored: with NrVatUE "123456789" read first
    // and KodUE "DE" second, the value becomes "DE123456789".
    party.tax_id_type = TaxIdType::VatEu;
    party.tax_id_value = text + party.tax_id_value.value_or("");
}
template <class Party> void apply_nr_vat_ue(Party& party, const std::string& text) {
    party.tax_id_type = TaxIdType::VatEu;
    // A stored value of at most two characters is taken for the country code and kept as a prefix,
    // so "DE" followed by "123456789" is joined. A longer one is taken for a whole identifier and
    // replaced, so two numbers are not run together.
    if (party.tax_id_value && party.tax_id_value->size() > 2)
        party.tax_id_value = text;
    else
        party.tax_id_value = party.tax_id_value.value_or("") + text;
}

// KodKraju, AdresL1, AdresL2 or GLN into an address as written; false for any
// other element.
bool address_text(std::optional<ParsedFaAddress>& slot, std::string_view element, const std::string& text) {
    // Stays null for KodKraju, which is how the last branch knows to write country_code instead of
    // one of the optional lines.
    std::optional<std::string> ParsedFaAddress::*line = nullptr;
    if (element == "AdresL1")
        line = &ParsedFaAddress::line1;
    else if (element == "AdresL2")
        line = &ParsedFaAddress::line2;
    else if (element == "GLN")
        line = &ParsedFaAddress::gln;
    else if (element != "KodKraju")
        return false;
    // The address is created only once the element has matched, so an unrelated element does not
    // leave an empty address behind.
    auto& address = slot ? *slot : slot.emplace();
    if (line)
        address.*line = text;
    else
        address.country_code = text;
    return true;
}

// The elements every party states the same way: prefix, EORI, contacts,
// buyer key, status, and the address as written beside its split fields.
// True when the element needs no other rule.
bool party_detail_text(ParsedFaPartyDetails& details, std::string_view element, const std::string& text,
                       bool in_address) {
    // Address lines are recorded here, yet the result is false for them, so that the caller goes
    // on to fill its own street, postal code and country from the same text. GLN has no such field
    // in the callers and therefore counts as handled. Elements that are not address lines fall
    // through to the names below even inside Adres.
    if (in_address && address_text(details.address, element, text)) return element == "GLN";
    if (element == "PrefiksPodatnika")
        details.prefix = text;
    else if (element == "NrEORI")
        details.eori = text;
    else if (element == "Email")
        details.emails.push_back(text);
    else if (element == "Telefon")
        details.phones.push_back(text);
    else if (element == "IDNabywcy")
        details.buyer_key = text;
    else if (element == "StatusInfoPodatnika")
        details.status = text;
    else
        return false;
    return true;
}

// Renders an optional for the log only, keeping an absent value distinguishable from an empty one.
std::string show_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

// One pass over the document: start tags, texts and end tags in document
// order feed the context flags and the working records below.
class FaReader {
  public:
    // Has to come before the texts and the end tag of the same element, since it sets the flags
    // that text and end rely on.
    void start(std::string_view name);
    Result<void> end(std::string_view name);
    // Takes the text by value because the handlers move it into the invoice or a working record.
    Result<void> text(std::string_view element, std::string text);
    // Ends the reader's life: the invoice and the collected totals are moved out, so one FaReader
    // serves one document.
    Result<ParsedFaInvoice> finish(std::string_view xml);
    // Hands the same invoice to read_document_blocks, which works on the parsed tree instead of
    // the event stream.
    Result<void> read_blocks(const pugi::xml_node& root) { return read_document_blocks(root, inv_); }

  private:
    // Used in messages. P_2 may not have been read yet when a message is built, hence the
    // placeholder.
    std::string number() const { return inv_.invoice_number.empty() ? "<unknown>" : inv_.invoice_number; }

    void header_text(std::string_view element, std::string& text);
    void seller_text(std::string_view element, std::string& text);
    void buyer_text(std::string_view element, std::string& text);
    void subject_text(std::string_view element, std::string& text);
    Result<void> body_text(std::string_view element, std::string& text);
    Result<void> settlement_text(std::string_view element, std::string& text);
    void annotation_text(std::string_view element, const std::string& text);
    void payment_text(std::string_view element, std::string& text);
    void bank_account_text(std::string_view element, const std::string& text);
    Result<void> line_text(std::string_view element, std::string& text);
    Result<void> exchange_rate(std::string_view label, const std::string& text);
    Result<void> line_exchange_rate(const std::string& text);
    Result<void> complete_line();
    void close_bank_account();
    Result<void> build_vat_summary();

    ParsedFaInvoice inv_;

    // Each flag is true while the walk is inside the element it is named after. Several are raised
    // only under the right parent, for example in_adnotacje_ only inside Fa and outside a line, so
    // an element of the same name elsewhere does not redirect texts.
    bool in_naglowek_ = false, in_podmiot1_ = false, in_podmiot2_ = false, in_podmiot3_ = false;
    bool in_fa_ = false, in_line_ = false, in_adnotacje_ = false, in_rozliczenie_ = false;
    bool in_platnosc_ = false, in_termin_ = false, in_rachunek_ = false, in_warunki_ = false;
    bool in_zamowienia_ = false, in_kurs_umowny_ = false, in_waluta_ = false;
    bool in_opis_ = false, in_korygowana_ = false, in_adres_ = false;
    // Counts open AdresKoresp elements. While it is above zero, texts bypass the normal routing.
    // The end tag lowers it only when it is positive, because an unsigned counter would wrap to a
    // huge value and swallow the remaining texts.
    std::size_t adres_koresp_depth_ = 0;

    // Kept optional so that finish can tell an element that never came from one with an
    // unsupported value.
    std::optional<std::string> kod_formularza_, wariant_formularza_, rodzaj_faktury_;
    // Working records: the start tag resets them, texts fill them and the end tag puts the result
    // into inv_. Skipping the reset would carry fields from one party or line into the next.
    ParsedFaParty buyer_;
    ParsedFaSubject subject_;
    ParsedFaLine line_;
    // Record that P_9A and P_11 were written at all, because a written zero must not be treated as
    // an amount to be derived.
    bool line_has_p9a_ = false, line_has_p11_ = false;
    // Has a value only between the start and end tag of a charge or deduction inside Rozliczenie.
    std::optional<SettlementEntry> entry_;
    // DoZaplaty and DoRozliczenia as read. They stay apart from the invoice until finish, which
    // needs them together with the adjustments and the gross total.
    std::optional<double> to_pay_, to_settle_;
    // PlatnoscInna and FormaPlatnosci may arrive in either order, so both facts are remembered and
    // finish decides between them.
    bool platnosc_inna_ = false, forma_platnosci_read_ = false;
    ParsedFaBankAccount account_;
    // Key and line number of a DodatkowyOpis pair that is waiting for its Wartosc.
    std::optional<std::string> pending_key_;
    std::optional<std::uint32_t> pending_line_;
    ParsedFaCorrectedRef corrected_;
    // P_13_ and P_14_ amounts under their element names, the source of the VAT summary.
    FaTotals totals_;
};

// Unknown names change nothing, so their texts are handled in the context of the nearest known
// ancestor.
void FaReader::start(std::string_view name) {
    if (name == "Naglowek")
        in_naglowek_ = true;
    else if (name == "Podmiot1")
        in_podmiot1_ = true;
    else if (name == "Podmiot2") {
        in_podmiot2_ = true;
        // Starts from an empty buyer of type None, so a buyer without any identifier element still
        // ends up with a definite type.
        buyer_ = ParsedFaParty{};
        buyer_.tax_id_type = TaxIdType::None;
    } else if (name == "Podmiot3") {
        in_podmiot3_ = true;
        subject_ = ParsedFaSubject{};
    } else if (name == "Fa") {
        // An Fa element met inside a line does not count as the invoice body; end applies the same
        // condition, which keeps the pair balanced.
        if (!in_line_) in_fa_ = true;
    } else if (name == "FaWiersz") {
        in_line_ = true;
        line_ = ParsedFaLine{};
        line_has_p9a_ = line_has_p11_ = false;
    } else if (name == "Adnotacje") {
        if (in_fa_ && !in_line_) in_adnotacje_ = true;
    } else if (name == "Rozliczenie") {
        if (in_fa_ && !in_line_) in_rozliczenie_ = true;
    } else if (name == "Obciazenia" || name == "Odliczenia") {
        // Without the enclosing Rozliczenie no entry is opened, and end then finds nothing to
        // store.
        if (in_rozliczenie_)
            entry_ =
                SettlementEntry{name == "Obciazenia" ? PaymentAdjustmentKind::Charge : PaymentAdjustmentKind::Deduction,
                                std::nullopt,
                                {}};
    } else if (name == "Platnosc")
        in_platnosc_ = true;
    else if (name == "TerminPlatnosci")
        in_termin_ = true;
    else if (name == "RachunekBankowy") {
        // Only an account under Platnosc is collected. For one elsewhere in_rachunek_ stays false
        // and its end tag is ignored too.
        if (in_platnosc_) {
            in_rachunek_ = true;
            account_ = ParsedFaBankAccount{};
        }
    } else if (name == "WarunkiTransakcji") {
        if (in_fa_) in_warunki_ = true;
    } else if (name == "Zamowienia") {
        if (in_warunki_) in_zamowienia_ = true;
    } else if (name == "KursUmowny") {
        if (in_warunki_) in_kurs_umowny_ = true;
    } else if (name == "Waluta") {
        if (in_warunki_) in_waluta_ = true;
    } else if (name == "DodatkowyOpis") {
        if (in_fa_ && !in_line_) {
            in_opis_ = true;
            // Clears leftovers of the previous block, so a key without a value or an old line
            // number cannot attach itself to this one.
            pending_key_.reset();
            pending_line_.reset();
        }
    } else if (name == "DaneFaKorygowanej") {
        if (in_fa_ && !in_line_) {
            in_korygowana_ = true;
            corrected_ = ParsedFaCorrectedRef{};
        }
    } else if (name == "AdresKoresp")
        ++adres_koresp_depth_;
    else if (name == "Adres")
        in_adres_ = true;
}

// Completes and stores the record of the closing element. It fails in two cases: a FaWiersz beyond
// the line limit, and a line that complete_line rejects.
Result<void> FaReader::end(std::string_view name) {
    if (name == "Naglowek")
        in_naglowek_ = false;
    else if (name == "Podmiot1")
        in_podmiot1_ = false;
    else if (name == "Podmiot2") {
        in_podmiot2_ = false;
        // The address must be split before the buyer is copied into the invoice, since the copy is
        // not touched again here.
        split_address_heuristic(buyer_);
        inv_.buyer = buyer_;
    } else if (name == "Podmiot3") {
        in_podmiot3_ = false;
        split_address_heuristic(subject_);
        inv_.additional_subjects.push_back(std::move(subject_));
        // The record was just moved from, so it is given a defined empty state again.
        subject_ = ParsedFaSubject{};
    } else if (name == "Fa") {
        // Closing the body also drops the flags of blocks nested in it, so none of those listed
        // here can affect texts that follow.
        if (!in_line_)
            in_fa_ = in_line_ = in_adnotacje_ = in_platnosc_ = in_termin_ = in_rachunek_ = in_warunki_ =
                in_kurs_umowny_ = in_waluta_ = false;
    } else if (name == "FaWiersz") {
        in_line_ = false;
        // FA(3) carries at most this many lines; a longer document is no invoice to import.
        if (inv_.line_items.size() >= db::fa3_max_lines)
            return fail(fmt::format("Faktura {}: więcej niż {} pozycji FaWiersz (FA(3) dopuszcza najwyżej {})",
                                    number(), db::fa3_max_lines, db::fa3_max_lines));
        // Amounts are derived only now, because the derivation needs the rate, quantity and prices
        // whatever order they came in. The limit check above runs before the line is added, so
        // exactly fa3_max_lines lines pass and the next one fails.
        TRY(complete_line());
    } else if (name == "Adnotacje")
        in_adnotacje_ = false;
    else if (name == "Rozliczenie") {
        in_rozliczenie_ = false;
        entry_.reset();
    } else if (name == "Obciazenia" || name == "Odliczenia") {
        if (entry_) {
            // The entry goes into two lists. stated_adjustments gets it only with a finite amount,
            // while push_settlement_item is also told whether an amount was present and receives
            // the invoice number. The reason is copied for the first list before it is moved into
            // the second call; swapping the two would lose it.
            if (entry_->amount && std::isfinite(*entry_->amount))
                inv_.stated_adjustments.push_back(settlement_item(entry_->kind, *entry_->amount, entry_->reason));
            push_settlement_item(inv_.payment_adjustments, entry_->kind, entry_->amount.has_value(),
                                 entry_->amount.value_or(0), std::move(entry_->reason), number());
            entry_.reset();
        }
    } else if (name == "Platnosc") {
        // Leaving Platnosc also ends any account context, so later texts are not read as account
        // fields.
        in_platnosc_ = in_rachunek_ = false;
    } else if (name == "TerminPlatnosci")
        in_termin_ = false;
    else if (name == "RachunekBankowy") {
        // The flag shows that the account was opened inside Platnosc; otherwise account_ holds
        // nothing that belongs to this element.
        if (in_rachunek_) close_bank_account();
    } else if (name == "WarunkiTransakcji") {
        // The order and currency contexts exist only inside WarunkiTransakcji and are closed with
        // it.
        in_warunki_ = in_zamowienia_ = in_kurs_umowny_ = in_waluta_ = false;
    } else if (name == "Zamowienia")
        in_zamowienia_ = false;
    else if (name == "KursUmowny")
        in_kurs_umowny_ = false;
    else if (name == "Waluta")
        in_waluta_ = false;
    else if (name == "DodatkowyOpis")
        in_opis_ = false;
    else if (name == "DaneFaKorygowanej") {
        if (in_korygowana_) inv_.corrected_invoice_refs.push_back(std::move(corrected_));
        in_korygowana_ = false;
    } else if (name == "AdresKoresp" && adres_koresp_depth_ > 0)
        --adres_koresp_depth_;
    else if (name == "Adres")
        in_adres_ = false;
    return {};
}

Result<void> FaReader::text(std::string_view element, std::string text) {
    // An empty text counts as not given: it neither overwrites an earlier value nor reaches a
    // number parser that would have to reject it.
    if (text.empty()) return {};
    // A correspondence address is the party's own, apart from its address.
    if (adres_koresp_depth_ > 0) {
        if (in_naglowek_) return {};
        if (in_podmiot1_ && !in_podmiot2_)
            address_text(inv_.seller.details.correspondence_address, element, text);
        else if (in_podmiot2_)
            address_text(buyer_.details.correspondence_address, element, text);
        else if (in_podmiot3_)
            address_text(subject_.details.correspondence_address, element, text);
        // Returning for every element here keeps a correspondence address out of the party's
        // street, postal code and country.
        return {};
    }
    // The first matching context wins. Header and parties come before the body, and a text inside
    // a line goes to line_text even though in_fa_ is still set.
    if (in_naglowek_)
        header_text(element, text);
    else if (in_podmiot1_ && !in_podmiot2_)
        seller_text(element, text);
    else if (in_podmiot2_)
        buyer_text(element, text);
    else if (in_podmiot3_)
        subject_text(element, text);
    else if (in_fa_ && !in_line_)
        TRY(body_text(element, text));
    else if (in_line_)
        TRY(line_text(element, text));
    return {};
}

// Stores the values unchecked. Form code and variant are judged in finish, when it is also known
// whether they came at all.
void FaReader::header_text(std::string_view element, std::string& text) {
    if (element == "SystemInfo")
        inv_.system_info = std::move(text);
    else if (element == "DataWytworzeniaFa")
        inv_.generated_at = std::move(text);
    else if (element == "KodFormularza")
        kod_formularza_ = std::move(text);
    else if (element == "WariantFormularza")
        wariant_formularza_ = std::move(text);
}

void FaReader::seller_text(std::string_view element, std::string& text) {
    auto& seller = inv_.seller;
    // Runs before any move of the text, because it only copies and may return false for address
    // lines that the branches below still need.
    if (party_detail_text(seller.details, element, text, in_adres_)) return;
    if (element == "NIP") {
        seller.tax_id_value = std::move(text);
        // Type and value are set together, here and for the other parties, so the stored type
        // describes the stored identifier.
        seller.tax_id_type = TaxIdType::Nip;
    } else if (element == "Nazwa")
        seller.name = collapse_token(text);
    else if (element == "AdresL1")
        seller.street = std::move(text);
    else if (element == "AdresL2")
        seller.postal_code = std::move(text);
    else if (element == "KodKraju")
        seller.country_code = std::move(text);
}

// Follows the seller's scheme with more kinds of identifier. If several appear, the later one
// decides the type.
void FaReader::buyer_text(std::string_view element, std::string& text) {
    if (party_detail_text(buyer_.details, element, text, in_adres_)) return;
    if (element == "NIP") {
        buyer_.tax_id_value = std::move(text);
        buyer_.tax_id_type = TaxIdType::Nip;
    } else if (element == "KodUE")
        apply_kod_ue(buyer_, text);
    else if (element == "NrVatUE")
        apply_nr_vat_ue(buyer_, text);
    else if (element == "BrakID") {
        // BrakID states that there is no identifier, so a value read earlier is dropped along with
        // its type.
        buyer_.tax_id_type = TaxIdType::None;
        buyer_.tax_id_value.reset();
    } else if (element == "NrID") {
        // A buyer outside the EU, named by its own country's identifier.
        buyer_.tax_id_type = TaxIdType::Other;
        buyer_.tax_id_value = std::move(text);
    } else if (element == "Nazwa")
        buyer_.name = collapse_token(text);
    else if (element == "AdresL1")
        buyer_.street = std::move(text);
    else if (element == "AdresL2")
        buyer_.postal_code = std::move(text);
    else if (element == "KodKraju") {
        // Outside Adres the country belongs to the identifier, so it is kept as id_country. It
        // also serves as the buyer's country until a KodKraju inside Adres overwrites it.
        if (!in_adres_) buyer_.details.id_country = text;
        buyer_.country_code = std::move(text);
    } else if (element == "JST")
        buyer_.is_jst = is_one(text);
    else if (element == "GV")
        buyer_.is_gv = is_one(text);
    else if (element == "NrKlienta")
        inv_.client_number = std::move(text);
}

// Same rules as for the buyer, plus the internal identifier IDWew and the role fields. The result
// stays in subject_ until the Podmiot3 end tag appends it.
void FaReader::subject_text(std::string_view element, std::string& text) {
    auto& s = subject_;
    if (party_detail_text(s.details, element, text, in_adres_)) return;
    if (element == "NIP") {
        s.tax_id_value = std::move(text);
        s.tax_id_type = TaxIdType::Nip;
    } else if (element == "IDWew") {
        s.tax_id_value = std::move(text);
        s.tax_id_type = TaxIdType::Idwew;
    } else if (element == "KodUE")
        apply_kod_ue(s, text);
    else if (element == "NrVatUE")
        apply_nr_vat_ue(s, text);
    else if (element == "BrakID") {
        s.tax_id_type = TaxIdType::None;
        s.tax_id_value.reset();
    } else if (element == "NrID") {
        s.tax_id_type = TaxIdType::Other;
        s.tax_id_value = std::move(text);
    } else if (element == "Nazwa")
        s.name = collapse_token(text);
    else if (element == "AdresL1")
        s.street = std::move(text);
    else if (element == "AdresL2")
        s.postal_code = std::move(text);
    else if (element == "KodKraju") {
        if (!in_adres_) s.details.id_country = text;
        s.country_code = std::move(text);
    } else if (element == "RolaInna")
        s.rola_inna = std::move(text);
    else if (element == "OpisRoli")
        s.opis_roli = std::move(text);
    else if (element == "Udzial")
        s.udzial = std::move(text);
    else if (element == "NrKlienta")
        s.nr_klienta = std::move(text);
    else if (element == "Rola") {
        // A role that is not a number does not stop the import: it is logged and left empty, and
        // the rest of the subject is kept.
        auto rola = parse_i64_text(text);
        if (rola) {
            s.rola = *rola;
        } else {
            s.rola.reset();
            log::warn(log_target, "Podmiot3: nie udało się sparsować Rola '{}': {}", text, rola.error().text());
        }
    }
}

Result<void> FaReader::body_text(std::string_view element, std::string& text) {
    // The open block decides before the element name does, so a name that occurs in several blocks
    // is read by the rules of its own block.
    if (in_rozliczenie_) return settlement_text(element, text);
    if (in_adnotacje_) {
        annotation_text(element, text);
    } else if (in_platnosc_) {
        payment_text(element, text);
    } else if (in_zamowienia_) {
        if (element == "NrZamowienia")
            inv_.order_number = std::move(text);
        else if (element == "DataZamowienia")
            inv_.order_date = std::move(text);
    } else if (in_opis_) {
        if (element == "NrWiersza") {
            // The line number is optional and precedes the pair. It is not cleared after a pair,
            // so it applies to further pairs in the same DodatkowyOpis.
            pending_line_ = TRY(parse_fa_u32(text, "NrWiersza"));
        } else if (element == "Klucz") {
            pending_key_ = std::move(text);
        } else if (element == "Wartosc" && pending_key_) {
            inv_.additional_descriptions.push_back({std::move(*pending_key_), std::move(text), pending_line_});
            pending_key_.reset();
        }
    } else if (in_kurs_umowny_) {
        // KursUmowny holds the rate as its own text, so the context flag alone is enough and no
        // element name is tested.
        TRY(exchange_rate("KursUmowny", text));
    } else if (in_waluta_) {
        // Waluta is a container; of its children only KursWaluty carries a rate.
        if (element == "KursWaluty") TRY(exchange_rate("KursWaluty", text));
    } else if (element == "P_1")
        inv_.issue_date = std::move(text);
    else if (element == "P_2")
        inv_.invoice_number = std::move(text);
    else if (element == "P_1M")
        inv_.issue_place = std::move(text);
    else if (element == "P_6")
        inv_.sale_date = std::move(text);
    else if (element == "P_6_Od")
        inv_.period_start = std::move(text);
    else if (element == "P_6_Do")
        inv_.period_end = std::move(text);
    else if (element == "KodWaluty")
        inv_.currency_code = std::move(text);
    else if (element == "P_15")
        inv_.gross_total = TRY(parse_fa_decimal(text, "P_15 (brutto)"));
    else if (element == "RodzajFaktury")
        rodzaj_faktury_ = std::move(text);
    else if (in_korygowana_) {
        // Collects one reference, which the DaneFaKorygowanej end tag appends. Other names that
        // get this far inside the block are ignored.
        if (element == "DataWystFaKorygowanej")
            corrected_.issue_date = std::move(text);
        else if (element == "NrFaKorygowanej")
            corrected_.invoice_number = std::move(text);
        else if (element == "NrKSeFFaKorygowanej")
            corrected_.ksef_number = std::move(text);
    } else if (element == "TypKorekty")
        inv_.correction_type = std::move(text);
    else if (element == "PrzyczynaKorekty")
        inv_.correction_reason = std::move(text);
    else if (element == "OkresFaKorygowanej")
        inv_.correction_period = std::move(text);
    else if (element.starts_with("P_13_") || element.starts_with("P_14_")) {
        // The full element name is the key, so "P_13_1" with "1000.00" is stored as 1000 under
        // P_13_1. A repeated element replaces the earlier amount, and an unparsable one fails the
        // import.
        totals_.insert_or_assign(std::string(element), TRY(parse_fa_decimal(text, element)));
    }
    return {};
}

Result<void> FaReader::settlement_text(std::string_view element, std::string& text) {
    if (element == "Kwota") {
        // Only an open charge or deduction takes an amount; a Kwota directly under Rozliczenie is
        // not even parsed.
        if (entry_) entry_->amount = TRY(parse_fa_decimal(text, "Rozliczenie/Kwota"));
    } else if (element == "Powod") {
        if (entry_) entry_->reason = std::move(text);
    } else if (element == "DoZaplaty") {
        // Kept separately from DoRozliczenia, because resolve_amount_due takes the two as distinct
        // inputs.
        to_pay_ = TRY(parse_fa_decimal(text, "Rozliczenie/DoZaplaty"));
    } else if (element == "DoRozliczenia") {
        to_settle_ = TRY(parse_fa_decimal(text, "Rozliczenie/DoRozliczenia"));
    } else if (element == "SumaObciazen") {
        inv_.charges_total = TRY(parse_fa_decimal(text, "Rozliczenie/SumaObciazen"));
    } else if (element == "SumaOdliczen") {
        inv_.deductions_total = TRY(parse_fa_decimal(text, "Rozliczenie/SumaOdliczen"));
    }
    return {};
}

void FaReader::annotation_text(std::string_view element, const std::string& text) {
    if (element == "P_16")
        inv_.is_cash_accounting = is_one(text);
    else if (element == "P_17")
        inv_.is_self_billing = is_one(text);
    else if (element == "P_18")
        inv_.is_reverse_charge = is_one(text);
    else if (element == "P_18A")
        inv_.is_split_payment = is_one(text);
    else {
        // Maps the margin elements to the stored code. Elements outside this list return silently,
        // while a listed one with a value other than 1 is logged and sets nothing.
        std::string_view procedure;
        if (element == "P_PMarzy_2")
            procedure = "TRAVEL";
        else if (element == "P_PMarzy_3_1")
            procedure = "USED_GOODS";
        else if (element == "P_PMarzy_3_2")
            procedure = "ART";
        else if (element == "P_PMarzy_3_3")
            procedure = "COLLECTIBLES";
        else
            return;
        if (is_one(text))
            inv_.margin_procedure_type = std::string(procedure);
        else
            log::warn(log_target, "Unexpected value for {}: '{}' (expected '1')", element, util::trim(text));
    }
}

void FaReader::payment_text(std::string_view element, std::string& text) {
    // Does not return afterwards. The account fields and the names tested below do not overlap,
    // and the text is passed by const reference, so it is still intact for them.
    if (in_rachunek_) bank_account_text(element, text);
    if (element == "Zaplacono") {
        auto t = util::trim(text);
        // "1" marks the invoice as paid. "2" is accepted without a warning and leaves is_paid as
        // it is; other values do the same but are logged.
        if (t == "1")
            inv_.is_paid = true;
        else if (t != "2")
            log::warn(log_target, "Faktura {}: unexpected value for Zaplacono: '{}' (expected '1' or '2')", number(),
                      t);
    } else if (element == "DataZaplaty")
        inv_.payment_date = std::move(text);
    else if (element == "Termin") {
        // Termin counts only inside TerminPlatnosci. With several due dates the last one read
        // stays.
        if (in_termin_) inv_.due_date = std::move(text);
    } else if (element == "FormaPlatnosci") {
        inv_.payment_method = map_payment_form_code(text);
        // Remembers that an explicit payment form was given, which makes finish ignore
        // PlatnoscInna.
        forma_platnosci_read_ = true;
    } else if (element == "PlatnoscInna") {
        if (is_one(text))
            platnosc_inna_ = true;
        else
            log::warn(log_target, "Faktura {}: unexpected value for PlatnoscInna: '{}' (expected '1')", number(),
                      util::trim(text));
    } else if (element == "OpisPlatnosci")
        inv_.payment_description = std::move(text);
}

void FaReader::bank_account_text(std::string_view element, const std::string& text) {
    // Values are trimmed first, so a field of blanks is treated like an empty one. The view points
    // into text and has to be copied before it is stored.
    auto t = util::trim(text);
    if (element == "NrRB") {
        // The length counts characters, not bytes.
        std::size_t length = 0;
        // decode_utf8 moves pos on while length grows by one per character, so a two-byte letter
        // such as "ż" counts once. A value of 34 characters is accepted and one of 35 is skipped
        // with a warning, leaving the account number unset.
        for (std::size_t pos = 0; pos < t.size(); ++length) util::decode_utf8(t, pos);
        if (t.empty())
            log::warn(log_target, "Faktura {}: NrRB jest pusty, pomijam", number());
        else if (length > 34)
            log::warn(log_target, "Faktura {}: NrRB przekracza maksymalną długość IBAN ({} znaków), pomijam", number(),
                      length);
        else
            account_.account_number = std::string(t);
    } else if (element == "SWIFT") {
        // Blank details stay unset, so close_bank_account does not mistake them for data worth a
        // warning.
        if (!t.empty()) account_.swift = std::string(t);
    } else if (element == "NazwaBanku") {
        if (!t.empty()) account_.bank_name = std::string(t);
    } else if (element == "OpisRachunku") {
        if (!t.empty()) account_.opis_rachunku = std::string(t);
    } else if (element == "RachunekWlasnyBanku") {
        // Only logged; nothing is stored for this element.
        log::info(log_target, "Faktura {}: RachunekWlasnyBanku obecny ({}); pomijam (banki/SKOK poza zakresem)",
                  number(), t);
    }
}

void FaReader::close_bank_account() {
    in_rachunek_ = false;
    // The number is what makes an account usable, so a block without one is dropped. The warning
    // shows its other details if there are any; a wholly empty block disappears silently.
    if (!account_.account_number.empty()) {
        inv_.bank_accounts.push_back(std::move(account_));
    } else if (account_.swift || account_.bank_name || account_.opis_rachunku) {
        log::warn(log_target,
                  "Faktura {}: pominięto blok RachunekBankowy bez NrRB (SWIFT={}, NazwaBanku={}, OpisRachunku={})",
                  number(), show_optional(account_.swift), show_optional(account_.bank_name),
                  show_optional(account_.opis_rachunku));
    }
    // Resets the record whether it was moved from or rejected.
    account_ = ParsedFaBankAccount{};
}

// Shared by KursUmowny and Waluta/KursWaluty. Both write the same field, so a later positive rate
// replaces an earlier one. The label goes into the messages and picks the wording for zero.
Result<void> FaReader::exchange_rate(std::string_view label, const std::string& text) {
    auto value = parse_decimal_text(text);
    if (!value)
        return fail(
            value.error().context(fmt::format("Faktura {}: nieprawidłowa wartość {} '{}'", number(), label, text)));
    // Three outcomes: a positive rate is stored, a negative one fails the import, and zero is
    // logged as no rate while any earlier rate stays in place.
    if (*value > 0) {
        inv_.exchange_rate = *value;
    } else if (*value < 0) {
        return fail(
            fmt::format("Faktura {}: {} ma wartość ujemną ({}), co jest nieprawidłowe", number(), label, *value));
    } else if (label == "KursUmowny") {
        // The currency changes only the warning, not the result. It is the KodWaluty read so far,
        // so the wording depends on that element coming first.
        if (inv_.currency_code == "PLN")
            log::warn(log_target,
                      "Faktura {}: KursUmowny = {} — pomijam jako brak kursu umownego (placeholder dla PLN)", number(),
                      *value);
        else
            log::warn(log_target,
                      "Faktura {}: KursUmowny = {} dla faktury w walucie {} — kurs umowny pominięty, kwoty PLN mogą "
                      "wymagać kursu NBP",
                      number(), *value, inv_.currency_code);
    } else {
        if (inv_.currency_code == "PLN")
            log::warn(log_target, "Faktura {}: KursWaluty = {} — pomijam jako brak kursu (placeholder dla PLN)",
                      number(), *value);
        else
            log::warn(log_target,
                      "Faktura {}: KursWaluty = {} dla faktury w walucie {} — kurs pominięty, kwoty PLN mogą wymagać "
                      "kursu NBP",
                      number(), *value, inv_.currency_code);
    }
    return {};
}

Result<void> FaReader::line_exchange_rate(const std::string& text) {
    // Lines with rates "0", "4.30" and "4.25" give 4.30: zero leaves the field empty for the next
    // line to fill, and after that later texts return here without being parsed.
    if (inv_.vat_exchange_rate) return {}; // the first positive rate holds for the invoice
    auto value = parse_decimal_text(text);
    if (!value)
        return fail(value.error().context(
            fmt::format("Faktura {}: nieprawidłowa wartość FaWiersz/KursWaluty '{}'", number(), text)));
    if (*value > 0) {
        inv_.vat_exchange_rate = *value;
    } else if (*value < 0) {
        return fail(fmt::format("Faktura {}: FaWiersz/KursWaluty ma wartość ujemną ({}), co jest nieprawidłowe",
                                number(), *value));
    } else if (inv_.currency_code == "PLN") {
        // Zero in a PLN invoice is logged as a plain placeholder; in another currency the warning
        // says that the PLN amounts may be incomplete.
        log::warn(log_target,
                  "Faktura {}: FaWiersz/KursWaluty = {} — pomijam jako brak kursu VAT (placeholder dla PLN)", number(),
                  *value);
    } else {
        log::warn(log_target,
                  "Faktura {}: FaWiersz/KursWaluty = {} dla faktury w walucie {} — kurs VAT pominięty, kwoty PLN "
                  "(P_14_xW) mogą być niekompletne",
                  number(), *value, inv_.currency_code);
    }
    return {};
}

// Only stores what the line states. Amounts that depend on each other are worked out in
// complete_line after the last child has been read.
Result<void> FaReader::line_text(std::string_view element, std::string& text) {
    auto& l = line_;
    if (element == "NrWierszaFa") {
        l.line_number = TRY(parse_fa_u32(text, "NrWierszaFa"));
    } else if (element == "P_7")
        l.name = collapse_token(text);
    else if (element == "PKWiU")
        l.pkwiu = std::move(text);
    else if (element == "GTU")
        l.gtu_code = std::move(text);
    else if (element == "CN")
        l.cn_code = std::move(text);
    else if (element == "P_8A")
        l.unit = collapse_token(text);
    else if (element == "P_8B") {
        l.quantity = TRY(parse_fa_decimal(text, "P_8B (ilość)"));
        // The has_ flags mark values the issuer wrote, so a written zero can be told from an
        // absent one.
        l.has_quantity = true;
    } else if (element == "P_10")
        l.discount = TRY(parse_fa_decimal(text, "P_10 (opust)"));
    else if (element == "P_9A") {
        l.unit_net_price = TRY(parse_fa_decimal(text, "P_9A (cena netto)"));
        line_has_p9a_ = true;
    } else if (element == "P_9B") {
        l.unit_gross_price = TRY(parse_fa_decimal(text, "P_9B (cena brutto)"));
        l.has_unit_gross_price = true;
    } else if (element == "P_11Vat")
        l.stated_vat_amount = TRY(parse_fa_decimal(text, "P_11Vat (kwota VAT)"));
    else if (element == "P_12_XII")
        l.oss_rate = TRY(parse_fa_decimal(text, "P_12_XII (stawka OSS)"));
    else if (element == "KwotaAkcyzy")
        l.excise_amount = TRY(parse_fa_decimal(text, "KwotaAkcyzy"));
    else if (element == "P_12_Zal_15")
        l.annex_15 = is_one(text);
    else if (element == "UU_ID")
        l.uu_id = std::move(text);
    else if (element == "P_6A")
        l.supply_date = std::move(text);
    else if (element == "Indeks")
        l.index = std::move(text);
    else if (element == "GTIN")
        l.gtin = std::move(text);
    else if (element == "PKOB")
        l.pkob = std::move(text);
    else if (element == "Procedura")
        l.procedure = std::move(text);
    else if (element == "P_11") {
        l.net_amount = TRY(parse_fa_decimal(text, "P_11 (netto)"));
        // Makes complete_line treat the net amount as given and derive VAT and gross from it.
        line_has_p11_ = true;
    } else if (element == "P_11A") {
        l.declared_gross_amount = TRY(parse_fa_decimal(text, "P_11A (brutto)"));
        l.has_gross_amount = true;
    } else if (element == "P_12")
        l.vat_rate = TRY(validate_p12_rate(text));
    else if (element == "StanPrzed") {
        // Anything but 1 leaves the flag unset and is logged with the line number, as far as that
        // has been read.
        if (is_one(text))
            l.is_before_correction = true;
        else
            log::warn(log_target, "Unexpected StanPrzed value '{}' in line {} — treating as not-before-correction",
                      util::trim(text), l.line_number);
    } else if (element == "KursWaluty") {
        // The line keeps its own positive rate even when an earlier line has already set the one
        // for the invoice. Here a zero or unparsable text is passed over; line_exchange_rate
        // decides whether it is an error.
        if (auto value = parse_decimal_text(text); value && *value > 0) l.exchange_rate = *value;
        TRY(line_exchange_rate(text));
    }
    return {};
}

// Fills the amounts the issuer left out from the ones written.
Result<void> FaReader::complete_line() {
    auto& l = line_;
    // Percent, as in 23 for 23 %. It stays zero for codes that is_zero_percent_rate_code accepts;
    // other codes must parse as a number or the import fails.
    double rate = 0;
    if (!is_zero_percent_rate_code(l.vat_rate)) {
        auto parsed = parse_decimal_text(l.vat_rate);
        if (!parsed) return fail(parsed.error().context(fmt::format("Nierozpoznana stawka VAT '{}'", l.vat_rate)));
        rate = *parsed;
    }
    // Copied before anything is derived, so a consumer can tell a stated net price or amount from
    // one computed below.
    l.has_unit_net_price = line_has_p9a_;
    l.has_net_amount = line_has_p11_;
    // Takes the tax out of a gross price: 123.00 at 23 % gives 123 / 1.23 = 100.00. At rate zero,
    // net and gross are the same.
    if (!line_has_p9a_ && l.unit_gross_price != 0)
        l.unit_net_price = rate != 0 ? util::round2(l.unit_gross_price / (1 + rate / 100)) : l.unit_gross_price;
    if (line_has_p11_) {
        // With P_11 written, net leads: 200.00 at 23 % gives VAT 46.00 and gross 246.00. A stated
        // VAT or gross amount does not enter this; it keeps its own field.
        l.vat_amount = util::round2(rate * l.net_amount / 100);
        l.gross_amount = util::round2(l.net_amount + l.vat_amount);
    } else {
        // Without P_11 the gross amount leads. P_11A is preferred, and P_9B times the quantity
        // stands in when it is zero: 12.30 times 3 gives 36.90.
        double gross = l.declared_gross_amount;
        if (gross == 0 && l.unit_gross_price != 0) gross = util::round2(l.unit_gross_price * l.quantity);
        if (gross == 0) {
            l.vat_amount = 0;
            l.gross_amount = 0;
        } else {
            if (rate != 0) {
                l.net_amount = util::round2(gross / (1 + rate / 100));
                // VAT is the difference rather than a second rounded product, so net and VAT add
                // up to the gross amount. For 10.00 at 23 % the net is 8.13 and the VAT 1.87.
                l.vat_amount = util::round2(gross - l.net_amount);
            } else {
                l.net_amount = gross;
                l.vat_amount = 0;
            }
            l.gross_amount = gross;
        }
    }
    // l refers to line_, so this empties the working record and the next statement gives it a
    // defined state again.
    inv_.line_items.push_back(std::move(l));
    line_ = ParsedFaLine{};
    return {};
}

// Needs the lines already completed and totals_ still in place. It returns success on every path,
// as discrepancies are only logged.
Result<void> FaReader::build_vat_summary() {
    inv_.vat_summary = vat_summary_from_fa_totals(totals_);
    // The lines are used only when the document states no summary and the gross total is positive.
    // With a zero or negative total the summary stays empty, and net and VAT become zero.
    if (inv_.vat_summary.empty() && inv_.gross_total > 0) {
        inv_.vat_summary = build_vat_summary_from_line_items(inv_.line_items);
        auto rows = inv_.vat_summary.size();
        if (rows > 0)
            log::warn(log_target,
                      "Faktura {}: brak podsumowania VAT (P_13_X) — zrekonstruowano podsumowanie z pozycji FaWiersz "
                      "({} {})",
                      number(), rows, rows == 1 ? "stawka" : "stawki/stawek");
        else
            log::warn(log_target,
                      "Faktura {}: brak podsumowania VAT (P_13_X) i brak pozycji do rekonstrukcji — zapisuję z zerowym "
                      "netto/VAT (P_15 = {})",
                      number(), inv_.gross_total);
    }
    // The rows are summed unrounded and each sum is rounded once.
    double net = 0, vat = 0;
    for (const auto& row : inv_.vat_summary) {
        net += row.net_amount;
        vat += row.vat_amount;
    }
    inv_.net_total = util::round2(net);
    inv_.vat_total = util::round2(vat);
    double computed = util::round2(net + vat);
    double difference = std::fabs(inv_.gross_total - computed);
    // Tolerates small rounding differences: with P_15 at 123.00, a computed 122.99 passes quietly
    // and 122.97 is logged. The gross total stays as the issuer stated it.
    if (difference > 0.02)
        log::warn(log_target, "P_15 gross_total ({}) differs from computed net+vat ({}) by {:.2f}", inv_.gross_total,
                  computed, difference);
    return {};
}

// Checks the kind of document first, then the required fields, and only then derives anything, so
// a foreign document gets a message about its type rather than about a field.
Result<ParsedFaInvoice> FaReader::finish(std::string_view xml) {
    if (!kod_formularza_)
        return fail("Brak elementu KodFormularza w nagłówku XML — nie można potwierdzić typu dokumentu.");
    if (*kod_formularza_ != "FA")
        return fail(
            fmt::format("Nieobsługiwany KodFormularza: '{}' (obsługiwany: 'FA'). Dokument nie jest fakturą FA(3).",
                        *kod_formularza_));
    if (!wariant_formularza_)
        return fail("Brak elementu WariantFormularza w nagłówku XML — nie można potwierdzić wersji schematu.");
    if (*wariant_formularza_ != "3")
        return fail(fmt::format("Nieobsługiwana wersja schematu FA: WariantFormularza='{}' (obsługiwana: '3'). Faktura "
                                "wymaga aktualizacji parsera.",
                                *wariant_formularza_));
    if (inv_.invoice_number.empty()) return fail("XML nie zawiera numeru faktury (P_2)");
    if (inv_.issue_date.empty()) return fail("XML nie zawiera daty wystawienia (P_1)");
    if (inv_.seller.name.empty()) return fail("XML nie zawiera nazwy sprzedawcy (Podmiot1/Nazwa)");
    // The buyer and the other subjects are split at their end tags; the seller's end tag only
    // lowers a flag, so its split happens here.
    split_address_heuristic(inv_.seller);
    // Must run before totals_ is moved into the invoice below.
    TRY(build_vat_summary());
    // An explicit FormaPlatnosci wins. Otherwise PlatnoscInna gives "compensation" when the
    // description, trimmed and in lower case, is "kompensata", and "other" in the remaining cases.
    if (platnosc_inna_ && !forma_platnosci_read_) {
        bool kompensata =
            inv_.payment_description && util::to_lower_ascii(util::trim(*inv_.payment_description)) == "kompensata";
        inv_.payment_method = kompensata ? "compensation" : "other";
    }
    // Possible only now, because the settlement block and P_15 must both have been read.
    inv_.amount_due =
        resolve_amount_due(inv_.gross_total, inv_.payment_adjustments, to_pay_, to_settle_, inv_.invoice_number);
    inv_.stated_to_pay = to_pay_;
    inv_.stated_to_settle = to_settle_;
    inv_.totals = std::move(totals_);
    // An invoice without RodzajFaktury is treated as kind "VAT". A kind that map_invoice_kind
    // rejects fails the import.
    inv_.invoice_type = TRY(map_invoice_kind(rodzaj_faktury_.value_or("VAT")));
    inv_.xml_content = std::string(xml);
    // inv_ is a member, so without the explicit move it would be copied, including the full XML
    // text.
    return std::move(inv_);
}

} // namespace

Result<ParsedFaInvoice> parse_fa_xml(std::string_view xml) {
    // Owns the nodes that the walk and read_blocks refer to, so it has to live until both are
    // done.
    pugi::xml_document document;
    if (auto failure = load_untrusted(document, xml)) {
        switch (failure->kind) {
        case LoadFailureKind::TooLarge:
            // For this kind of failure, position carries the document's size rather than an
            // offset, as the message shows.
            return fail(fmt::format("Dokument XML jest za duży ({} bajtów, limit {} bajtów)", failure->position,
                                    max_document_bytes));
        case LoadFailureKind::Doctype:
            return fail("Dokument XML zawiera deklarację DOCTYPE — DTD i encje nie są obsługiwane");
        case LoadFailureKind::Malformed:
            // The parser's own description goes to the log, while the caller gets only the byte
            // position.
            log::warn(log_target, "FA(3) XML does not read at byte {}: {}", failure->position, failure->description);
            return fail(fmt::format("Dokument nie jest poprawnym XML (błąd w bajcie {})", failure->position));
        }
    }
    FaReader reader;
    std::string unescape_error;
    // Iterative walk in document order: no recursion however deep the nesting.
    pugi::xml_node node = document.first_child();
    // Elements and their texts become events; other nodes, such as comments, are passed over. The
    // first failure ends the walk and is returned.
    while (node) {
        bool descend = false;
        if (node.type() == pugi::node_element) {
            // A self-closing element produces no events, so a bare Podmiot3 tag adds no subject,
            // while an open and close pair with nothing between them does. pugixml's tree does not
            // tell the two forms apart, which is why the source text is passed along.
            if (!is_self_closing(node, xml)) {
                auto name = local_element_name(node.name());
                reader.start(name);
                if (node.first_child())
                    descend = true;
                else
                    TRY(reader.end(name));
            }
        } else if (node.type() == pugi::node_pcdata) {
            auto text = unescape_text(node.value(), unescape_error);
            if (!text) return fail(fmt::format("Niepoprawny tekst w dokumencie XML: {}", unescape_error));
            // A text node has no name of its own; the parent element says which field it belongs
            // to.
            TRY(reader.text(local_element_name(node.parent().name()), std::move(*text)));
        }
        if (descend) {
            node = node.first_child();
            continue;
        }
        // Climb until a sibling is found, closing the elements left behind.
        while (node && !node.next_sibling()) {
            node = node.parent();
            // After the last text of a line's last field this sends the end of that field and then
            // the end of FaWiersz, innermost first. The type test leaves out the document node
            // above the root; climbing past it makes node null, which ends both loops.
            if (node && node.type() == pugi::node_element) TRY(reader.end(local_element_name(node.name())));
        }
        if (node) node = node.next_sibling();
    }
    // Comes after the walk, so the blocks are added to an invoice that already holds the fields
    // read from events.
    TRY(reader.read_blocks(document.document_element()));
    return reader.finish(xml);
}

} // namespace app_lib::ksef::xml_parser
