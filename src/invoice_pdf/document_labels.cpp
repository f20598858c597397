/*
 * Supplies the fixed wording of the invoice PDF from compile-time tables: one complete set of
 * captions per language, and Polish texts for coded values and element names. Captions are picked
 * by using the language as an array index, so that path has no miss. Coded values instead go
 * through one shared linear search, and a code outside its table comes back as an empty optional
 * for the caller to handle. The tables are constants and nothing here changes state, so the
 * functions can be called in any order and from several threads at once.
 */
#include "invoice_pdf/document_labels.hpp"

#include <array>
#include <utility>

namespace app_lib::invoice_pdf {

namespace {

// The sets stand in the order Polish, English, German, and this order is a contract: the numeric
// value of PdfLanguage is the index, so enumerators and sets have to be reordered together.
// Designated initialisers must follow the declaration order of PdfDocumentLabels, but the language
// lets a member be left out, which then takes its default. A new member therefore needs a line in
// all three sets. Some members share a wording, such as order_label and terms_order_label or
// line_rate_label and col_rate; they are separate fields, so rewording one leaves the other as it
// was.
constexpr std::array<PdfDocumentLabels, 3> document_label_sets{{
    PdfDocumentLabels{
        .prefix_label = "Prefiks VAT",
        .client_number_label = "Numer klienta",
        .buyer_key_label = "ID nabywcy",
        .status_label = "Status podatnika",
        .correspondence_label = "Adres do korespondencji",
        .share_label = "Udział",
        .authorized_label = "Podmiot upoważniony",
        .issue_place_label = "Miejsce wystawienia",
        .payment_received_date_label = "Data otrzymania zapłaty",
        .period_label = "Okres",
        .contract_rate_label = "Kurs umowny",
        .vat_rate_exchange_label = "Kurs do przeliczenia VAT",
        .wz_label = "Dokumenty WZ",
        .correction_period_label = "Okres korekty",
        .corrected_number_label = "Poprawny numer faktury korygowanej",
        .gross_before_correction_label = "Kwota przed korektą",
        .rate_before_correction_label = "Kurs przed korektą",
        .corrected_seller_label = "Sprzedawca przed korektą",
        .corrected_buyer_label = "Nabywca przed korektą",
        .col_unit_gross_price = "Cena brutto",
        .supply_date_label = "Data dostawy",
        .index_label = "Indeks",
        .procedure_label = "Procedura",
        .excise_label = "Akcyza",
        .oss_rate_label = "Stawka OSS",
        .annex_15_text = "Załącznik nr 15",
        .line_rate_label = "Kurs",
        .before_correction_text = "stan przed korektą",
        .oss_row_label = "OSS",
        .margin_row_label = "marża",
        .charges_total_label = "Suma obciążeń",
        .deductions_total_label = "Suma odliczeń",
        .refund_label = "Do zwrotu",
        .advance_received_label = "Otrzymana zaliczka",
        .advance_invoices_label = "Faktury zaliczkowe",
        .partial_advances_label = "Zaliczki częściowe",
        .col_date = "Data",
        .col_number = "Numer",
        .col_rate = "Kurs",
        .order_label = "Zamówienie",
        .order_value_label = "Wartość zamówienia (z VAT)",
        .paid_date_label = "Data zapłaty",
        .partial_payment_label = "Zapłata częściowa",
        .paid_in_part_text = "Zapłacono w części",
        .paid_in_full_text = "Zapłacono w całości",
        .factor_account_label = "Rachunek faktora",
        .own_bank_account_label = "Rachunek własny banku",
        .discount_terms_label = "Skonto",
        .payment_link_label = "Link do płatności",
        .ipksef_label = "Identyfikator płatności KSeF",
        .transaction_terms_label = "Warunki transakcji",
        .contract_label = "Umowa",
        .terms_order_label = "Zamówienie",
        .batch_label = "Partia towaru",
        .delivery_terms_label = "Warunki dostawy",
        .transport_label = "Transport",
        .carrier_label = "Przewoźnik",
        .intermediary_text = "Dostawa przez podmiot pośredniczący (art. 22 ust. 2d ustawy)",
        .exemption_text = "Zwolnienie z podatku",
        .new_means_text = "Wewnątrzwspólnotowa dostawa nowych środków transportu",
        .simplified_procedure_text = "VAT: Faktura WE uproszczona na mocy art. 135-138 ustawy o ptu",
        .margin_text = "Procedura marży",
        .fp_text = "Faktura, o której mowa w art. 109 ust. 3d ustawy",
        .tp_text = "Istniejące powiązania między nabywcą a dostawcą (TP)",
        .excise_refund_text = "Informacja dla rolników o zwrocie akcyzy zawartej w cenie oleju napędowego",
        .additional_info_label = "Dodatkowe informacje",
        .line_reference_label = "poz.",
        .footer_label = "Stopka faktury",
        .full_name_label = "Pełna nazwa",
        .attachment_label = "Załącznik",
        .page_of_label = "z",
    },
    PdfDocumentLabels{
        .prefix_label = "VAT prefix",
        .client_number_label = "Customer No.",
        .buyer_key_label = "Buyer ID",
        .status_label = "Taxpayer status",
        .correspondence_label = "Correspondence address",
        .share_label = "Share",
        .authorized_label = "Authorised party",
        .issue_place_label = "Place of issue",
        .payment_received_date_label = "Payment received on",
        .period_label = "Period",
        .contract_rate_label = "Contract rate",
        .vat_rate_exchange_label = "Rate for VAT",
        .wz_label = "Delivery notes (WZ)",
        .correction_period_label = "Correction period",
        .corrected_number_label = "Correct number of the corrected invoice",
        .gross_before_correction_label = "Amount before correction",
        .rate_before_correction_label = "Rate before correction",
        .corrected_seller_label = "Seller before correction",
        .corrected_buyer_label = "Buyer before correction",
        .col_unit_gross_price = "Gross Price",
        .supply_date_label = "Delivery date",
        .index_label = "Index",
        .procedure_label = "Procedure",
        .excise_label = "Excise",
        .oss_rate_label = "OSS rate",
        .annex_15_text = "Annex 15",
        .line_rate_label = "Rate",
        .before_correction_text = "before correction",
        .oss_row_label = "OSS",
        .margin_row_label = "margin",
        .charges_total_label = "Total charges",
        .deductions_total_label = "Total deductions",
        .refund_label = "Amount to refund",
        .advance_received_label = "Advance received",
        .advance_invoices_label = "Advance invoices",
        .partial_advances_label = "Partial advances",
        .col_date = "Date",
        .col_number = "Number",
        .col_rate = "Rate",
        .order_label = "Order",
        .order_value_label = "Order value (incl. VAT)",
        .paid_date_label = "Payment date",
        .partial_payment_label = "Partial payment",
        .paid_in_part_text = "Paid in part",
        .paid_in_full_text = "Paid in full",
        .factor_account_label = "Factor's account",
        .own_bank_account_label = "Bank's own account",
        .discount_terms_label = "Early payment discount",
        .payment_link_label = "Payment link",
        .ipksef_label = "KSeF payment ID",
        .transaction_terms_label = "Terms of the transaction",
        .contract_label = "Contract",
        .terms_order_label = "Order",
        .batch_label = "Batch",
        .delivery_terms_label = "Delivery terms",
        .transport_label = "Transport",
        .carrier_label = "Carrier",
        .intermediary_text = "Supply by an intermediary (art. 22(2d) of the VAT Act)",
        .exemption_text = "VAT exemption",
        .new_means_text = "Intra-Community supply of new means of transport",
        .simplified_procedure_text = "VAT: simplified EC invoice under art. 135-138 of the VAT Act",
        .margin_text = "Margin scheme",
        .fp_text = "Invoice referred to in art. 109(3d) of the VAT Act",
        .tp_text = "Related parties (TP)",
        .excise_refund_text = "Information for farmers on the refund of excise duty in the price of diesel oil",
        .additional_info_label = "Additional information",
        .line_reference_label = "item",
        .footer_label = "Invoice footer",
        .full_name_label = "Full name",
        .attachment_label = "Attachment",
        .page_of_label = "of",
    },
    PdfDocumentLabels{
        .prefix_label = "USt-Präfix",
        .client_number_label = "Kundennummer",
        .buyer_key_label = "Käufer-ID",
        .status_label = "Steuerpflichtigenstatus",
        .correspondence_label = "Korrespondenzadresse",
        .share_label = "Anteil",
        .authorized_label = "Bevollmächtigte Stelle",
        .issue_place_label = "Ausstellungsort",
        .payment_received_date_label = "Zahlungseingang am",
        .period_label = "Zeitraum",
        .contract_rate_label = "Vertragskurs",
        .vat_rate_exchange_label = "Kurs für die MwSt.",
        .wz_label = "Lieferscheine (WZ)",
        .correction_period_label = "Korrekturzeitraum",
        .corrected_number_label = "Richtige Nummer der korrigierten Rechnung",
        .gross_before_correction_label = "Betrag vor der Korrektur",
        .rate_before_correction_label = "Kurs vor der Korrektur",
        .corrected_seller_label = "Verkäufer vor der Korrektur",
        .corrected_buyer_label = "Käufer vor der Korrektur",
        .col_unit_gross_price = "Bruttopreis",
        .supply_date_label = "Lieferdatum",
        .index_label = "Index",
        .procedure_label = "Verfahren",
        .excise_label = "Verbrauchsteuer",
        .oss_rate_label = "OSS-Satz",
        .annex_15_text = "Anhang 15",
        .line_rate_label = "Kurs",
        .before_correction_text = "vor der Korrektur",
        .oss_row_label = "OSS",
        .margin_row_label = "Marge",
        .charges_total_label = "Summe der Zuschläge",
        .deductions_total_label = "Summe der Abschläge",
        .refund_label = "Erstattungsbetrag",
        .advance_received_label = "Erhaltene Anzahlung",
        .advance_invoices_label = "Vorauszahlungsrechnungen",
        .partial_advances_label = "Teilanzahlungen",
        .col_date = "Datum",
        .col_number = "Nummer",
        .col_rate = "Kurs",
        .order_label = "Bestellung",
        .order_value_label = "Bestellwert (inkl. MwSt.)",
        .paid_date_label = "Zahlungsdatum",
        .partial_payment_label = "Teilzahlung",
        .paid_in_part_text = "Teilweise bezahlt",
        .paid_in_full_text = "Vollständig bezahlt",
        .factor_account_label = "Konto des Factors",
        .own_bank_account_label = "Eigenes Konto der Bank",
        .discount_terms_label = "Skonto",
        .payment_link_label = "Zahlungslink",
        .ipksef_label = "KSeF-Zahlungs-ID",
        .transaction_terms_label = "Geschäftsbedingungen",
        .contract_label = "Vertrag",
        .terms_order_label = "Bestellung",
        .batch_label = "Charge",
        .delivery_terms_label = "Lieferbedingungen",
        .transport_label = "Transport",
        .carrier_label = "Frachtführer",
        .intermediary_text = "Lieferung durch einen Zwischenhändler (Art. 22 Abs. 2d MwSt-Gesetz)",
        .exemption_text = "Steuerbefreiung",
        .new_means_text = "Innergemeinschaftliche Lieferung neuer Fahrzeuge",
        .simplified_procedure_text = "MwSt.: vereinfachte EG-Rechnung gemäß Art. 135-138 des MwSt-Gesetzes",
        .margin_text = "Differenzbesteuerung",
        .fp_text = "Rechnung nach Art. 109 Abs. 3d MwSt-Gesetz",
        .tp_text = "Verbundene Unternehmen (TP)",
        .excise_refund_text = "Information für Landwirte zur Erstattung der Verbrauchsteuer im Dieselpreis",
        .additional_info_label = "Zusätzliche Informationen",
        .line_reference_label = "Pos.",
        .footer_label = "Rechnungsfußzeile",
        .full_name_label = "Vollständiger Name",
        .attachment_label = "Anhang",
        .page_of_label = "von",
    },
}};

using CodeText = std::pair<std::string_view, std::string_view>;

// There is no entry for "6", so a row's position can't be derived from its code: "7" sits at index
// 5. That is why the table is searched by key. The declared size must equal the number of rows in
// this and the other code tables. One row too many fails to compile, but a size that is too large
// fills the rest with empty pairs, and an empty code would then find an empty text and count as
// known.
constexpr std::array<CodeText, 7> transport_kinds{{
    {"1", "Transport morski"},
    {"2", "Transport kolejowy"},
    {"3", "Transport drogowy"},
    {"4", "Transport lotniczy"},
    {"5", "Przesyłka pocztowa"},
    {"7", "Stałe instalacje przesyłowe"},
    {"8", "Żegluga śródlądowa"},
}};

// Keys are text, not numbers, and are compared whole: "1" gives "Bańka" and doesn't match "10" to
// "19", while "01" or "1 " finds nothing. The row order has no effect on the result as long as
// each key occurs once.
constexpr std::array<CodeText, 20> cargo_kinds{{
    {"1", "Bańka"},
    {"2", "Beczka"},
    {"3", "Butla"},
    {"4", "Karton"},
    {"5", "Kanister"},
    {"6", "Klatka"},
    {"7", "Kontener"},
    {"8", "Kosz/koszyk"},
    {"9", "Łubianka"},
    {"10", "Opakowanie zbiorcze"},
    {"11", "Paczka"},
    {"12", "Pakiet"},
    {"13", "Paleta"},
    {"14", "Pojemnik"},
    {"15", "Pojemnik do ładunków masowych stałych"},
    {"16", "Pojemnik do ładunków masowych w postaci płynnej"},
    {"17", "Pudełko"},
    {"18", "Puszka"},
    {"19", "Skrzynia"},
    {"20", "Worek"},
}};

// These texts, unlike the transport and cargo ones, begin in lower case. The lookup returns them
// exactly as written here, so any capital letter needed at the start of a line has to come from
// the caller.
constexpr std::array<CodeText, 4> taxpayer_statuses{{
    {"1", "w stanie likwidacji"},
    {"2", "w trakcie postępowania restrukturyzacyjnego"},
    {"3", "w stanie upadłości"},
    {"4", "przedsiębiorstwo w spadku"},
}};

// The row holds the Polish role name only; the caption for the party itself, authorized_label, is
// in the language sets and does change with the language.
constexpr std::array<CodeText, 3> authorized_roles{{
    {"1", "Organ egzekucyjny"},
    {"2", "Komornik sądowy"},
    {"3", "Przedstawiciel podatkowy"},
}};

// Codes are local to their table, so they mean something only together with the right lookup: "3"
// is an own-account kind here, but "Transport drogowy", "Butla", "w stanie upadłości" and
// "Przedstawiciel podatkowy" in the four tables above.
constexpr std::array<CodeText, 3> own_bank_accounts{{
    {"1", "rachunek do rozliczeń z tytułu nabywanych wierzytelności"},
    {"2", "rachunek do pobrania należności od nabywcy"},
    {"3", "rachunek w ramach gospodarki własnej"},
}};

// Keys are element names and must match the document's spelling exactly, including case and
// underscores. Many share a beginning, which is harmless because whole names are compared: "P_22B"
// gives "Przebieg" and "P_22B1" gives "Numer VIN", whichever comes first. "GLN" maps to itself so
// that its lookup yields a label instead of an empty optional. When a row is added or removed, the
// size 35 has to change with it.
constexpr std::array<CodeText, 35> field_labels{{
    // Transport.
    {"RodzajTransportu", "Rodzaj transportu"},
    {"TransportInny", "Inny rodzaj transportu"},
    {"OpisInnegoTransportu", "Opis innego transportu"},
    {"NrZleceniaTransportu", "Numer zlecenia transportu"},
    {"OpisLadunku", "Rodzaj ładunku"},
    {"LadunekInny", "Inny ładunek"},
    {"OpisInnegoLadunku", "Opis innego ładunku"},
    {"JednostkaOpakowania", "Jednostka opakowania"},
    {"DataGodzRozpTransportu", "Rozpoczęcie transportu"},
    {"DataGodzZakTransportu", "Zakończenie transportu"},
    {"WysylkaZ", "Wysyłka z"},
    {"WysylkaPrzez", "Wysyłka przez"},
    {"WysylkaDo", "Wysyłka do"},
    // New means of transport.
    {"P_22A", "Data dopuszczenia do użytku"},
    {"P_NrWierszaNST", "Pozycja faktury"},
    {"P_22BMK", "Marka"},
    {"P_22BMD", "Model"},
    {"P_22BK", "Kolor"},
    {"P_22BNR", "Numer rejestracyjny"},
    {"P_22BRP", "Rok produkcji"},
    {"P_22B", "Przebieg"},
    {"P_22B1", "Numer VIN"},
    {"P_22B2", "Numer nadwozia"},
    {"P_22B3", "Numer podwozia"},
    {"P_22B4", "Numer ramy"},
    {"P_22BT", "Typ"},
    {"P_22C", "Godziny robocze (jednostka pływająca)"},
    {"P_22C1", "Numer kadłuba"},
    {"P_22D", "Godziny robocze (statek powietrzny)"},
    {"P_22D1", "Numer fabryczny"},
    {"P_42_5", "Obowiązek z art. 42 ust. 5 ustawy"},
    // Exemption bases.
    {"P_19A", "przepis ustawy"},
    {"P_19B", "przepis dyrektywy 2006/112/WE"},
    {"P_19C", "inna podstawa prawna"},
    {"GLN", "GLN"},
}};

// N is deduced from the table, so one search serves arrays of different lengths without losing
// their size. The code is only compared and not kept, so it may point into a short-lived buffer.
// The returned view refers to a string literal, which lives as long as the program, and stays
// valid after the call. Nothing here allocates or throws, which is what lets the callers be
// noexcept.
template <std::size_t N>
std::optional<std::string_view> find_code_text(const std::array<CodeText, N>& table, std::string_view code) noexcept {
    // The binding is a reference to the row, and the text view is copied out on return. The first
    // match ends the search, so a second row with the same key could not be reached. With at most
    // 35 rows a plain scan is enough and the tables need no sorting.
    for (const auto& [key, text] : table)
        if (key == code) return text;
    // An unknown code, and with the present tables an empty one too, ends here. It is kept apart
    // from an empty text so that the caller can tell "no entry" from "entry without wording" and
    // choose its own fallback.
    return std::nullopt;
}

} // namespace

// Returns a reference to the static set, not a copy; it stays valid for the whole run and can be
// held while a document is built.
const PdfDocumentLabels& pdf_document_labels(PdfLanguage language) noexcept {
    // The subscript is not range-checked, so the language must be one of the values 0 to 2. Value
    // 1, for example, selects the second set, whose prefix_label is "VAT prefix". A further
    // language needs its set appended and the array size raised before its enumerator is used
    // here.
    return document_label_sets[static_cast<std::size_t>(language)];
}

// This and the lookups below take no language, so they return Polish wording even when the
// captions around it are English or German. "3" gives "Transport drogowy"; "6" gives no value.
std::optional<std::string_view> transport_kind_text(std::string_view code) noexcept {
    return find_code_text(transport_kinds, code);
}
// Accepts "1" to "20" without gaps; "13" gives "Paleta" and "21" gives no value.
std::optional<std::string_view> cargo_kind_text(std::string_view code) noexcept {
    return find_code_text(cargo_kinds, code);
}
// "4" gives "przedsiębiorstwo w spadku"; "5" and above give no value.
std::optional<std::string_view> taxpayer_status_text(std::string_view code) noexcept {
    return find_code_text(taxpayer_statuses, code);
}
// "2" gives "Komornik sądowy". Only "1" to "3" are known, so "4", valid as a taxpayer status, has
// no result here.
std::optional<std::string_view> authorized_role_text(std::string_view code) noexcept {
    return find_code_text(authorized_roles, code);
}
// Takes the code as text, so a flag or number must be turned into "1", "2" or "3" first; "0" gives
// no value.
std::optional<std::string_view> own_bank_account_text(std::string_view code) noexcept {
    return find_code_text(own_bank_accounts, code);
}
// Unlike its neighbours it is given the name of an element, not its content. For a transport kind
// the two work in pairs: field_label("RodzajTransportu") gives the caption "Rodzaj transportu",
// and transport_kind_text gives the wording for the value. A name that is not listed gives no
// value, so an element new to the document needs a row before it has a caption.
std::optional<std::string_view> field_label(std::string_view element) noexcept {
    return find_code_text(field_labels, element);
}

} // namespace app_lib::invoice_pdf
