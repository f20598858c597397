// The official FA(3) samples printed as a received invoice is: read, stored
// by the synchronisation and rendered from the database, then read back as
// a reader would (pdftotext -layout, and the QR codes a scanner finds).
// Every text and figure the document states must appear, figures compared
// by value; each sample's table adds what its kind of document must say.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "fa3/fa_invoice.hpp"
#include "invoice_pdf/pdf_scan.hpp"
#include "invoices/documents.hpp"
#include "ksef/offline_certificate.hpp"
#include "ksef/sync/store.hpp"
#include "support/data_paths.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace pdf_samples_test {
namespace {

using std::string;
using std::vector;

// What a reader finds in the document: its text laid out and in reading
// order, its page count and the codes on its last page.
struct Reading {
    // Pages here are separated by form feeds and columns by runs of blanks, so page checks, column
    // checks and number reading use this form.
    string layout;
    // Text in content order with no column padding, which keeps a value that wraps inside a table
    // cell in one piece. The layout form would mix it with the neighbouring columns.
    string raw;
    std::size_t pages = 0;
    vector<string> codes;
};

// Leaves document.pdf and the rendered page image in the folder, so the folder must belong to one
// test alone: an image left from another document would add its codes to the result.
Reading read_back(const std::filesystem::path& folder, const string& pdf) {
    const auto file = folder / "document.pdf";
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before pdftotext opens it.
    std::ofstream(file, std::ios::binary) << pdf;
    Reading reading;
    reading.layout = pdf_test::run_command("pdftotext -layout -enc UTF-8 '" + file.string() + "' - 2>/dev/null");
    reading.raw = pdf_test::run_command("pdftotext -raw -enc UTF-8 '" + file.string() + "' - 2>/dev/null");
    // pdftotext ends a page with a form feed, so their number is the page count. Output from a
    // failed run holds none and gives 0 pages.
    reading.pages = static_cast<std::size_t>(std::count(reading.layout.begin(), reading.layout.end(), '\f'));
    const auto last = std::to_string(reading.pages);
    // The same number for -f and -l renders the last page alone, so a code printed on an earlier
    // page is not seen.
    pdf_test::run_command("pdftoppm -r 150 -png -f " + last + " -l " + last + " '" + file.string() + "' '" +
                          (folder / "last").string() + "' 2>/dev/null");
    // pdftoppm adds the page number to the given name and may pad it with zeros, so the image is
    // found by prefix and extension instead of an exact name.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("last") && entry.path().extension() == ".png")
            for (auto& code : pdf_test::scan_png_file(entry.path())) reading.codes.push_back(std::move(code));
    return reading;
}

// Blanks of any kind (a grouped number's is unbreakable) as one space.
string collapse(std::string_view text) {
    string out;
    // A blank is remembered here and written just before the next visible character. Runs shrink
    // to one space and blanks at the end vanish: " a \n b " becomes "a b".
    bool blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The unbreakable space is two bytes in UTF-8, C2 A0. Both must be consumed together, or
        // the stray A0 byte would stay in the text and spoil comparisons.
        const bool nbsp = c == '\xc2' && i + 1 < text.size() && text[i + 1] == '\xa0';
        if (nbsp) ++i;
        if (nbsp || c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
            // With nothing written yet there is nothing to separate, so blanks at the start are
            // dropped.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

string without_blanks(std::string_view text) {
    string out;
    // Collapsing first turns line breaks, tabs and unbreakable spaces into plain spaces, so a test
    // for one character is enough here.
    for (char c : collapse(text))
        if (c != ' ') out += c;
    return out;
}

// What a page can show of a text: control characters have no glyph.
string printable(std::string_view text) {
    string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Read as unsigned because the bytes of Polish letters are 0x80 and above. As a signed
        // char they would be negative and fail the 0x20 test below.
        const auto c = static_cast<unsigned char>(text[i]);
        // C2 80 to C2 9F encode the control characters U+0080 to U+009F, dropped as a pair. C2 A0
        // and above, such as the unbreakable space, are kept.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        if (c >= 0x20 || c == '\n' || c == '\t') out += text[i];
    }
    return out;
}

// A text is found as written, also when the page wrapped it.
bool has_text(const Reading& reading, std::string_view text) {
    // The wanted text gets the same collapsing as the page. A text that collapses to nothing would
    // match any page, so callers must pass one with visible characters.
    const string wanted = collapse(printable(text));
    // Three attempts, from strict to lenient: the laid-out text, the content order for texts
    // wrapped in a cell, and last without blanks, for a long word or identifier the page broke in
    // the middle.
    return collapse(reading.layout).find(wanted) != string::npos ||
           collapse(reading.raw).find(wanted) != string::npos ||
           without_blanks(reading.raw).find(without_blanks(wanted)) != string::npos;
}

// Absent also where the page did not wrap it.
bool shows(const Reading& reading, std::string_view text) {
    // The lenient search without blanks is left out on purpose of the result: it could join the
    // end of one word to the start of another and report a text that no reader sees.
    return collapse(reading.layout).find(collapse(text)) != string::npos;
}

// Every number of the page by value: "45 181", "1 994,74", "0,04415", "-2 415,89".
// Columns stand two blanks apart or more; a group of thousands one.
vector<double> numbers_of(string text) {
    // Thousands may be grouped with unbreakable spaces, while the pattern below knows the plain
    // one. Each replacement removes one occurrence, so the loop ends.
    for (std::size_t at; (at = text.find("\xc2\xa0")) != string::npos;) text.replace(at, 2, " ");
    // The grouped form is tried first, so "45 181" is one number and not 45 and 181. Two blanks
    // break the group: "12  345" gives 12 and 345. A date such as 2025-01-15 gives 2025, -1 and
    // -15, which does no harm to a search by value.
    static const std::regex number(R"((-?)(\d{1,3}(?: \d{3})+|\d+)(?:,(\d+))?)");
    vector<double> values;
    for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it) {
        string digits = (*it)[2].str();
        digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
        // Rebuilt with a decimal point for std::stod: "-2 415,89" becomes "-2415.89".
        string plain = (*it)[1].str() + digits;
        if ((*it)[3].matched) plain += "." + (*it)[3].str();
        values.push_back(std::stod(plain));
    }
    return values;
}

bool has_number(const vector<double>& numbers, double value) {
    // The tolerance covers floating-point noise and not rounding: 0,04 does not pass for 0.04415.
    // The second test accepts the opposite sign, since a page may state -2415.89 as "Do zwrotu: 2
    // 415,89", or print a minus other than the ASCII hyphen, which numbers_of does not read.
    return std::any_of(numbers.begin(), numbers.end(), [&](double n) {
        return std::fabs(n - value) <= 1e-9 * std::max(1.0, std::fabs(value)) || std::fabs(n + value) < 1e-12;
    });
}

// The elements whose text the PDF prints as a number, and those it prints
// as their meaning or not at all: marks, dictionary codes and the header.
bool is_number_element(std::string_view name) {
    // A numeric element missing from this list is searched for as text, and "1994.74" is not found
    // on a page that prints "1 994,74".
    static const vector<string> numbers{"P_8B",
                                        "P_9A",
                                        "P_9B",
                                        "P_10",
                                        "P_11",
                                        "P_11A",
                                        "P_11Vat",
                                        "P_15",
                                        "Kwota",
                                        "KwotaAkcyzy",
                                        "KursWaluty",
                                        "KursUmowny",
                                        "KursWalutyZ",
                                        "KursWalutyZK",
                                        "KursWalutyZW",
                                        "WartoscZamowienia",
                                        "P_8BZ",
                                        "P_9AZ",
                                        "P_11NettoZ",
                                        "P_11VatZ",
                                        "P_15Z",
                                        "P_15ZK",
                                        "KwotaZaplatyCzesciowej",
                                        "SumaObciazen",
                                        "SumaOdliczen",
                                        "DoZaplaty",
                                        "DoRozliczenia",
                                        "P_12_XII",
                                        "P_12Z_XII",
                                        "KwotaAkcyzyZ"};
    // The P_13_ and P_14_ amounts come in numbered families and are matched by prefix. The other
    // names must match in full.
    return name.starts_with("P_13_") || name.starts_with("P_14_") ||
           std::find(numbers.begin(), numbers.end(), name) != numbers.end();
}

bool is_not_printed_as_written(std::string_view name) {
    // A name added here is no longer checked by the main comparison, so its meaning on the page
    // has to be covered by the texts of a sample.
    static const vector<string> skipped{
        // marks
        "JST", "GV", "P_16", "P_17", "P_18", "P_18A", "P_19", "P_19N", "P_22", "P_22N", "P_23", "P_PMarzy",
        "P_PMarzy_2", "P_PMarzy_3_1", "P_PMarzy_3_2", "P_PMarzy_3_3", "P_PMarzyN", "NrKSeF", "NrKSeFN", "NrKSeFZN",
        "RolaInna", "Zaplacono", "PlatnoscInna", "StanPrzed", "StanPrzedZ", "TransportInny", "LadunekInny", "FP", "TP",
        "ZwrotAkcyzy", "PodmiotPosredniczacy", "P_12_Zal_15", "P_12Z_Zal_15", "BrakID", "ZnacznikZaplatyCzesciowej",
        "P_42_5",
        // codes printed as their meaning
        "KodKraju", "RodzajFaktury", "FormaPlatnosci", "TypKorekty", "P_12", "P_12Z", "RodzajTransportu", "OpisLadunku",
        "StatusInfoPodatnika", "RolaPU", "RachunekWlasnyBanku",
        // moments, printed in Polish time
        "DataGodzRozpTransportu", "DataGodzZakTransportu",
        // the account number, grouped in fours (checked apart)
        "NrRB"};
    return std::find(skipped.begin(), skipped.end(), name) != skipped.end();
}

bool is_plain_number(std::string_view text) {
    // The whole text must match, so "12.50" and " -3 " are numbers, while "1,5", "2025-01-15" and
    // "12 m3" stay texts. This also keeps std::stod from throwing on an attachment cell.
    static const std::regex number(R"(\s*-?\d+(\.\d+)?\s*)");
    return std::regex_match(text.begin(), text.end(), number);
}

// Drops a namespace prefix: "tns:Kwota" gives "Kwota". The view points into the name held by the
// XML document, so a result that is kept must be copied, as leaves does.
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Every leaf of the document outside its header, with its element name.
void leaves(const pugi::xml_node& node, vector<std::pair<string, string>>& out) {
    // Walks the tree depth first, so the pairs come out in document order and a repeated element
    // appears once per occurrence.
    for (auto child = node.first_child(); child; child = child.next_sibling()) {
        // Comments and text nodes between the elements are passed over.
        if (child.type() != pugi::node_element) continue;
        if (local_name(child) == "Naglowek") continue;
        // An element with child elements is a container: the walk goes into it and its own text is
        // not collected.
        bool has_elements = false;
        for (auto grand = child.first_child(); grand; grand = grand.next_sibling())
            has_elements = has_elements || grand.type() == pugi::node_element;
        if (has_elements) {
            leaves(child, out);
        } else if (const string value = child.child_value(); !collapse(value).empty()) {
            // Blank elements do not get here, because an empty text would be found on any page.
            // The value is stored as written, with its line breaks, and collapsed when it is
            // compared.
            out.emplace_back(string(local_name(child)), value);
        }
    }
}

// The rows of the table fill these fields by position, and those with a default may be left off at
// the end. A row that needs a later field puts {} in the places before it.
struct Sample {
    const char* file;
    vector<string> texts;               // as written on the page
    vector<string> absent = {};         // texts the page must not show
    // The attachment sample lists 0.04 and 0.24 here because its page must carry 0,04415 and
    // 0,23525 unrounded.
    vector<double> absent_numbers = {}; // figures it must not change the document's into
    // Compared with collapsed page lines, so entries must be written with single spaces and none
    // at the ends.
    vector<string> consecutive = {};    // lines that follow one another, no empty line between
    // The first label is the reference for the others. A label must open its line and be followed
    // by at least two blanks.
    vector<string> aligned = {};        // labels of grids whose values start in one column
};

// The lines of the laid-out text, trailing blanks removed.
vector<string> lines_of(const string& layout) {
    vector<string> lines;
    std::istringstream text(layout);
    // A form feed stands before the first line of the next page and is kept there, since just the
    // end of a line is trimmed. Empty lines are kept too, so that follow_one_another can notice
    // them.
    for (string line; std::getline(text, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\f')) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool follow_one_another(const vector<string>& lines, const vector<string>& wanted) {
    // Adding on the left keeps lines[i + k] in range and avoids an unsigned underflow when the
    // page has fewer lines than wanted. An empty list would match at once, so the caller skips it.
    for (std::size_t i = 0; i + wanted.size() <= lines.size(); ++i) {
        std::size_t k = 0;
        while (k < wanted.size() && collapse(lines[i + k]) == wanted[k]) ++k;
        if (k == wanted.size()) return true;
    }
    return false;
}

// The column where a grid row's value starts: after its label and a gap.
std::optional<std::size_t> value_column(const vector<string>& lines, const string& label) {
    // The first line that fits decides; later rows with the same label are not looked at.
    for (const auto& line : lines) {
        const auto at = line.find_first_not_of(' ');
        if (at == string::npos || line.compare(at, label.size(), label) != 0) continue;
        const auto gap = at + label.size();
        // Two blanks mark the gap between columns. For the label "Wskazanie" the row "Wskazanie
        // początkowe" is passed over, because one blank and a further word follow.
        if (line.compare(gap, 2, "  ") != 0) continue;
        // Trailing blanks are already cut, so a gap here is followed by a value. The column counts
        // bytes, and a Polish letter takes two, so the labels compared should be plain ASCII, as
        // the listed ones are.
        return line.find_first_not_of(' ', gap);
    }
    return std::nullopt;
}

// What each kind of document must say, beside the document's own texts.
const vector<Sample>& samples() {
    // The figures in a row hang together. In zaliczkowa_FA_3_Przyklad_2 the amounts 2 699,95 and
    // 620,99 add up to the advance of 3 320,94; in podstawowa_FA_3_Przyklad_4_EUR the 99,36 in PLN
    // is 23,00 EUR at 4,3200.
    static const vector<Sample> all{
        {"korygujaca_FA_3_Przyklad_4.xml",
         {"FAKTURA KORYGUJĄCA ZBIORCZA", "Okres korekty: Dotyczy faktur w okresie od 2025.01 do 2025.05",
          "Rabat ogółem: 2 415,89 EUR", "Kurs do przeliczenia VAT: 1 EUR = 4,2100 PLN",
          "Typ korekty: w dacie wystawienia korekty", "Do zwrotu: 2 415,89 EUR", "NIP: 1234567890", "Prefiks VAT: PL",
          "VAT UE: PL1234560670", "n.p.", "Korekta do faktury: 1 (2025-01-15); 2 (2025-02-15)"},
         {"Do zapłaty: -2 415,89"}},
        {"obciazeniowa_FA_3_obciazeniowa.xml",
         {"Rata ubezpieczenia - GAP", "−200,00", "Suma obciążeń", "Suma odliczeń", "Do zapłaty: 739,01 PLN",
          "Numer klienta: 00001", "Adres do korespondencji: Nabywca Sp. z o.o. ul. Testowa 10 20 - 001 MIASTO"},
         {}},
        // DoRozliczenia 0: no overpayment, the total with the charges and deductions to pay.
        {"obciazeniowa_FA_3_obciazeniowa_rozliczona.xml",
         {"Do rozliczenia (nadpłata) 0,00", "Do zapłaty: 15 006,05 PLN", "Suma odliczeń"},
         {"-0,00", "Do zapłaty: 0,00"}},
        {"podstawowa_FA_3_Przyklad_1.xml",
         {"1. Faktor", "4. Dodatkowy nabywca", "11. Pracownik", "Inny podmiot: Obserwator", "Udział: 50%",
          "Numer klienta: nrklienta12345", "GLN: RYM2", "Indeks: 000000000011111111", "CN: 87089299", "Akcyza: 0,64",
          "Kurs: 4,2142", "ID nabywcy: 12345", "Metoda płatności: Gotówka"},
         {"Kurs wymiany"},
         {},
         // A further party named only by its identifier.
         {"1. Faktor", "NIP: 1111111111"}},
        {"podstawowa_FA_3_Przyklad_2.xml",
         {"Metoda płatności: Kompensata", "2,323", "2,561", "Data zapłaty 2022-02-15"},
         {}},
        {"podstawowa_FA_3_Przyklad_3_brutto.xml",
         {"Cena brutto", "Miejsce wystawienia: test", "Razem"},
         {"Cena netto"},
         {406.5}},
        {"podstawowa_FA_3_Przyklad_3_netto.xml", {"Cena netto", "56,58"}, {"Cena brutto"}},
        {"podstawowa_FA_3_Przyklad_3_netto_brutto.xml", {"Cena netto", "Cena brutto"}, {}},
        // Paid in part, with no amount to pay stated: the box names the total owed.
        {"podstawowa_FA_3_Przyklad_4_EUR.xml",
         {"Kurs do przeliczenia VAT: 1 EUR = 4,3200 PLN", "VAT w PLN", "99,36", "Zapłacono w części",
          "Zapłata częściowa 300,00 EUR, 2025-03-01", "Kwota należności ogółem: 123,00 EUR"},
         {"Do zapłaty"}},
        // Delivery dates of the lines are no sale date of the invoice.
        {"podstawowa_FA_3_Przyklad_5.xml",
         {"Data dostawy: 2026-02-11", "Data dostawy: 2026-02-15"},
         {"Data sprzedaży"}},
        {"podstawowa_FA_3_Przyklad_WZ.xml",
         {"Dokumenty WZ: 123, rdfsfs", "Termin płatności", "Zapłacono: 3 497 215,95 PLN",
          "Do rozliczenia (nadpłata) 0,00"},
         {"-0,00"}},
        {"podstawowa_FA_3_complex.xml",
         {"OSS",
          "marża",
          "Razem",
          "5 950,00",
          "382,00",
          "5 962,00",
          "Cena brutto",
          "Rabat",
          "53,5993543",
          "123,45678901",
          "Prefiks VAT: PL",
          "Adres do korespondencji: ul. Korespondencyjna 789, 50-001 Wrocław",
          "Kurs umowny 1 EUR = 4,56789 PLN",
          "Umowa UM/2025/001 (2025-12-01)",
          "Rodzaj transportu Transport drogowy",
          "Rodzaj ładunku Paleta",
          "Przewoźnik Firma Transportowa Sp. z o.o., NIP: 1122334455",
          "Numer seryjny (poz. 1)",
          "KRS",
          "REGON",
          "BDO",
          "Stopka faktury",
          "Odwrotne obciążenie",
          "Termin płatności 2025-12-30 (15 days, Data wystawienia faktury)",
          "Zapłacono: 5 962,00 PLN",
          "2026-04-28 08:00",
          "2026-04-28 20:00"},
         {"Kurs wymiany"}},
        {"podstawowa_FA_3_przyklad_rachunek_bankowy_faktora.xml",
         {"Rachunek faktora", "62 1010 0000 0000 0012 3456 7890", "27 1020 1026 0000 0987 6543 2101", "AGRIPLPR",
          "1. Faktor"},
         {}},
        {"poza_ue_FA_3_Przyklad_23.xml",
         {"0% eksport", "Data dostawy: 2026-01-03", "UU_ID: aaaa111133339990", "STANY ZJEDNOCZONE",
          "Inny: US 999999999"},
         {"Data sprzedaży"}},
        {"qr_test_nip.xml", {"2,323", "2,561"}, {}},
        {"qr_test_osoba_fizyczna.xml", {"2,323", "2,561"}, {}},
        {"rozliczeniowa_FA_3_Przyklad_1.xml",
         {"FAKTURA ROZLICZENIOWA", "Faktury zaliczkowe", "5451824119-20251202-0100A0E87267-21", "ABC/TEST/DEF",
          "Do zapłaty: 0,00 PLN", "Metoda kasowa"},
         {}},
        {"zalacznik_FA_3_Zalacznik_Przyklad_1.xml",
         {"Załącznik", "1. Rozliczenie punktu poboru", "Rok umowny", "Wskazanie początkowe", "0,04415", "0,23525",
          "45 181", "1 994,74", "Dodatkowe informacje", "43 529", "4 066", "11,112"},
         {"11.112"},
         {0.04, 0.24},
         {},
         // The block's own data and its table's.
         {"Rok umowny", "Adres punktu poboru", "Nr gazomierza", "Wskazanie"}},
        {"zalacznik_FA_3_Zalacznik_Przyklad_2.xml",
         {"Załącznik", "Wykaz dla pozycji paliwowych faktury", "PALIWO DIESEL CN27102011",
          "Warunki dostawy EXW WARSZAWA", "Mechanizm podzielonej płatności", "GTU_02", "1 946,8200", "5,7900"},
         {"1946.8200", "5.7900"}},
        {"zaliczkowa_FA_3_Przyklad_1.xml",
         {"FAKTURA ZALICZKOWA", "Data otrzymania zaliczki: 2025-12-02", "Zamówienie",
          "Wartość zamówienia (z VAT) 123,00 PLN", "Otrzymana zaliczka: 100,00 PLN", "Faktury zaliczkowe",
          "FA/2019/TEST", "Stopka faktury", "Do rozliczenia (nadpłata) 0,00"},
         {"Data sprzedaży", "Do zapłaty"}},
        {"zaliczkowa_FA_3_Przyklad_2.xml",
         {"Data otrzymania zaliczki: 2026-03-10", "Wartość zamówienia (z VAT) 1 234,95 PLN", "Przedpłata", "2 699,95",
          "620,99", "Otrzymana zaliczka: 3 320,94 PLN"},
         {"Data sprzedaży", "Do zapłaty"}},
        {"zaliczkowa_FA_3_Przyklad_3.xml", {"Otrzymana zaliczka: 1 515,27 PLN", "Termin płatności 2026-02-23"}, {}},
    };
    return all;
}

// GoogleTest builds a new fixture for each sample, so each has its own folder and database, and no
// invoice of another sample can be picked up.
class Samples : public ::testing::TestWithParam<Sample> {
  protected:
    void SetUp() override {
        data_dir_ = test_support::make_data_dir(temp_.path());
        pool_ = MUST(test_support::open_migrated_pool(data_dir_, app_lib::db::KsefEnvironment::Test));
        state_ = app_lib::app_state::new_app_state(pool_, app_lib::db::KsefEnvironment::Test, data_dir_, 1);
        // The company row must be in place before the test stores and renders, as both calls are
        // given the number 1.
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute_batch("INSERT INTO company_config (id, company_name, nip, ksef_environment) VALUES "
                                       "(1, 'Odbiorca', '9999999999', 'test')"));
    }
    // Background work is stopped while the pool and the folder still exist; the members are
    // destroyed after this.
    void TearDown() override { state_->background.shutdown(); }

    // Members are destroyed in reverse order, so declaring the folder first makes it outlive the
    // pool and the state built on it.
    test_support::TempDir temp_;
    std::filesystem::path data_dir_;
    app_lib::db::Pool pool_;
    app_lib::app_state::SharedAppState state_;
    app_lib::core_events::RecordingSink sink_;
};

// Two independent readings of the same XML meet here: one goes through parser, database and
// renderer to the page, the other through pugixml to the list of expected values. Data lost at any
// step of the first shows up as a missing text.
TEST_P(Samples, ThePdfStatesWhatTheDocumentStates) {
    const Sample& sample = GetParam();
    const auto xml = test_support::read_file(test_support::fa3_samples_dir() / sample.file);
    auto parsed = app_lib::ksef::xml_parser::parse_fa_xml(xml);
    // The fatal assertion matters, as the parsed value is dereferenced next.
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The KSeF number names the seller, so the stored verification link is made.
    const string ksef_number = parsed->seller.tax_id_value.value_or("0000000000") + "-20260302-0123456789AB-CD";
    auto stored = app_lib::ksef::sync::store_synced_invoices(pool_, state_, app_lib::db::KsefEnvironment::Test, sink_,
                                                             ksef_number, 1, *parsed, app_lib::db::Direction::Received);
    ASSERT_TRUE(stored) << stored.error().text();
    auto connection = MUST(pool_->acquire());
    // No condition is needed: the database is new and one invoice was stored.
    const auto id = MUST(connection->query_scalar<std::int64_t>("SELECT id FROM invoices"));
    const auto link = MUST(connection->query_scalar<string>("SELECT qr_code_url FROM invoices"));

    // The renderer gets the id and not the parsed invoice, so what it prints has to come from what
    // was stored.
    auto pdf = app_lib::invoices::render_invoice_pdf(data_dir_, pool_, 1, id, app_lib::invoice_pdf::PdfLanguage::Pl,
                                                     app_lib::ksef::offline_certificates(pool_));
    ASSERT_TRUE(pdf) << pdf.error().text();
    const Reading reading = read_back(temp_.path(), *pdf);
    // Taken from the laid-out text because columns are wide apart there. In the raw text two
    // neighbouring figures "12" and "345" could read as 12345.
    const auto numbers = numbers_of(reading.layout);

    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(xml.c_str()));
    vector<std::pair<string, string>> stated;
    leaves(document.document_element(), stated);
    for (const auto& [name, value] : stated) {
        // This test comes first, so a name on the skipped list is left out whatever its value
        // looks like.
        if (is_not_printed_as_written(name)) continue;
        // An attachment's cells print their numbers in Polish form.
        const bool cell_number = (name == "WKom" || name == "SKom") && is_plain_number(value);
        if (is_number_element(name) || cell_number) {
            // Checks in this loop are not fatal, so one run reports all the missing values of a
            // sample.
            EXPECT_TRUE(has_number(numbers, std::stod(value))) << name << " " << value;
        } else {
            EXPECT_TRUE(has_text(reading, value)) << name << " " << value;
        }
    }
    // The page prints "62 1010 0000 ..." where the document may have no blanks, so both sides are
    // compared without them.
    for (const auto& [name, value] : stated) {
        if (name == "NrRB") {
            EXPECT_NE(without_blanks(reading.raw).find(without_blanks(value)), string::npos) << value;
        }
    }
    for (const auto& text : sample.texts) EXPECT_TRUE(has_text(reading, text)) << text;
    for (const auto& text : sample.absent) EXPECT_FALSE(shows(reading, text)) << text;
    // has_number also accepts the opposite sign, so listing 406.5 rules out -406.5 as well.
    for (double value : sample.absent_numbers) EXPECT_FALSE(has_number(numbers, value)) << value;
    const auto laid_out = lines_of(reading.layout);
    if (!sample.consecutive.empty()) {
        EXPECT_TRUE(follow_one_another(laid_out, sample.consecutive));
    }
    if (!sample.aligned.empty()) {
        const auto first = value_column(laid_out, sample.aligned[0]);
        // Fatal, because the column is dereferenced in the loop below.
        ASSERT_TRUE(first) << sample.aligned[0];
        for (const auto& label : sample.aligned) {
            // Columns are unsigned, so the distance is taken as the larger minus the smaller; a
            // plain difference could wrap round to a huge value.
            const auto column = value_column(laid_out, label);
            ASSERT_TRUE(column) << label;
            // pdftotext places a column to a character or so.
            EXPECT_LE(std::max(*column, *first) - std::min(*column, *first), 1u) << label;
        }
    }
    // Every page is numbered of the whole, and no heading ends a page.
    static const vector<string> headings{
        "Informacje o płatności", "Warunki transakcji", "Dodatkowe informacje", "Adnotacje",  "Uwagi",
        "Stopka faktury",         "Załącznik",          "Rozliczenie",          "Zamówienie", "Faktury zaliczkowe",
        "Dodatkowe podmioty",     "Transport"};
    std::size_t start = 0;
    for (std::size_t page = 1; page <= reading.pages; ++page) {
        // The page count was taken from the form feeds of this same text, so one is found for each
        // page.
        const auto end = reading.layout.find('\f', start);
        vector<string> lines;
        std::istringstream text(reading.layout.substr(start, end - start));
        for (string line; std::getline(text, line);)
            if (!collapse(line).empty()) lines.push_back(collapse(line));
        // Steps over the form feed, to the first character of the next page.
        start = end + 1;
        // The last line is the page number and the one before it is inspected below, so two lines
        // are needed for the index to be valid.
        ASSERT_GE(lines.size(), 2u);
        // Just the end of the line is compared, since other footer text may stand to the left of
        // "Strona 1 z 2".
        EXPECT_TRUE(lines.back().ends_with("Strona " + std::to_string(page) + " z " + std::to_string(reading.pages)))
            << page;
        // The last line of content, directly above the page number. A heading found here would be
        // cut off from the section it opens.
        const string& last = lines[lines.size() - 2];
        EXPECT_EQ(std::find(headings.begin(), headings.end(), last), headings.end()) << page << ": " << last;
        // The KSeF verification never stands on a page of its own.
        if (page > 1 && page == reading.pages) {
            // Counts the lines that belong to the invoice itself. The range stops before the last
            // line, since the page number would otherwise count as content.
            const auto own = std::count_if(lines.begin(), lines.end() - 1, [](const string& line) {
                return !line.starts_with("Weryfikacja KSeF") && !line.starts_with("Numer KSeF:") &&
                       !line.starts_with("Kod weryfikacyjny:");
            });
            EXPECT_GT(own, 0) << page;
        }
    }
    // Comparing whole lists demands exactly one code: a missing, second or unreadable code fails
    // as surely as a different link.
    EXPECT_EQ(reading.codes, vector<string>{link});
}

INSTANTIATE_TEST_SUITE_P(Official, Samples, ::testing::ValuesIn(samples()), [](const auto& info) {
    string name = info.param.file;
    // Cuts the four characters of ".xml".
    name = name.substr(0, name.size() - 4);
    // GoogleTest allows letters, digits and underscores in these names and requires them to be
    // unique. A sample file with another character in its name needs it replaced here too.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

} // namespace
} // namespace pdf_samples_test
