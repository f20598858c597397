/*
 * Renders whole invoices to PDF and reads them back, looking for texts, QR codes and colour where
 * a person would see them. A table of small documents runs through one parameterised test; longer
 * ones check what must appear on each page, and further tests compare bytes, look at the sources
 * handed to the layout and follow the failures. Nearly all of it goes through compile_pdf_template
 * with the sample invoice and company, changed per test, so the constants at the top depend on
 * that sample's values. A problem with a logo or a glyph ends in a warning and a finished PDF, a
 * bad amount in an error.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "invoice_pdf/generator.hpp"
#include "invoice_pdf/pdf_fixtures.hpp"
#include "invoice_pdf/pdf_keys.hpp"
#include "invoice_pdf/pdf_reader.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "invoices/documents.hpp"
#include "payment_file/zbp_qr.hpp"
#include "support/data_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pdf_render_test {
namespace {

using namespace app_lib::invoice_pdf;
using app_lib::db::DocumentKind;
using app_lib::db::InvoiceType;
using app_lib::db::KsefStatus;
using std::string;
using std::vector;
namespace models = app_lib::db::models;

// The amount is in grosze, so 1230.00 zł reads 123000 and fills the six digits exactly. The three
// separators at the end close fields that stay empty.
const string payment_text =
    "5260250274|PL|61109010140000071219812874|123000|Firma Testowa sp. z|Faktura FV/1/12/2026|||";
const string stored_xml = "<Faktura>FV/1/12/2026</Faktura>";
// Computed from stored_xml, so it has to stay below it: constants at this level are initialised in
// the order in which they are written.
const string offline_link =
    "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/15-12-2026/" + pdf_test::sha256_url(stored_xml);
// Ends in a word where a built link has a hash, which shows that the link of an accepted invoice
// is printed as stored and not worked out again.
const string accepted_link = "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/15-12-2026/stored";

const string svg_logo = R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="80">)"
                        R"(<rect width="200" height="80" fill="#1d4ed8"/></svg>)";

// The change function edits the sample invoice and the request before rendering. The texts are a
// selection that must be found on the page, while the codes are compared as a complete list, so an
// extra code fails the case.
struct Case {
    const char* name;
    PdfLanguage language;
    std::function<void(models::InvoiceWithDetails&, PdfRequest&)> change;
    vector<string> texts;
    vector<string> codes; // every QR code of the document, sorted; "CERT" stands for the signed link
};

// Sets the status and the document together, because the offline code hashes the document: with
// the status alone the PDF would have no code.
void ready_to_send(models::InvoiceWithDetails& d) {
    d.invoice.ksef_status = KsefStatus::ReadyToSend;
    d.xml_content = stored_xml;
}

const vector<Case>& cases() {
    // Built at the first call and shared from then on. The names turn into parts of test names, so
    // they must be unique and made of letters, digits and underscores. A row without the payment
    // switch expects no payment code, as the request leaves it off by default.
    static const vector<Case> all{
        {"vat_pl",
         PdfLanguage::Pl,
         [](auto&, auto& r) { r.payment_qr = PaymentQrSwitch::On; },
         {"FAKTURA VAT", "Faktura nr: FV/1/12/2026", "Sprzedawca", "Nabywca", "Usługa programistyczna",
          "Do zapłaty: 1 230,00 PLN", "61 1090 1014 0000 0712 1981 2874", "Zeskanuj i zapłać", "Stawka VAT",
          "Wersja robocza — faktura nie została wysłana do KSeF", "Marszałkowska 10/4", "tel. +48 22 000 00 00",
          "Stworzona w"},
         {payment_text}},
        {"vat_en", PdfLanguage::En, [](auto&, auto&) {}, {"INVOICE", "Amount due: 1,230.00 PLN", "Transfer"}, {}},
        {"vat_de", PdfLanguage::De, [](auto&, auto&) {}, {"RECHNUNG", "Zahlbetrag: 1.230,00 PLN", "Überweisung"}, {}},
        {"correction",
         PdfLanguage::Pl,
         [](auto& d, auto&) {
             // The totals stay positive, so this is a correction without a refund. Correction type
             // "1" is printed in words, as the last expected text shows.
             d.invoice.invoice_type = InvoiceType::VatCorrecting;
             d.invoice.correction_reason = "Błędna cena";
             d.invoice.correction_type = "1";
             models::InvoiceCorrectionLink link;
             link.original_invoice_number = "FV/9/11/2026";
             link.original_issue_date = "2026-11-02";
             d.correction_links.push_back(link);
         },
         {"FAKTURA KORYGUJĄCA", "Korekta do faktury: FV/9/11/2026 (2026-11-02)", "Przyczyna korekty: Błędna cena",
          "Typ korekty: w dacie faktury pierwotnej"},
         {}},
        {"advance_en",
         PdfLanguage::En,
         [](auto& d, auto&) { d.invoice.invoice_type = InvoiceType::Advance; },
         {"ADVANCE INVOICE"},
         {}},
        {"settlement_de",
         PdfLanguage::De,
         [](auto& d, auto&) {
             // The deduction is stored as a positive 200; its kind is what puts the minus in front
             // on the page, and that is the typographic minus, not a hyphen.
             d.invoice.invoice_type = InvoiceType::Settlement;
             models::PaymentAdjustment deduction;
             deduction.kind = app_lib::db::PaymentAdjustmentKind::Deduction;
             deduction.amount = 200;
             deduction.reason = "Anzahlung";
             d.payment_adjustments.push_back(deduction);
         },
         {"ABRECHNUNGSRECHNUNG", "Zu- und Abschläge", "Anzahlung", "−200,00"},
         {}},
        {"proforma",
         PdfLanguage::Pl,
         [](auto& d, auto&) { d.invoice.document_kind = DocumentKind::Proforma; },
         {"FAKTURA PRO-FORMA", "Niniejszy dokument nie jest dokumentem księgowym."},
         {}},
        {"margin_en",
         PdfLanguage::En,
         [](auto& d, auto&) { d.invoice.margin_procedure_type = "TRAVEL"; },
         {"MARGIN SCHEME INVOICE", "Margin scheme — Travel agents"},
         {}},
        {"foreign_currency_en",
         PdfLanguage::En,
         [](auto& d, auto&) {
             // The converted sums follow from the rate: 230.00 of VAT times 4.2937 is 987.551,
             // printed as 987.55, and the gross 1230.00 gives 5281.251, printed as 5,281.25.
             d.invoice.currency_code = "EUR";
             d.invoice.exchange_rate_info = models::ExchangeRateInfo{4.2937, "2026-12-14", "241/A/NBP/2026"};
             d.invoice.vat_exchange_rate = 4.2937;
             // With the buyer in Germany the page names both countries, and it does so in the
             // language of the document, not in that of either party.
             d.contractor_snapshot->country_code = "DE";
             d.contractor_snapshot->address_line1 = "Unter den Linden 1";
             d.contractor_snapshot->address_line2 = "10117 Berlin";
         },
         {"VAT in PLN", "987.55", "1 EUR = 4.2937 PLN", "(5,281.25 PLN at rate 4.2937 PLN/EUR)", "GERMANY", "POLAND",
          "NIP: 5260250274", "VAT prefix: PL", "NBP table: 241/A/NBP/2026"},
         {}},
        {"accepted",
         PdfLanguage::Pl,
         [](auto& d, auto& r) {
             // An accepted invoice takes its code from the stored link and needs no XML. The KSeF
             // number is filled in as well, since a link without one is logged as an incomplete QR
             // section.
             d.invoice.ksef_status = KsefStatus::Accepted;
             d.invoice.qr_code_url = accepted_link;
             d.invoice.ksef_number = "5260250274-20261215-0100A0B1C2D3-4F";
             d.invoice.verification_code = "stored";
             r.payment_qr = PaymentQrSwitch::On;
         },
         {"Weryfikacja KSeF", "Numer KSeF: 5260250274-20261215-0100A0B1C2D3-4F", "Kod weryfikacyjny: stored"},
         {payment_text, accepted_link}},
        {"ready_to_send", PdfLanguage::Pl, [](auto& d, auto&) { ready_to_send(d); }, {"OFFLINE"}, {offline_link}},
        {"ready_to_send_rsa",
         PdfLanguage::En,
         [](auto& d, auto& r) {
             ready_to_send(d);
             r.certificate = OfflineCertificate{"01F2A3", pdf_test::make_key(pdf_test::KeyKind::Rsa).private_der};
         },
         {"OFFLINE", "CERTYFIKAT"},
         {"CERT", offline_link}},
        {"ready_to_send_p256_svg_logo",
         PdfLanguage::De,
         [](auto& d, auto& r) {
             // Combines the P-256 certificate, a vector logo and the payment code, so one page has
             // to hold three codes and a logo and still be readable by the scanner.
             ready_to_send(d);
             r.certificate = OfflineCertificate{"01F2A3", pdf_test::make_key(pdf_test::KeyKind::P256).private_der};
             r.logo = PdfLogo{svg_logo, LogoFormat::Svg};
             r.payment_qr = PaymentQrSwitch::On;
         },
         {"OFFLINE", "CERTYFIKAT", "Scannen und bezahlen"},
         {payment_text, "CERT", offline_link}},
        {"png_logo_notes",
         PdfLanguage::Pl,
         [](auto& d, auto& r) {
             // The logo is itself a QR code, so finding "logo" among the scanned codes proves that
             // the picture was really drawn.
             r.logo = PdfLogo{*qr_png("logo", QrErrorLevel::M), LogoFormat::Png};
             // The signs #, * and _ have to reach the page as typed and must not be taken for
             // markup.
             d.invoice.notes = "Uwaga: #1 *pilne* _teraz_";
             d.invoice.is_split_payment = true;
         },
         {"Uwagi", "Uwaga: #1 *pilne* _teraz_", "Adnotacje", "Mechanizm podzielonej płatności"},
         {"logo"}},
    };
    return all;
}

// Adds nothing to the base class; it exists to carry the table row and to give the test its name.
class InvoicePdf : public ::testing::TestWithParam<Case> {};

TEST_P(InvoicePdf, ReadsBackItsTextsAndCodes) {
    const Case& c = GetParam();
    auto details = pdf_test::sample_invoice();
    PdfRequest request;
    request.language = c.language;
    c.change(details, request);
    auto pdf = compile_pdf_template(details, pdf_test::sample_company(), request);
    ASSERT_TRUE(pdf) << pdf.error().text();
    EXPECT_EQ(pdf->rfind("%PDF-", 0), 0u);
    test_support::TempDir dir;
    const auto read = pdf_test::read_pdf(dir.path(), *pdf);
    // The texts are searched on the first page alone, so the page count is asserted first: it
    // guards the index and also catches a short invoice that spills over.
    ASSERT_EQ(read.pages.size(), 1u);
    for (const auto& expected : c.texts) EXPECT_NE(read.pages[0].find(expected), string::npos) << expected;
    vector<string> codes = read.codes;
    for (auto& code : codes) {
        // The signed link ends in a signature that the table cannot spell out. Its fixed start, up
        // to the certificate number, is enough to replace it by the placeholder; whether the
        // signature holds is tested with the QR codes.
        if (code.rfind("https://qr-test.ksef.mf.gov.pl/certificate/Nip/5260250274/5260250274/01F2A3/", 0) == 0)
            code = "CERT";
    }
    // The order in which codes are found depends on the layout, so both sides are sorted. The rows
    // are written in byte order already: a digit comes before "CERT", and that before "https".
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, c.codes);
}

// Takes the row's name as the suffix of the test, so a failure names the document and not its
// index in the table.
INSTANTIATE_TEST_SUITE_P(Documents, InvoicePdf, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return string(info.param.name); });

// The sample with 90 lines: three pages.
models::InvoiceWithDetails long_invoice() {
    auto details = pdf_test::sample_invoice();
    for (int i = 2; i <= 90; ++i) {
        // Copies the first line and changes its number and name only. The totals and the VAT
        // summary are left alone, so the invoice still asks for 1 230,00 PLN, which a later test
        // relies on.
        auto line = details.line_items[0];
        line.line_number = i;
        line.name = "Pozycja numer " + std::to_string(i);
        details.line_items.push_back(line);
    }
    return details;
}

TEST(InvoicePdfPages, LongInvoiceRepeatsTheTableHeaderOnEveryPage) {
    const auto details = long_invoice();
    PdfRequest request;
    auto pdf = compile_pdf_template(details, pdf_test::sample_company(), request);
    ASSERT_TRUE(pdf) << pdf.error().text();
    test_support::TempDir dir;
    const auto read = pdf_test::read_pdf(dir.path(), *pdf);
    // At least three pages, so that there is a middle page as well as a first and a last one.
    ASSERT_GE(read.pages.size(), 3u);
    for (std::size_t i = 0; i < read.pages.size(); ++i) {
        EXPECT_NE(read.pages[i].find("Cena netto"), string::npos);
        EXPECT_NE(read.pages[i].find("Stworzona w"), string::npos);
        // The page label is built from the real page count, for example "2 z 3", so a total worked
        // out too early or a counter that stands still would fail.
        EXPECT_NE(read.pages[i].find(std::to_string(i + 1) + " z " + std::to_string(read.pages.size())), string::npos);
    }
    // The last line has to be on the last page, which shows that the table was carried through to
    // its end.
    EXPECT_NE(read.pages.back().find("Pozycja numer 90"), string::npos);
}

// A draft printed or handed on page by page says on each page, in its
// language and in the top margin above the content, that it is a draft and
// no invoice; the same invoice once in KSeF says it nowhere.
TEST(InvoicePdfPages, ADraftSaysSoAtTheTopOfEveryPage) {
    const auto draft = long_invoice();
    // Renders one document and compares each page with the flag marked, so the same code proves
    // that the mark is there or that it is absent. A failed ASSERT leaves this lambda only, and
    // the loops below go on with the next language or document.
    auto pages_of = [](const models::InvoiceWithDetails& details, PdfLanguage language, const string& mark,
                       bool marked) {
        PdfRequest request;
        request.language = language;
        auto pdf = compile_pdf_template(details, pdf_test::sample_company(), request);
        ASSERT_TRUE(pdf) << pdf.error().text();
        test_support::TempDir dir;
        // The bands are measured in centimetres from the top: 0 to 29.7 is the full height of an
        // A4 page, 0 to 2.0 its top margin. Reading both tells a mark in the margin from the same
        // words elsewhere.
        const auto pages = pdf_test::read_pdf_band(dir.path(), *pdf, 0, 29.7);
        const auto top_margins = pdf_test::read_pdf_band(dir.path(), *pdf, 0, 2.0);
        ASSERT_GE(pages.size(), 3u);
        ASSERT_EQ(top_margins.size(), pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE(fmt::format("page {}", i + 1));
            EXPECT_EQ(top_margins[i].find(mark) != string::npos, marked) << top_margins[i];
            EXPECT_EQ(pages[i].find(mark) != string::npos, marked);
            // Pages are counted from 1 here, while the vectors above start at 0, hence the i + 1.
            // The colour must come and go together with the text.
            EXPECT_EQ(pdf_test::band_has_colour(dir.path(), *pdf, i + 1, 0, 2.0, pdf_test::amber_ink), marked);
        }
    };
    const std::pair<PdfLanguage, string> marks[] = {
        {PdfLanguage::Pl, "WERSJA ROBOCZA — NIE JEST FAKTURĄ"},
        {PdfLanguage::En, "DRAFT — NOT AN INVOICE"},
        {PdfLanguage::De, "ENTWURF — KEINE RECHNUNG"},
    };
    for (const auto& [language, mark] : marks) {
        SCOPED_TRACE(mark);
        pages_of(draft, language, mark, true);
    }

    // The copy is the same invoice with the fields of an accepted one, so whatever differs on the
    // page comes from its KSeF state.
    auto accepted = draft;
    accepted.invoice.ksef_status = KsefStatus::Accepted;
    accepted.invoice.qr_code_url = accepted_link;
    accepted.invoice.ksef_number = "5260250274-20261215-0100A0B1C2D3-4F";
    // The pro-forma keeps the KSeF status of the draft; its document kind alone takes the mark
    // away.
    auto proforma = draft;
    proforma.invoice.document_kind = DocumentKind::Proforma;
    for (const auto* document : {&accepted, &proforma}) {
        SCOPED_TRACE(document == &accepted ? "accepted" : "pro-forma");
        // The first two words are enough here: a mark with another ending would be found as well.
        pages_of(*document, PdfLanguage::Pl, "WERSJA ROBOCZA", false);
    }
}

// A cancelled pro-forma says so at the top of every page, in its language,
// and asks for nothing: no amount due, no payment term, no account to pay
// into, no payment code. A pending one asks for its amount as before.
TEST(InvoicePdfPages, ACancelledProformaSaysSoOnEveryPageAndAsksForNothing) {
    // The due text is the label of the amount in that language, which has to be gone from the
    // pages altogether.
    struct Case {
        PdfLanguage language;
        string mark, due;
    };
    const Case cases[] = {
        {PdfLanguage::Pl, "PRO-FORMA ANULOWANA — NIC DO ZAPŁATY", "Do zapłaty"},
        {PdfLanguage::En, "PRO FORMA CANCELLED — NOTHING TO PAY", "Amount due"},
        {PdfLanguage::De, "PRO-FORMA STORNIERT — NICHTS ZU ZAHLEN", "Zahlbetrag"},
    };
    auto proforma = long_invoice();
    proforma.invoice.document_kind = DocumentKind::Proforma;
    proforma.invoice.proforma_status = app_lib::db::ProformaStatus::Cancelled;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        PdfRequest request;
        request.language = c.language;
        // The payment code is asked for on purpose: the empty list of codes below then comes from
        // the cancellation and not from the switch.
        request.payment_qr = PaymentQrSwitch::On;
        auto pdf = compile_pdf_template(proforma, pdf_test::sample_company(), request);
        ASSERT_TRUE(pdf) << pdf.error().text();
        test_support::TempDir dir;
        const auto read = pdf_test::read_pdf(dir.path(), *pdf);
        const auto top_margins = pdf_test::read_pdf_band(dir.path(), *pdf, 0, 2.0);
        ASSERT_GE(read.pages.size(), 3u);
        ASSERT_EQ(top_margins.size(), read.pages.size());
        for (std::size_t i = 0; i < read.pages.size(); ++i) {
            SCOPED_TRACE(fmt::format("page {}", i + 1));
            EXPECT_NE(top_margins[i].find(c.mark), string::npos) << top_margins[i];
            // Besides the label, the payment date and the start of the account number are searched
            // for. Both read the same in all three languages, so they would be found even under a
            // label that had been reworded.
            for (const string& owed : {c.due, string("2026-12-29"), string("61 1090 1014")})
                EXPECT_EQ(read.pages[i].find(owed), string::npos) << owed;
        }
        EXPECT_EQ(read.codes, vector<string>{});
    }

    // Differs from the cancelled document in the status alone, and the default request renders it
    // in Polish.
    auto pending = proforma;
    pending.invoice.proforma_status = app_lib::db::ProformaStatus::Pending;
    auto pdf = compile_pdf_template(pending, pdf_test::sample_company(), PdfRequest{});
    ASSERT_TRUE(pdf) << pdf.error().text();
    test_support::TempDir dir;
    const auto pages = pdf_test::read_pdf_band(dir.path(), *pdf, 0, 29.7);
    EXPECT_EQ(pdf_test::read_pdf_band(dir.path(), *pdf, 0, 2.0)[0].find("ANULOWANA"), string::npos);
    // The amount is that of the one-line sample although the invoice has 90 lines, because
    // long_invoice leaves the totals as they are. It stands on the last page, after the table.
    EXPECT_NE(pages.back().find("Do zapłaty: 1 230,00 PLN"), string::npos) << pages.back();
}

// A correction that gives money back says how much, to whom, and is no
// instruction to pay: no payment term, no account of the seller.
TEST(InvoicePdfPages, ARefundCorrectionNamesWhoGetsTheMoneyAndNoPaymentTerm) {
    // Both lists are searched on the same page: the texts must be there, and the absent ones are
    // the traces of a request to pay.
    struct Case {
        PdfLanguage language;
        vector<string> texts, absent;
    };
    const Case cases[] = {
        {PdfLanguage::Pl,
         {"Do zwrotu: 54,00 PLN", "Zwrot dla: Klient SA"},
         {"Termin płatności", "Informacje o płatności", "61 1090 1014", "2026-12-29"}},
        {PdfLanguage::En, {"Amount to refund: 54.00 PLN", "Refund to: Klient SA"}, {"Due date", "61 1090 1014"}},
        {PdfLanguage::De, {"Erstattungsbetrag: 54,00 PLN", "Erstattung an: Klient SA"}, {"Zahlungsziel", "61 1090"}},
    };
    auto refund = pdf_test::sample_invoice();
    auto& invoice = refund.invoice;
    invoice.invoice_type = InvoiceType::VatCorrecting;
    invoice.correction_reason = "Rabat";
    invoice.correction_type = "1";
    // The totals add up, -43.90 and -10.10 making -54, and the summary row below gets the same
    // figures so that the document does not contradict itself. On the page the sum stands without
    // its minus, as "to refund" already gives the direction.
    invoice.net_total = -43.90;
    invoice.vat_total = -10.10;
    invoice.gross_total = -54;
    refund.vat_summary[0].net_amount = -43.90;
    refund.vat_summary[0].vat_amount = -10.10;
    refund.vat_summary[0].gross_amount = -54;
    models::InvoiceCorrectionLink link;
    link.original_invoice_number = "FV/9/11/2026";
    link.original_issue_date = "2026-11-02";
    // The link names the corrected invoice, so the refund is a complete correction and not merely
    // an invoice with negative totals.
    refund.correction_links.push_back(link);
    for (const auto& c : cases) {
        PdfRequest request;
        request.language = c.language;
        auto pdf = compile_pdf_template(refund, pdf_test::sample_company(), request);
        ASSERT_TRUE(pdf) << pdf.error().text();
        test_support::TempDir dir;
        const auto pages = pdf_test::read_pdf_band(dir.path(), *pdf, 0, 29.7);
        ASSERT_EQ(pages.size(), 1u);
        for (const auto& text : c.texts) EXPECT_NE(pages[0].find(text), string::npos) << text << "\n" << pages[0];
        for (const auto& text : c.absent) EXPECT_EQ(pages[0].find(text), string::npos) << text << "\n" << pages[0];
    }
}

// A document carries no date of its making, so the same invoice renders to
// the same bytes, whenever and on whichever thread.
TEST(InvoicePdfBytes, SameInvoiceGivesTheSameBytes) {
    auto details = pdf_test::sample_invoice();
    // An accepted invoice with a logo and a payment code brings images as well as text into the
    // comparison.
    details.invoice.ksef_status = KsefStatus::Accepted;
    details.invoice.qr_code_url = accepted_link;
    details.invoice.ksef_number = "5260250274-20261215-0100A0B1C2D3-4F";
    PdfRequest request;
    request.logo = PdfLogo{svg_logo, LogoFormat::Svg};
    request.payment_qr = PaymentQrSwitch::On;
    const auto first = compile_pdf_template(details, pdf_test::sample_company(), request);
    ASSERT_TRUE(first) << first.error().text();
    std::string second;
    // The second rendering runs on a thread of its own, so state kept per thread would show up as
    // a difference. The join has to come before the comparison, because the thread writes into
    // second.
    std::thread([&] { second = *compile_pdf_template(details, pdf_test::sample_company(), request); }).join();
    // Two renderings within the same second could match even with a time stamp in them, so the
    // date keys are looked for directly.
    EXPECT_EQ(first->find("/CreationDate"), string::npos);
    EXPECT_EQ(first->find("/ModDate"), string::npos);
    // Compares inside EXPECT_TRUE, so a mismatch does not print two whole PDFs into the test
    // output.
    EXPECT_TRUE(*first == second);
}

// A synchronised invoice prints its document: here the official sample of
// charges and deductions, its settlement made to hold only items of 0.
TEST(InvoicePdfDocuments, SettlementItemsOfZeroArePrintedAsStated) {
    string xml = test_support::read_file(test_support::fa3_samples_dir() / "obciazeniowa_FA_3_obciazeniowa.xml");
    const auto from = xml.find("<Rozliczenie>");
    const auto to = xml.find("</Rozliczenie>");
    ASSERT_NE(to, string::npos);
    // Replaces everything from the opening tag up to the closing one, which itself stays in place;
    // that is why the new text opens the element and does not close it.
    xml.replace(from, to - from,
                "<Rozliczenie><Obciazenia><Kwota>0.00</Kwota><Powod>Odsetki za zwłokę</Powod></Obciazenia>"
                "<Odliczenia><Kwota>0</Kwota><Powod>Nadpłata z poprzedniego okresu</Powod></Odliczenia>");
    auto details = pdf_test::sample_invoice();
    // For this synchronised invoice the page follows the XML and not the fields of the record: the
    // amount expected below is the document's 15 926,05 PLN, not the sample's 1 230,00.
    details.invoice.ksef_status = KsefStatus::Synced;
    details.invoice.direction = app_lib::db::Direction::Received;
    details.xml_content = xml;
    auto pdf = compile_pdf_template(details, pdf_test::sample_company(), PdfRequest{});
    ASSERT_TRUE(pdf) << pdf.error().text();
    test_support::TempDir dir;
    const auto read = pdf_test::read_pdf(dir.path(), *pdf);
    ASSERT_EQ(read.pages.size(), 1u);
    for (const char* text : {"Rozliczenie", "Odsetki za zwłokę", "0,00", "Nadpłata z poprzedniego okresu", "\u22120,00",
                             "Do zapłaty: 15 926,05 PLN"})
        EXPECT_NE(read.pages[0].find(text), string::npos) << text;
}

TEST(InvoicePdfSources, VirtualFilesInOrder) {
    auto draft = pdf_test::sample_invoice();
    // A draft with the default request needs no images, so the data is the only file.
    auto sources = prepare_pdf_sources(draft, pdf_test::sample_company(), PdfRequest{});
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->files.size(), 1u);
    EXPECT_EQ(sources->files[0].name, "data.json");
    // The file is the serialised form of data, so the two must agree once the bytes are parsed
    // again.
    EXPECT_EQ(nlohmann::json::parse(sources->files[0].bytes), sources->data);

    auto offline = pdf_test::sample_invoice();
    ready_to_send(offline);
    PdfRequest request;
    request.certificate = OfflineCertificate{"1", pdf_test::make_key(pdf_test::KeyKind::P256).private_der};
    request.payment_qr = PaymentQrSwitch::On;
    // The stated format alone decides the file name: the bytes are a PNG, yet the file is called
    // logo.svg and the data points to that name. Nothing is drawn at this stage, so the mismatch
    // does not matter yet.
    request.logo = PdfLogo{*qr_png("x", QrErrorLevel::M), LogoFormat::Svg}; // PNG bytes flagged as SVG
    sources = prepare_pdf_sources(offline, pdf_test::sample_company(), request);
    ASSERT_TRUE(sources);
    vector<string> names;
    for (const auto& file : sources->files) names.push_back(file.name);
    // Compared as a whole, so the order counts too: the data first, then the KSeF codes, the
    // payment code and the logo.
    EXPECT_EQ(names,
              (vector<string>{"data.json", "qr_offline.png", "qr_certificate.png", "qr_payment.png", "logo.svg"}));
    EXPECT_EQ(sources->data["logo_filename"], "logo.svg");
}

TEST(InvoicePdfFailures, TextsOfEachStage) {
    auto nan_amount = pdf_test::sample_invoice();
    // An amount that is not a number fails the whole call, where a bad logo would only be left
    // out: a wrong sum cannot be printed with a warning.
    nan_amount.invoice.gross_total = std::nan("");
    EXPECT_EQ(compile_pdf_template(nan_amount, pdf_test::sample_company(), PdfRequest{}).error().text(),
              "Nieprawidłowa wartość kwoty: NaN");

    std::vector<VirtualFile> files;
    // Calls the layout step directly, past the preparation that normally fills in the data. The
    // error names the missing key, and the stage tells the caller where it stopped.
    const auto outcome = render_invoice_layout(nlohmann::json{{"lang", "pl"}, {"app_version", "1"}}, files);
    EXPECT_EQ(outcome.stage, LayoutOutcome::Stage::Compilation);
    EXPECT_EQ(outcome.error, "the data has no key 'has_logo'");
}

// A logo that does not draw (stored before uploads were checked, or damaged
// since) is left out with a warning: the PDF is the one made without a logo.
TEST(InvoicePdfFailures, ALogoThatDoesNotDrawIsLeftOut) {
    const auto details = pdf_test::sample_invoice();
    const auto company = pdf_test::sample_company();
    // The yardstick for the cases below. It works because the same invoice renders to the same
    // bytes, so equality means that the logo left no trace, not even an empty space.
    const auto without_logo = compile_pdf_template(details, company, PdfRequest{});
    ASSERT_TRUE(without_logo) << without_logo.error().text();
    const string png = *qr_png("logo", QrErrorLevel::M);
    // The fill below starts at byte 45: 33 bytes of signature and IHDR, 8 for the length and type
    // of the next chunk, and 4 of its data. The last 16 bytes stay too, among them the 12 of the
    // closing IEND chunk, so the file still looks like a PNG from both ends.
    string broken_png = png;
    // The signature and the IHDR chunk stay; the image data after them is broken.
    std::fill(broken_png.begin() + 45, broken_png.end() - 16, 'x');
    // Uses the entity &a; without declaring it; the declaration is put in front of it in the table
    // below, where the DOCTYPE is the reason for the refusal.
    const string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><text>&a;</text></svg>)";
    struct Case {
        const char* name;
        PdfLogo logo;
        string warning;
    };
    // The stated format picks the test that a logo has to pass, so an intact PNG flagged as SVG is
    // turned down as a bad SVG.
    const Case cases[] = {
        {"broken png",
         {broken_png, LogoFormat::Png},
         "Nie można odczytać pliku logo: plik nie jest poprawnym obrazem PNG"},
        {"not an image",
         {"not an image", LogoFormat::Png},
         "Nie można odczytać pliku logo: plik nie jest poprawnym obrazem PNG"},
        {"svg with an entity",
         {R"(<!DOCTYPE svg [<!ENTITY a "sekret">]>)" + svg, LogoFormat::Svg},
         "Logo SVG nie może zawierać deklaracji DOCTYPE"},
        {"png named svg", {png, LogoFormat::Svg}, "Nie można odczytać pliku logo: plik nie jest poprawnym obrazem SVG"},
    };
    for (const auto& c : cases) {
        PdfRequest request;
        request.logo = c.logo;
        // A new capture for each case, so a warning from an earlier case cannot satisfy this one.
        test_support::LogCapture logs;
        const auto pdf = compile_pdf_template(details, company, request);
        ASSERT_TRUE(pdf) << c.name << ": " << pdf.error().text();
        EXPECT_EQ(*pdf, *without_logo) << c.name;
        EXPECT_TRUE(
            logs.contains(app_lib::log::Level::Warn, generator_log_target,
                          fmt::format("Invoice 7: company {} logo is left out of the PDF: {}", company.id, c.warning)))
            << c.name;
    }
    PdfRequest drawn;
    drawn.logo = PdfLogo{png, LogoFormat::Png};
    // The counterpart to the cases above: the intact picture does change the PDF, so their
    // equality cannot come from logos being ignored altogether.
    EXPECT_NE(*compile_pdf_template(details, company, drawn), *without_logo);

    // The same for a stored file damaged since its upload, as a rendering loads it.
    test_support::TempDir data_dir;
    std::filesystem::create_directories(data_dir.path() / "logos");
    test_support::write_file(data_dir.path() / "logos" / "1_0badf11e.png", broken_png);
    auto stored = company;
    stored.logo_filename = "1_0badf11e.png";
    PdfRequest from_disk;
    // Loading succeeds even though the picture is broken, as the next line asserts; it is the
    // rendering that leaves the logo out. The loader is given the data directory and finds the
    // file by its name in the logos folder.
    from_disk.logo = app_lib::invoices::load_company_logo(stored, data_dir.path());
    ASSERT_TRUE(from_disk.logo);
    test_support::LogCapture logs;
    const auto pdf = compile_pdf_template(details, stored, from_disk);
    ASSERT_TRUE(pdf) << pdf.error().text();
    EXPECT_EQ(*pdf, *without_logo);
    EXPECT_TRUE(logs.any_message_contains("logo is left out of the PDF"));
}

TEST(InvoicePdfFailures, MissingGlyphsAreWarnings) {
    auto details = pdf_test::sample_invoice();
    // Two characters without a glyph, which is the count that the warning below has to give.
    details.invoice.notes = "\u4e2d\u6587"; // no Chinese in Liberation Sans
    test_support::LogCapture logs;
    auto pdf = compile_pdf_template(details, pdf_test::sample_company(), PdfRequest{});
    // A missing glyph must not cost the document: the PDF is made all the same, and the log tells
    // which invoice is affected.
    ASSERT_TRUE(pdf) << pdf.error().text();
    EXPECT_TRUE(logs.any_message_contains("cairo compilation warning for invoice 7: 2 character(s) of"));
}

} // namespace
} // namespace pdf_render_test
