/*
 * Answers lookups in constant tables: a label set per document language, the names of payment
 * forms and margin procedures, and the roles of further parties. The numeric value of PdfLanguage
 * (Pl 0, En 1, De 2) is the index that ties the tables together, so label_sets, the texts of each
 * CodeTexts row and language_codes must keep that order. Lookups by code compare the exact text
 * and give none when no row matches, while a role number outside its table gets a general text.
 * The returned views point at string literals, so they stay valid for the whole run and a caller
 * may keep them.
 */
#include "invoice_pdf/labels.hpp"

#include <array>

namespace app_lib::invoice_pdf {

namespace {

// One set per language, at the position of its PdfLanguage value: pdf_labels(PdfLanguage::En)
// reads label_sets[1]. Designated initialisers must follow the order in which PdfLabels declares
// its fields, so a new field goes to the same place in all three sets. A field left out of one set
// still compiles and becomes an empty view, which would print nothing in that language.
constexpr std::array<PdfLabels, 3> label_sets{{
    PdfLabels{
        .invoice_no_label = "Faktura nr",
        .paid_label = "Zapłacono",
        .amount_due_label = "Do zapłaty",
        .overpayment_label = "Do rozliczenia (nadpłata)",
        .adjustments_label = "Rozliczenie",
        .adjustment_reason_label = "Powód",
        .adjustment_amount_label = "Kwota",
        .deposit_label = "kaucja",
        .at_rate_label = "wg kursu",
        .due_date_label = "Termin płatności",
        .account_number_label = "Numer konta",
        .account_description_label = "Opis rachunku",
        .description_label = "Opis",
        .split_payment_label = "Mechanizm podzielonej płatności",
        .yes_label = "Tak",
        .col_line_number = "Lp.",
        .col_name = "Nazwa",
        .col_unit = "J.m.",
        .col_quantity = "Ilość",
        .col_unit_net_price = "Cena netto",
        .col_discount = "Rabat",
        .col_net = "Netto",
        .col_vat_amount = "Kwota VAT",
        .col_gross = "Brutto",
        .col_vat_rate = "Stawka VAT",
        .total_label = "Razem",
        .ksef_label = "Weryfikacja KSeF",
        .ksef_number_label = "Numer KSeF",
        .verification_code_label = "Kod weryfikacyjny",
        .correction_original_label = "Korekta do faktury",
        .correction_reason_label = "Przyczyna korekty",
        .correction_type_label = "Typ korekty",
        .correction_type_1_text = "w dacie faktury pierwotnej",
        .correction_type_2_text = "w dacie wystawienia korekty",
        .correction_type_3_text = "w innej dacie",
        .seller_label = "Sprzedawca",
        .buyer_label = "Nabywca",
        .issue_date_label = "Data wystawienia",
        .sale_date_label = "Data sprzedaży",
        .payment_method_label = "Metoda płatności",
        .currency_label = "Kod waluty",
        .exchange_rate_label = "Kurs wymiany",
        .exchange_rate_date_label = "Data kursu",
        .exchange_rate_table_no_label = "Tabela NBP",
        .additional_subjects_label = "Dodatkowe podmioty",
        .payment_info_label = "Informacje o płatności",
        .annotations_label = "Adnotacje",
        .split_payment_text = "Mechanizm podzielonej płatności",
        .cash_accounting_text = "Metoda kasowa",
        .self_billing_text = "Samofakturowanie",
        .reverse_charge_text = "Odwrotne obciążenie",
        .notes_label = "Uwagi",
        .default_unit = "szt.",
        .draft_banner = "Wersja robocza \u2014 faktura nie została wysłana do KSeF",
        .jst_flag_label = "Faktura dotyczy jednostki podrzędnej JST",
        .gv_flag_label = "Faktura dotyczy członka grupy GV",
        .flag_yes_label = "TAK",
        .title_vat = "FAKTURA VAT",
        .title_vat_correcting = "FAKTURA KORYGUJĄCA",
        .title_advance = "FAKTURA ZALICZKOWA",
        .title_advance_correcting = "KOREKTA FAKTURY ZALICZKOWEJ",
        .title_settlement = "FAKTURA ROZLICZENIOWA",
        .title_settlement_correcting = "KOREKTA FAKTURY ROZLICZENIOWEJ",
        .title_rr = "FAKTURA VAT RR",
        .title_margin = "FAKTURA VAT MARŻA",
        .title_simplified = "FAKTURA UPROSZCZONA",
        .title_proforma = "FAKTURA PRO-FORMA",
        .proforma_disclaimer = "Niniejszy dokument nie jest dokumentem księgowym.",
        .scan_to_pay_caption = "Zeskanuj i zapłać",
        .scan_and_enter_amount_caption = "Zeskanuj i wpisz kwotę w banku",
        .col_vat_pln = "VAT w PLN",
    },
    PdfLabels{
        .invoice_no_label = "Invoice No",
        .paid_label = "Paid",
        .amount_due_label = "Amount due",
        .overpayment_label = "Overpayment to settle",
        .adjustments_label = "Charges and deductions",
        .adjustment_reason_label = "Reason",
        .adjustment_amount_label = "Amount",
        .deposit_label = "deposit",
        .at_rate_label = "at rate",
        .due_date_label = "Due date",
        .account_number_label = "Account no.",
        .account_description_label = "Account description",
        .description_label = "Description",
        .split_payment_label = "Split payment",
        .yes_label = "Yes",
        .col_line_number = "No.",
        .col_name = "Description",
        .col_unit = "Unit",
        .col_quantity = "Qty",
        .col_unit_net_price = "Net Price",
        .col_discount = "Disc.",
        .col_net = "Net",
        .col_vat_amount = "VAT Amt",
        .col_gross = "Gross",
        .col_vat_rate = "VAT Rate",
        .total_label = "Total",
        .ksef_label = "KSeF Verification",
        .ksef_number_label = "KSeF Number",
        .verification_code_label = "Verification code",
        .correction_original_label = "Correction of invoice",
        .correction_reason_label = "Correction reason",
        .correction_type_label = "Correction type",
        .correction_type_1_text = "as of original invoice date",
        .correction_type_2_text = "as of correction date",
        .correction_type_3_text = "as of other date",
        .seller_label = "Seller",
        .buyer_label = "Buyer",
        .issue_date_label = "Issue Date",
        .sale_date_label = "Sale Date",
        .payment_method_label = "Payment Method",
        .currency_label = "Currency",
        .exchange_rate_label = "Exchange rate",
        .exchange_rate_date_label = "Rate date",
        .exchange_rate_table_no_label = "NBP table",
        .additional_subjects_label = "Additional subjects",
        .payment_info_label = "Payment Information",
        .annotations_label = "Annotations",
        .split_payment_text = "Split payment mechanism",
        .cash_accounting_text = "Cash accounting method",
        .self_billing_text = "Self-billing",
        .reverse_charge_text = "Reverse charge",
        .notes_label = "Notes",
        .default_unit = "pcs",
        .draft_banner = "Draft \u2014 invoice has not been sent to KSeF",
        .jst_flag_label = "Invoice concerns a subordinate JST entity",
        .gv_flag_label = "Invoice concerns a VAT group member",
        .flag_yes_label = "YES",
        .title_vat = "INVOICE",
        .title_vat_correcting = "CORRECTIVE INVOICE",
        .title_advance = "ADVANCE INVOICE",
        .title_advance_correcting = "ADVANCE CORRECTIVE INVOICE",
        .title_settlement = "SETTLEMENT INVOICE",
        .title_settlement_correcting = "SETTLEMENT CORRECTIVE INVOICE",
        .title_rr = "VAT RR INVOICE",
        .title_margin = "MARGIN SCHEME INVOICE",
        .title_simplified = "SIMPLIFIED INVOICE",
        .title_proforma = "PRO FORMA INVOICE",
        .proforma_disclaimer = "This document is not an accounting document.",
        .scan_to_pay_caption = "Scan to pay",
        .scan_and_enter_amount_caption = "Scan and enter the amount in your bank app",
        .col_vat_pln = "VAT in PLN",
    },
    PdfLabels{
        .invoice_no_label = "Rechnung Nr.",
        .paid_label = "Bezahlt",
        .amount_due_label = "Zahlbetrag",
        .overpayment_label = "Zu verrechnende Überzahlung",
        .adjustments_label = "Zu- und Abschläge",
        .adjustment_reason_label = "Grund",
        .adjustment_amount_label = "Betrag",
        .deposit_label = "Pfand",
        .at_rate_label = "zum Kurs",
        .due_date_label = "Zahlungsziel",
        .account_number_label = "Kontonummer",
        .account_description_label = "Kontobeschreibung",
        .description_label = "Beschreibung",
        .split_payment_label = "Split-Payment-Verfahren",
        .yes_label = "Ja",
        .col_line_number = "Nr.",
        .col_name = "Bezeichnung",
        .col_unit = "Einh.",
        .col_quantity = "Menge",
        .col_unit_net_price = "Nettopreis",
        .col_discount = "Rabatt",
        .col_net = "Netto",
        .col_vat_amount = "MwSt.-Betrag",
        .col_gross = "Brutto",
        .col_vat_rate = "MwSt.-Satz",
        .total_label = "Gesamt",
        .ksef_label = "KSeF-Verifizierung",
        .ksef_number_label = "KSeF-Nummer",
        .verification_code_label = "Verifizierungscode",
        .correction_original_label = "Korrektur zur Rechnung",
        .correction_reason_label = "Korrekturgrund",
        .correction_type_label = "Korrekturart",
        .correction_type_1_text = "zum Datum der Originalrechnung",
        .correction_type_2_text = "zum Datum der Korrektur",
        .correction_type_3_text = "zu anderem Datum",
        .seller_label = "Verkäufer",
        .buyer_label = "Käufer",
        .issue_date_label = "Ausstellungsdatum",
        .sale_date_label = "Lieferdatum",
        .payment_method_label = "Zahlungsart",
        .currency_label = "Währung",
        .exchange_rate_label = "Wechselkurs",
        .exchange_rate_date_label = "Kursdatum",
        .exchange_rate_table_no_label = "NBP-Tabelle",
        .additional_subjects_label = "Weitere Beteiligte",
        .payment_info_label = "Zahlungsinformationen",
        .annotations_label = "Anmerkungen",
        .split_payment_text = "Split-Payment-Verfahren",
        .cash_accounting_text = "Ist-Versteuerung",
        .self_billing_text = "Gutschriftverfahren",
        .reverse_charge_text = "Umkehrung der Steuerschuldnerschaft",
        .notes_label = "Anmerkungen",
        .default_unit = "Stk.",
        .draft_banner = "Entwurf \u2014 Rechnung wurde nicht an KSeF gesendet",
        .jst_flag_label = "Rechnung betrifft eine untergeordnete JST-Einheit",
        .gv_flag_label = "Rechnung betrifft ein Mitglied einer MwSt.-Gruppe",
        .flag_yes_label = "JA",
        .title_vat = "RECHNUNG",
        .title_vat_correcting = "KORREKTURRECHNUNG",
        .title_advance = "VORAUSZAHLUNGSRECHNUNG",
        .title_advance_correcting = "KORREKTUR DER VORAUSZAHLUNGSRECHNUNG",
        .title_settlement = "ABRECHNUNGSRECHNUNG",
        .title_settlement_correcting = "KORREKTUR DER ABRECHNUNGSRECHNUNG",
        .title_rr = "MWST-RR-RECHNUNG",
        .title_margin = "RECHNUNG MIT DIFFERENZBESTEUERUNG",
        .title_simplified = "VEREINFACHTE RECHNUNG",
        .title_proforma = "PRO-FORMA-RECHNUNG",
        .proforma_disclaimer = "Dieses Dokument ist kein Buchhaltungsbeleg.",
        .scan_to_pay_caption = "Scannen und bezahlen",
        .scan_and_enter_amount_caption = "Scannen und Betrag in der Bank-App eingeben",
        .col_vat_pln = "MwSt. in PLN",
    },
}};

// One row of a lookup table: a stored code and its wording, texts[0] in Polish, texts[1] in
// English and texts[2] in German. The position is the PdfLanguage value, so a fourth language
// needs a longer array here and a fourth text in each row.
struct CodeTexts {
    std::string_view code;
    std::array<std::string_view, 3> texts;
};

// Searched from top to bottom by find_text, so a code should stand here once: a second row with
// the same code would not be reached. The codes are lower case and compared exactly, so "transfer"
// in German gives "Überweisung" and "Transfer" gives none. The stated size must grow with a new
// row; a size larger than the number of rows would leave a row with an empty code that matches an
// empty text.
constexpr std::array<CodeTexts, 9> payment_forms{{
    {"cash", {"Gotówka", "Cash", "Bargeld"}},
    {"card", {"Karta", "Card", "Karte"}},
    {"voucher", {"Bon", "Voucher", "Gutschein"}},
    {"cheque", {"Czek", "Cheque", "Scheck"}},
    {"credit", {"Kredyt", "Credit", "Kredit"}},
    {"transfer", {"Przelew", "Transfer", "Überweisung"}},
    {"mobile", {"Mobilna", "Mobile", "Mobil"}},
    {"other", {"Inne", "Other", "Sonstige"}},
    {"compensation", {"Kompensata", "Compensation", "Kompensation"}},
}};

// Works like payment_forms, but its codes are upper case: "ART" is found and "art" is not. The
// same size rule holds for a new row.
constexpr std::array<CodeTexts, 4> margin_procedures{{
    {"TRAVEL",
     {"procedura marży dla biur podróży", "Margin scheme \u2014 Travel agents", "Sonderregelung für Reisebüros"}},
    {"USED_GOODS",
     {"procedura marży - towary używane", "Margin scheme \u2014 Second-hand goods",
      "Gebrauchtgegenstände/Sonderregelung"}},
    {"ART",
     {"procedura marży - dzieła sztuki", "Margin scheme \u2014 Works of art", "Kunstgegenstände/Sonderregelung"}},
    {"COLLECTIBLES",
     {"procedura marży - przedmioty kolekcjonerskie i antyki", "Margin scheme \u2014 Collector's items and antiques",
      "Sammlungsstücke und Antiquitäten/Sonderregelung"}},
}};

// The entry at index i is the role i + 1, because subject_role_text subtracts one: role 1 is
// "Faktor" and role 11 is "Pracownik". The order is therefore part of the meaning; an entry
// inserted in the middle would rename all roles after it.
constexpr std::array<std::string_view, 11> subject_roles{
    "Faktor",
    "Odbiorca (jednostka wewnętrzna nabywcy)",
    "Podmiot pierwotny",
    "Dodatkowy nabywca",
    "Wystawca faktury (w imieniu podatnika)",
    "Dokonujący płatności",
    "JST \u2014 wystawca",
    "JST \u2014 odbiorca",
    "Członek grupy VAT \u2014 wystawca",
    "Członek grupy VAT \u2014 odbiorca",
    "Pracownik",
};

// Shared lookup behind payment_method_name and margin_procedure_name. N is deduced from the table,
// so tables of different length use the same code. The result is a view of the literal in the
// matching row, not a copy.
template <std::size_t N>
std::optional<std::string_view> find_text(const std::array<CodeTexts, N>& table, std::string_view code,
                                          PdfLanguage language) noexcept {
    // A plain scan is enough for tables of nine and four rows. For "card" in English it passes
    // "cash", stops at the second row and returns texts[1], "Card".
    for (const auto& row : table)
        if (row.code == code) return row.texts[static_cast<std::size_t>(language)];
    // An unknown or empty code is reported as none instead of some default wording, so the caller
    // decides what to print in its place.
    return std::nullopt;
}

// Index i is the code of the PdfLanguage with the value i. Both directions of the conversion and
// the enum description read this one array, so they cannot disagree with each other.
constexpr std::array<std::string_view, 3> language_codes{"pl", "en", "de"};

} // namespace

// The pointer parameter has no name and is not read; it serves to pick this overload by type, so a
// null pointer of the type const PdfLanguage* is enough for a call. The description is a
// function-local static: it is built on the first call, with the initialisation guarded by the
// language against concurrent callers, and the returned reference stays valid afterwards.
const records::EnumDesc& describe_enum(const PdfLanguage*) {
    static const records::EnumDesc desc{"PdfLanguage", language_codes};
    return desc;
}

// Inverse of pdf_language_from_code: De has the value 2 and gives "de". The index is not checked,
// so the argument must be one of the three enumerators and not a number cast to the type.
std::string_view pdf_language_code(PdfLanguage language) noexcept {
    return language_codes[static_cast<std::size_t>(language)];
}

// Turns an outside text into the enum and is the place where a wrong one is caught: "en" gives En,
// while "EN", "en-GB" and an empty text give none. The other functions here index with the enum
// without a check and rely on that.
std::optional<PdfLanguage> pdf_language_from_code(std::string_view code) noexcept {
    // The index of the match is cast straight to the enum, which is right as long as
    // language_codes follows the order of the enumerators.
    for (std::size_t i = 0; i < language_codes.size(); ++i)
        if (language_codes[i] == code) return static_cast<PdfLanguage>(i);
    // No language is assumed for an unknown code; choosing a default is left to the caller.
    return std::nullopt;
}

// Returns a reference into the constant table, so nothing is copied and the caller need not keep
// anything alive. As in pdf_language_code, the language must be a real enumerator because the
// index is not checked.
const PdfLabels& pdf_labels(PdfLanguage language) noexcept { return label_sets[static_cast<std::size_t>(language)]; }

// A payment code that is not in the table gives none, not an empty text, so a caller can tell an
// unknown code from a known one.
std::optional<std::string_view> payment_method_name(std::string_view code, PdfLanguage language) noexcept {
    return find_text(payment_forms, code, language);
}

// The language selects the wording within the row, so one stored code serves documents in all
// three languages.
std::optional<std::string_view> margin_procedure_name(std::string_view code, PdfLanguage language) noexcept {
    return find_text(margin_procedures, code, language);
}

// Takes a signed 64-bit number, so a stored value of any size or sign can be passed in as it is
// and gets a text.
std::string_view subject_role_text(std::int64_t role) noexcept {
    // The range is checked before the subtraction and the unsigned cast: role 0 or -1 would
    // otherwise turn into a huge index. Roles 1 to 11 pass; 0 and 12 both give the general "Inny
    // podmiot".
    if (role < 1 || role > static_cast<std::int64_t>(subject_roles.size())) return "Inny podmiot";
    return subject_roles[static_cast<std::size_t>(role - 1)];
}

} // namespace app_lib::invoice_pdf
