// The FA(3) reader over the official sample documents and over small
// documents that each show one rule of the walk.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ksef/xml_parser/fa_invoice.hpp"
#include "ksef/xml_parser/untrusted_xml.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib::ksef::xml_parser;
using app_lib::db::InvoiceType;
using app_lib::db::PaymentAdjustmentKind;
using app_lib::log::Level;
using test_support::LogCapture;

constexpr std::string_view target = "app_lib::ksef::xml_parser";

// The official documents lie in shared/ beside the source tree.
std::filesystem::path samples_dir() {
    // Three steps up from tests/xml lead through tests and the source root to the directory that
    // holds the source tree, where shared/ is expected. The start is __FILE__, so moving this file
    // to another depth breaks the path.
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "shared" / "oracles" / "ksef" / "fa3" /
           "samples";
}

// A failed parse is recorded with EXPECT and an empty invoice is returned, so the caller goes on
// and its own field checks fail too. ASSERT macros cannot be used here because they need a
// function that returns void.
ParsedFaInvoice read_sample(const std::string& name) {
    auto xml = test_support::read_file(samples_dir() / name);
    auto parsed = parse_fa_xml(xml);
    EXPECT_TRUE(parsed.has_value()) << name << ": " << (parsed ? "" : parsed.error().message);
    return parsed ? *parsed : ParsedFaInvoice{};
}

// A minimal valid document around the given Fa children and parties.
std::string document(std::string_view fa_body, std::string_view parties = "", std::string_view header_extra = "") {
    // The raw string needs the X delimiter: the text FA (3) followed by a quote would end a plain
    // raw string early. The three placeholders are filled in document order, header, parties, then
    // Fa body, which is not the order of the parameters. The body follows P_2, so the invoice
    // number FV/1 has been met before any child a test adds, and some expected messages quote it.
    return fmt::format(R"X(<?xml version="1.0" encoding="utf-8"?>
<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">
<Naglowek><KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza>{}</Naglowek>
<Podmiot1><DaneIdentyfikacyjne><NIP>1111111111</NIP><Nazwa>Sprzedawca</Nazwa></DaneIdentyfikacyjne></Podmiot1>
{}
<Fa><KodWaluty>PLN</KodWaluty><P_1>2025-01-02</P_1><P_2>FV/1</P_2>{}</Fa>
</Faktura>)X",
                       header_extra, parties, fa_body);
}

// For documents that must be accepted; like read_sample, it reports a refusal without stopping the
// test.
ParsedFaInvoice read(const std::string& xml) {
    auto parsed = parse_fa_xml(xml);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
    return parsed ? *parsed : ParsedFaInvoice{};
}

// An accepted document fails the expectation here and gives an empty text, so the caller's
// comparison with a message fails as well.
std::string refusal(const std::string& xml) {
    auto parsed = parse_fa_xml(xml);
    EXPECT_FALSE(parsed.has_value());
    return parsed ? std::string() : parsed.error().message;
}

TEST(FaSamples, EverySampleIsRead) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(samples_dir())) {
        // Anything in the directory that is not an .xml file is passed over and not counted.
        if (entry.path().extension() != ".xml") continue;
        ++count;
        auto parsed = read_sample(entry.path().filename().string());
        EXPECT_FALSE(parsed.invoice_number.empty()) << entry.path();
        EXPECT_FALSE(parsed.issue_date.empty()) << entry.path();
        EXPECT_FALSE(parsed.seller.name.empty()) << entry.path();
        // The invoice keeps its source document, and the comparison is byte for byte, so a reader
        // that normalised line ends or whitespace in the stored text would fail.
        EXPECT_EQ(parsed.xml_content, test_support::read_file(entry.path()));
    }
    // Without this check a directory with no samples would pass, since the loop body would never
    // run.
    EXPECT_GT(count, 0u);
}

