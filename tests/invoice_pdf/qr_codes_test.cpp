/*
 * Covers the two kinds of QR code on an invoice: the payment code, made from the amount, account
 * and seller, and the KSeF codes, whose kind depends on the KSeF status, the stored link, the
 * stored XML and an optional certificate. Most tests start from the shared sample invoice, change
 * a few fields and call make_payment_qr or make_ksef_qr. Where the content matters, the PNG is
 * scanned back to text, so what is compared is what a reader of the code would see. Problems that
 * only cost a code are looked for in the captured log.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/primitives.hpp"
#include "crypto/xades.hpp"
#include "fa3/builder.hpp"
#include "invoice_pdf/ksef_qr.hpp"
#include "invoice_pdf/payment_qr.hpp"
#include "invoice_pdf/pdf_document.hpp"
#include "invoice_pdf/pdf_fixtures.hpp"
#include "invoice_pdf/pdf_keys.hpp"
#include "invoice_pdf/pdf_scan.hpp"
#include "payment_file/zbp_qr.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pdf_qr_codes_test {
namespace {

using namespace app_lib::invoice_pdf;
using app_lib::db::KsefEnvironment;
using app_lib::db::KsefStatus;
using app_lib::log::Level;
using std::string;
namespace models = app_lib::db::models;

TEST(PaymentQr, MadeOnlyForAnUnpaidIssuedTransferInZloty) {
    struct Case {
        // Each row changes a fresh copy of the sample, so a refusal comes from that one change.
        // The lambdas capture nothing, which is what lets them convert to this plain function
        // pointer.
        const char* name;
        void (*change)(models::InvoiceWithDetails&);
        bool made;
    };
    // A missing or blank method still gets a code, while "Transfer" with a capital letter is
    // refused just like "cash". A total of 0.004 is less than half a grosz, so there is nothing to
    // pay. An amount due of 0 overrides the positive gross total. The invalid account differs from
    // the sample's by its last digit alone, which breaks the check digits.
    const Case cases[] = {
        {"plain", [](models::InvoiceWithDetails&) {}, true},
        {"no method", [](models::InvoiceWithDetails& d) { d.invoice.payment_method.reset(); }, true},
        {"blank method", [](models::InvoiceWithDetails& d) { d.invoice.payment_method = " "; }, true},
        {"Transfer", [](models::InvoiceWithDetails& d) { d.invoice.payment_method = "Transfer"; }, false},
        {"cash", [](models::InvoiceWithDetails& d) { d.invoice.payment_method = "cash"; }, false},
        {"EUR", [](models::InvoiceWithDetails& d) { d.invoice.currency_code = "EUR"; }, false},
        {"paid", [](models::InvoiceWithDetails& d) { d.invoice.is_paid = true; }, false},
        {"marked paid", [](models::InvoiceWithDetails& d) { d.invoice.internal_is_paid = true; }, false},
        {"received", [](models::InvoiceWithDetails& d) { d.invoice.direction = app_lib::db::Direction::Received; },
         false},
        {"0.004 to pay", [](models::InvoiceWithDetails& d) { d.invoice.gross_total = 0.004; }, false},
        {"amount due 0 wins", [](models::InvoiceWithDetails& d) { d.invoice.amount_due = 0; }, false},
        {"no accounts", [](models::InvoiceWithDetails& d) { d.bank_accounts.clear(); }, false},
        {"pending pro-forma",
         [](models::InvoiceWithDetails& d) {
             d.invoice.document_kind = app_lib::db::DocumentKind::Proforma;
             d.invoice.proforma_status = app_lib::db::ProformaStatus::Pending;
         },
         true},
        // Nobody pays a pro-forma that was called off.
        {"cancelled pro-forma",
         [](models::InvoiceWithDetails& d) {
             d.invoice.document_kind = app_lib::db::DocumentKind::Proforma;
             d.invoice.proforma_status = app_lib::db::ProformaStatus::Cancelled;
         },
         false},
        {"invalid number",
         [](models::InvoiceWithDetails& d) { d.bank_accounts[0].account_number = "61109010140000071219812875"; },
         false},
    };
    const auto company = pdf_test::sample_company();
    for (const auto& c : cases) {
        auto details = pdf_test::sample_invoice();
        c.change(details);
        test_support::LogCapture logs;
        const auto code = make_payment_qr(details.invoice, details.bank_accounts, company, PaymentQrSwitch::On);
        EXPECT_EQ(code.has_value(), c.made) << c.name;
        // Leaving the code out is an ordinary outcome here, so a refused row must be as silent in
        // the log as a made one.
        EXPECT_TRUE(logs.records().empty()) << c.name;
    }
    const auto details = pdf_test::sample_invoice();
    // The unchanged sample, which gets a code with the switch on, gets none with it off.
    EXPECT_FALSE(make_payment_qr(details.invoice, details.bank_accounts, company, PaymentQrSwitch::Off));
}

TEST(PaymentQr, AccountChoiceNipAndOverflow) {
    test_support::TempDir dir;
    auto details = pdf_test::sample_invoice();
    models::BankAccountSnapshot euro = details.bank_accounts[0];
    euro.currency_code = "EUR";
    euro.account_number = "27114020040000300201355387";
    models::BankAccountSnapshot invalid = details.bank_accounts[0];
    invalid.account_number = "11111111111111111111111111";
    // The usable account comes last, so the code has to pass over one in a foreign currency and
    // one with wrong check digits. The list on the right is built before the assignment, so its
    // last element is still the sample's own account.
    details.bank_accounts = {euro, invalid, details.bank_accounts[0]};
    details.invoice.gross_total = 10000; // 1,000,000 grosze: typed by the payer
    auto company = pdf_test::sample_company();
    company.nip = "5260250275"; // fails the checksum: the payload goes without it
    const auto code = make_payment_qr(details.invoice, details.bank_accounts, company, PaymentQrSwitch::On);
    ASSERT_TRUE(code);
    // 10000.00 zł is 1,000,000 grosze, seven digits for a field of six. The code is still made,
    // with 000000 as its amount, and this flag tells the caller that the payer has to enter the
    // sum.
    EXPECT_TRUE(code->amount_overflow);
    // The payload opens with a separator because the NIP is left empty; the separators stay, so
    // the later fields keep their places.
    EXPECT_EQ(pdf_test::scan_png(dir.path(), code->png),
              std::vector<string>{"|PL|61109010140000071219812874|000000|Firma Testowa sp. z|Faktura FV/1/12/2026|||"});
}

TEST(KsefQr, AcceptedInvoiceEncodesTheStoredLinkAsStored) {
    test_support::TempDir dir;
    auto details = pdf_test::sample_invoice();
    details.invoice.ksef_status = KsefStatus::Accepted;
    details.invoice.qr_code_url = " https://qr-test.ksef.mf.gov.pl/invoice/5260250274/15-12-2026/abc ";
    details.invoice.verification_code = "abc";
    test_support::LogCapture logs;
    auto codes = make_ksef_qr(details, pdf_test::sample_company(), KsefEnvironment::Test, std::nullopt);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->mode, KsefQrMode::Accepted);
    // A missing KSeF number does not hold back the code: the link is still encoded and the gap
    // goes to the log as an error.
    EXPECT_TRUE(logs.contains(Level::Error, generator_log_target,
                              "Invoice 7 has qr_code_url but missing ksef_number; QR section will be incomplete"));
    // zbarimg trims nothing inside; the blanks at both ends are part of the code.
    EXPECT_EQ(pdf_test::scan_png(dir.path(), codes->png), std::vector<string>{*details.invoice.qr_code_url});

    // A link of blanks alone counts as no link, which gives mode None instead of an error.
    details.invoice.qr_code_url = "   ";
    codes = make_ksef_qr(details, pdf_test::sample_company(), KsefEnvironment::Test, std::nullopt);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->mode, KsefQrMode::None);

    // 3000 lower-case letters are more than the largest QR symbol can hold. This failure comes
    // back as an error, unlike the offline ones below, which are logged. Finding the text at
    // position 0 with rfind is a test for its start, since the message goes on after it.
    details.invoice.qr_code_url = std::string(3000, 'a');
    EXPECT_EQ(make_ksef_qr(details, pdf_test::sample_company(), KsefEnvironment::Test, std::nullopt)
                  .error()
                  .text()
                  .rfind("Błąd generowania kodu QR dla 'aaa", 0),
              0u);
}

TEST(KsefQr, OfflineCodesHashTheStoredDocument) {
    test_support::TempDir dir;
    auto details = pdf_test::sample_invoice();
    details.invoice.ksef_status = KsefStatus::ReadyToSend;
    details.xml_content = "<Faktura>stored</Faktura>";
    auto company = pdf_test::sample_company();
    company.ksef_environment = KsefEnvironment::Production; // the invoice is kept in the test environment
    // The hash covers the stored text byte for byte, so a document rebuilt or reformatted before
    // hashing would give another link.
    const string hash = pdf_test::sha256_url(*details.xml_content);
    // The link writes the date with the day first, 15-12-2026, although the invoice keeps
    // issue_date as YYYY-MM-DD. The test host follows from the environment passed to the call.
    const string offline = "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/15-12-2026/" + hash;

    auto codes = make_ksef_qr(details, company, KsefEnvironment::Test, std::nullopt);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->mode, KsefQrMode::Offline);
    EXPECT_EQ(pdf_test::scan_png(dir.path(), codes->png), std::vector<string>{offline});

    // Both supported key kinds run through the same checks: a certificate adds a second code and
    // leaves the first one as it was.
    for (const auto& key : {pdf_test::make_key(pdf_test::KeyKind::Rsa), pdf_test::make_key(pdf_test::KeyKind::P256)}) {
        codes = make_ksef_qr(details, company, KsefEnvironment::Test, OfflineCertificate{"01F2A3", key.private_der});
        ASSERT_TRUE(codes);
        EXPECT_EQ(codes->mode, KsefQrMode::OfflineWithCertificate);
        EXPECT_EQ(pdf_test::scan_png(dir.path(), codes->png), std::vector<string>{offline});
        const auto scanned = pdf_test::scan_png(dir.path(), codes->certificate_png);
        ASSERT_EQ(scanned.size(), 1u);
        const string signed_part = "qr-test.ksef.mf.gov.pl/certificate/Nip/5260250274/5260250274/01F2A3/" + hash;
        ASSERT_EQ(scanned[0].rfind("https://" + signed_part + "/", 0), 0u) << scanned[0];
        EXPECT_TRUE(pdf_test::verify(key, signed_part, scanned[0].substr(9 + signed_part.size())));
    }
}

// The codes hash the stored document, so they name the seller NIP it states,
// not the company's NIP of today; a draft, with no document, names today's.
TEST(KsefQr, TheSellerNipIsTheOneItsDocumentStates) {
    test_support::TempDir dir;
    auto details = pdf_test::sample_invoice();
    const auto issued_as = pdf_test::sample_company();
    // The document is built while the company still has its old NIP, so the XML states 5260250274
    // whatever the company record says afterwards.
    details.xml_content = MUST(
        app_lib::invoice_xml::build_invoice_xml(details.invoice, details.line_items, details.vat_summary, issued_as,
                                                details.contractor_snapshot, details.bank_accounts, {}, {}, {}, {}));
    auto today = issued_as;
    today.nip = "7251801126";
    // The XML is already in place at this point; what makes today's NIP win is the draft status.
    // The next call differs in the status alone and gives the other NIP.
    EXPECT_EQ(seller_nip_as_stated(details, today), "7251801126"); // a draft

    details.invoice.ksef_status = KsefStatus::ReadyToSend;
    EXPECT_EQ(seller_nip_as_stated(details, today), "5260250274");
    const auto codes = make_ksef_qr(details, today, KsefEnvironment::Test, std::nullopt);
    ASSERT_TRUE(codes);
    EXPECT_EQ(pdf_test::scan_png(dir.path(), codes->png),
              std::vector<string>{"https://qr-test.ksef.mf.gov.pl/invoice/5260250274/15-12-2026/" +
                                  pdf_test::sha256_url(*details.xml_content)});
}

TEST(KsefQr, OfflineFailuresLeaveTheDocumentWithoutTheCode) {
    auto details = pdf_test::sample_invoice();
    details.invoice.ksef_status = KsefStatus::ReadyToSend;
    details.xml_content = "<Faktura/>";
    details.invoice.issue_date = "2025-1-5";
    test_support::LogCapture logs;
    auto codes = make_ksef_qr(details, pdf_test::sample_company(), KsefEnvironment::Test, std::nullopt);
    ASSERT_TRUE(codes);
    // The call succeeds although the date lacks its leading zeros: the mode None tells the caller
    // to go on without a code, and the reason is in the log.
    EXPECT_EQ(codes->mode, KsefQrMode::None);
    EXPECT_TRUE(logs.contains(Level::Error, generator_log_target,
                              "Invoice 7: failed to build OFFLINE QR URL: Invalid issue_date format '2025-1-5', "
                              "expected YYYY-MM-DD with zero-padded values; PDF will have no QR"));

    // A key of another kind keeps the OFFLINE code alone.
    details.invoice.issue_date = "2025-01-05";
    // Drops the record about the date, so that the next check sees what the certificate call alone
    // has logged.
    logs.clear();
    codes =
        make_ksef_qr(details, pdf_test::sample_company(), KsefEnvironment::Test, OfflineCertificate{"1", "not a key"});
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->mode, KsefQrMode::Offline);
    EXPECT_TRUE(logs.any_message_contains("Invoice 7: failed to build CERTYFIKAT QR URL: Nieobsługiwany typ klucza "
                                          "prywatnego (nie RSA ani ECDSA P-256)."));

    // Nothing stored to hash: no code rather than one that would never verify.
    details.xml_content.reset();
    codes = make_ksef_qr(details, pdf_test::sample_company(), KsefEnvironment::Test, std::nullopt);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->mode, KsefQrMode::None);

    details.invoice.ksef_status = KsefStatus::Accepted; // accepted, but no link was stored
    codes = make_ksef_qr(details, pdf_test::sample_company(), KsefEnvironment::Test, std::nullopt);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->mode, KsefQrMode::None);
}

} // namespace
} // namespace pdf_qr_codes_test