TEST(FaSamples, BasicInvoiceFields) {
    auto inv = read_sample("podstawowa_FA_3_Przyklad_1.xml");
    EXPECT_EQ(inv.invoice_number, "llcdpk88gk-2025-06-24");
    EXPECT_EQ(inv.issue_date, "2025-11-13");
    EXPECT_EQ(inv.generated_at, "2025-11-13T00:00:00Z");
    EXPECT_EQ(inv.system_info, "Samplofaktur");
    EXPECT_EQ(inv.invoice_type, InvoiceType::Vat);
    EXPECT_EQ(inv.seller.name, "ABC AGD sp. z o. o.");
    EXPECT_EQ(inv.seller.tax_id_value, "6891152920");
    EXPECT_EQ(inv.seller.street, "ul. Kwiatowa");
    EXPECT_EQ(inv.seller.building_number, "1");
    // ASSERT, not EXPECT, because the next lines dereference the buyer; the size checks below
    // guard the indexing in the same way.
    ASSERT_TRUE(inv.buyer);
    EXPECT_EQ(inv.buyer->name, "CeDeE s.c.");
    EXPECT_EQ(inv.buyer->tax_id_type, TaxIdType::Nip);
    EXPECT_FALSE(inv.buyer->is_jst);
    EXPECT_EQ(inv.client_number, "12345");
    ASSERT_EQ(inv.additional_subjects.size(), 13u);
    EXPECT_EQ(inv.additional_subjects[0].name, "F.H.U. Grażyna Kowalska");
    EXPECT_EQ(inv.additional_subjects[0].rola, 4);
    EXPECT_EQ(inv.additional_subjects[0].udzial, "50");
    EXPECT_EQ(inv.additional_subjects[0].postal_code, "00-001");
    EXPECT_EQ(inv.additional_subjects[0].city, "Warszawa");
    // A role given in words leaves the numeric role unset, not zero, and the words go to
    // opis_roli; the first entry shows the numeric form.
    EXPECT_EQ(inv.additional_subjects[12].rola, std::nullopt);
    EXPECT_EQ(inv.additional_subjects[12].opis_roli, "Obserwator");
    ASSERT_EQ(inv.line_items.size(), 2u);
    EXPECT_EQ(inv.line_items[0].line_number, 1u);
    // The rate is text, since the same field must also hold a code such as zw on the second line.
    EXPECT_EQ(inv.line_items[0].vat_rate, "23");
    EXPECT_DOUBLE_EQ(inv.line_items[0].net_amount, 100.45);
    // 23% of 100.45 is 23.1035, so the expected amount is the one rounded to two places.
    // EXPECT_DOUBLE_EQ tolerates only a few units in the last binary place and would not accept
    // the unrounded product.
    EXPECT_DOUBLE_EQ(inv.line_items[0].vat_amount, 23.10);
    EXPECT_EQ(inv.line_items[1].vat_rate, "zw");
    EXPECT_EQ(inv.vat_exchange_rate, 4.2142);
    // The lines carry two rates, 23 and zw, yet one summary row is expected: the summary follows
    // the document's totals and is not built up from the lines.
    ASSERT_EQ(inv.vat_summary.size(), 1u);
    EXPECT_EQ(inv.vat_summary[0].vat_rate, "zw");
    EXPECT_DOUBLE_EQ(inv.vat_summary[0].net_amount, 4001.49);
    // Gross equals net because the only summary row is zw, which adds no tax.
    EXPECT_DOUBLE_EQ(inv.gross_total, 4001.49);
    EXPECT_DOUBLE_EQ(inv.net_total, 4001.49);
    EXPECT_EQ(inv.payment_method, "cash");
    // An amount due that is not stated stays unset, so it can be told apart from a stated zero.
    EXPECT_EQ(inv.amount_due, std::nullopt);
}

TEST(FaRefusals, EachReasonHasItsText) {
    struct Case {
        std::string xml;
        std::string text;
    };
    // A header that passes both checks, for the cases that must get as far as the number, date or
    // seller check.
    const std::string header_ok = "<KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza>";
    // Everything outside the header is complete, so the header given is the only possible reason
    // for the refusal.
    auto with_header = [](std::string header) {
        return "<Faktura><Naglowek>" + header +
               "</Naglowek><Podmiot1><Nazwa>S</Nazwa></Podmiot1><Fa><P_1>2025-01-01</P_1><P_2>A</P_2></Fa></Faktura>";
    };
    // Several cases fix a boundary. Text is compared untrimmed, so ' FA' and ' KOR' are refused.
    // An empty P_2 counts as missing, and a Nazwa inside AdresKoresp is not the seller's name.
    // Line numbers are unsigned 32-bit: 4294967296 is one above the largest value. The word inf is
    // refused as an amount. In the last case the position is a zero-based offset: 9 characters of
    // <Faktura>, 4 of <Fa> and 2 of the closing mark put the mismatched name at 15.
    const Case cases[] = {
        {with_header("<WariantFormularza>3</WariantFormularza>"),
         "Brak elementu KodFormularza w nagłówku XML — nie można potwierdzić typu dokumentu."},
        {with_header("<KodFormularza> FA</KodFormularza><WariantFormularza>3</WariantFormularza>"),
         "Nieobsługiwany KodFormularza: ' FA' (obsługiwany: 'FA'). Dokument nie jest fakturą FA(3)."},
        {with_header("<KodFormularza>FA</KodFormularza>"),
         "Brak elementu WariantFormularza w nagłówku XML — nie można potwierdzić wersji schematu."},
        {with_header("<KodFormularza>FA</KodFormularza><WariantFormularza>2</WariantFormularza>"),
         "Nieobsługiwana wersja schematu FA: WariantFormularza='2' (obsługiwana: '3'). Faktura wymaga aktualizacji "
         "parsera."},
        {"<Faktura><Naglowek>" + header_ok + "</Naglowek><Podmiot1><Nazwa>S</Nazwa></Podmiot1><Fa><P_1>2025-01-01</P_1><P_2/></Fa></Faktura>",
         "XML nie zawiera numeru faktury (P_2)"},
        {"<Faktura><Naglowek>" + header_ok + "</Naglowek><Podmiot1><Nazwa>S</Nazwa></Podmiot1><Fa><P_2>A</P_2></Fa></Faktura>",
         "XML nie zawiera daty wystawienia (P_1)"},
        {"<Faktura><Naglowek>" + header_ok + "</Naglowek><Podmiot1><AdresKoresp><Nazwa>S</Nazwa></AdresKoresp></Podmiot1><Fa><P_1>2025-01-01</P_1><P_2>A</P_2></Fa></Faktura>",
         "XML nie zawiera nazwy sprzedawcy (Podmiot1/Nazwa)"},
        // A field error anywhere wins over a missing header element.
        {"<Faktura><Fa><P_15>1 000,00</P_15></Fa></Faktura>",
         "Nie udało się sparsować P_15 (brutto) '1 000,00': invalid float literal"},
        {document("<RodzajFaktury>kor</RodzajFaktury>"), "Nieznany RodzajFaktury 'kor'"},
        {document("<RodzajFaktury> KOR</RodzajFaktury>"), "Nieznany RodzajFaktury ' KOR'"},
        {document("<FaWiersz><P_12>23%</P_12></FaWiersz>"), "Nieznana stawka VAT P_12 '23%'"},
        {document("<FaWiersz><P_11>12,50</P_11></FaWiersz>"),
         "Nie udało się sparsować P_11 (netto) '12,50': invalid float literal"},
        {document("<FaWiersz><NrWierszaFa>-1</NrWierszaFa></FaWiersz>"),
         "Nie udało się sparsować NrWierszaFa '-1': invalid digit found in string"},
        {document("<FaWiersz><NrWierszaFa>4294967296</NrWierszaFa></FaWiersz>"),
         "Nie udało się sparsować NrWierszaFa '4294967296': number too large to fit in target type"},
        {document("<WarunkiTransakcji><KursUmowny>4,3210</KursUmowny></WarunkiTransakcji>"),
         "Faktura FV/1: nieprawidłowa wartość KursUmowny '4,3210': invalid float literal"},
        {document("<WarunkiTransakcji><Waluta><KursWaluty>-1.5</KursWaluty></Waluta></WarunkiTransakcji>"),
         "Faktura FV/1: KursWaluty ma wartość ujemną (-1.5), co jest nieprawidłowe"},
        {document("<FaWiersz><KursWaluty>x</KursWaluty></FaWiersz>"),
         "Faktura FV/1: nieprawidłowa wartość FaWiersz/KursWaluty 'x': invalid float literal"},
        {document("<Rozliczenie><DoZaplaty>1 000,00</DoZaplaty></Rozliczenie>"),
         "Nie udało się sparsować Rozliczenie/DoZaplaty '1 000,00': invalid float literal"},
        {document("<P_13_1>abc</P_13_1>"), "Nie udało się sparsować P_13_1 'abc': invalid float literal"},
        {document("<P_15>inf</P_15>"), "Nie udało się sparsować P_15 (brutto) 'inf': invalid float literal"},
        {document("<P_7>a &foo; b</P_7>"), "XML unescape error: unrecognized reference '&foo;'"},
        {"<Faktura><Fa></Faktura>", "XML parse error at position 15: Start-end tags mismatch"},
    };
    // The document is printed with a mismatch, and EXPECT lets the remaining cases run.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.xml), c.text) << c.xml;
}

// The declaration is refused as such, whether or not the entity is used. The second check uses an
// entity without any DOCTYPE and gets the unknown reference message instead.
TEST(FaUntrusted, DoctypeAndEntitiesAreRefused) {
    auto xml = "<?xml version=\"1.0\"?><!DOCTYPE Faktura [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
               document("").substr(document("").find("<Faktura"));
    EXPECT_EQ(refusal(xml), "Dokument XML zawiera deklarację DOCTYPE — DTD i encje nie są obsługiwane");
    EXPECT_EQ(refusal(document("<P_7>&x;</P_7>")), "XML unescape error: unrecognized reference '&x;'");
}

TEST(FaUntrusted, OversizeDocumentIsRefusedBeforeParsing) {
    std::string xml = document("");
    // Spaces between elements are legal XML, so size is the only ground for refusal. The search
    // for <Fa> cannot stop at <Faktura, because the closing bracket must follow at once.
    xml.insert(xml.find("<Fa>"), std::string(max_document_bytes, ' '));
    // The message gives the real size in bytes, and the limit is spelled out as 10 * 1024 * 1024,
    // so a changed limit shows up here.
    EXPECT_EQ(refusal(xml), fmt::format("Dokument XML jest za duży ({} bajtów, limit 10485760 bajtów)", xml.size()));
    // Just inside the limit the same padding is read.
    std::string fits = document("");
    // The padding is the limit less the present size, so the result is exactly max_document_bytes
    // long: the limit itself is still accepted.
    fits.insert(fits.find("<Fa>"), std::string(max_document_bytes - fits.size(), ' '));
    EXPECT_EQ(read(fits).invoice_number, "FV/1");
}

} // namespace
