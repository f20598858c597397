/*
 * Tests the parts of a payment export without a database: picking account numbers and tax ids from
 * snapshots, composing addresses and dates, and building the Elixir and SEPA files. The helpers
 * domestic() and sepa() return complete, valid transfers, and a test alters single fields before
 * passing them to a builder. The lookups return cleaned values or a reason, while the builders
 * return the whole file text or one error, with no partial output. Exact expected bytes are
 * compared for both formats, and SEPA output is also validated against its schema.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/payment_file.hpp"
#include "payment_file/elixir.hpp"
#include "payment_file/sepa.hpp"
#include "support/data_paths.hpp"
#include "support/temp_dir.hpp"

namespace pf = app_lib::payment_file;
namespace cpf = app_lib::commands::payment_file;
using app_lib::db::models::BankAccountSnapshot;
using app_lib::db::models::CompanyConfig;
using app_lib::db::models::ContractorSnapshot;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Both have correct check digits; the bank codes are 10901014 and 11402004.
constexpr const char* payer_nrb = "61109010140000071219812874";
constexpr const char* recipient_nrb = "27114020040000300201355387";

// Sets just the three fields the lookups under test depend on and leaves the rest of the snapshot
// at its defaults.
BankAccountSnapshot account(optional<string> number, optional<string> iban, optional<string> swift = nullopt) {
    BankAccountSnapshot snapshot;
    snapshot.account_number = std::move(number);
    snapshot.iban = std::move(iban);
    snapshot.swift = std::move(swift);
    return snapshot;
}

// An ordinary transfer with no VAT amount, supplier NIP or split-payment mark; tests that need
// those set them afterwards. The amount is in grosze, so 12345 is 123.45.
pf::PaymentTransfer domestic(std::int64_t amount, string title = "FV 1/2025") {
    pf::PaymentTransfer t;
    t.payer_name = "Firma";
    t.payer_address = "Prosta 1, 00-001 Warszawa";
    t.recipient_name = "Dostawca";
    t.recipient_address = "Krzywa 2, 30-001 Kraków";
    t.title = std::move(title);
    t.execution_date = "2025-03-07";
    t.accounts = pf::DomesticAccounts{payer_nrb, recipient_nrb};
    t.amount_grosze = amount;
    return t;
}

// The SepaAccounts value is what makes this a SEPA transfer. The amount field keeps its name but
// holds euro cents here: 10000 is written as 100.00.
pf::PaymentTransfer sepa(std::int64_t cents, string date = "2025-04-30", string title = "INV-1") {
    pf::PaymentTransfer t;
    t.payer_name = "Firma Sp. z o.o.";
    t.recipient_name = "Lieferant GmbH";
    t.title = std::move(title);
    t.execution_date = std::move(date);
    t.accounts = pf::SepaAccounts{"PL61109010140000071219812874", "DE89370400440532013000", nullopt};
    t.amount_grosze = cents;
    return t;
}

} // namespace

TEST(AccountLookups, ContractorNip) {
    ContractorSnapshot c;
    c.nip = " 526-025-02-74 ";
    // Outer spaces are trimmed and the dashes stay; this lookup does not normalise the number.
    EXPECT_EQ(cpf::contractor_nip_of(c), "526-025-02-74");
    // A blank NIP counts as absent, so the typed tax id is tried next. Its type matches in any
    // letter case, but VAT_EU is not taken for a NIP.
    c.nip = "  ";
    c.tax_id_type = "Nip";
    c.tax_id_value = " 5260250274 ";
    EXPECT_EQ(cpf::contractor_nip_of(c), "5260250274");
    c.tax_id_type = "VAT_EU";
    EXPECT_EQ(cpf::contractor_nip_of(c), nullopt);
    c.tax_id_type = "NIP";
    c.tax_id_value = nullopt;
    EXPECT_EQ(cpf::contractor_nip_of(c), nullopt);
}

TEST(AccountLookups, BankAccountNrb) {
    using S = cpf::NrbStatus;
    struct Case {
        optional<BankAccountSnapshot> in;
        cpf::NrbOutcome out;
    };
    // Spaces inside a number are dropped and so is the PL prefix of an IBAN, but dashes make the
    // number malformed. The IBAN is consulted when the account number is absent, as the last row
    // contrasts: 62 instead of 61 is a checksum failure that the good IBAN does not repair.
    const Case cases[] = {
        {nullopt, {S::Missing, ""}},
        {account(" ", nullopt), {S::Missing, ""}},
        {account("61 1090 1014 0000 0712 1981 2874", nullopt), {S::Valid, payer_nrb}},
        {account(nullopt, "PL61109010140000071219812874"), {S::Valid, payer_nrb}},
        {account("DE89370400440532013000", nullopt), {S::Malformed, ""}},
        {account("61-1090-1014-0000-0712-1981-2874", nullopt), {S::Malformed, ""}},
        // the account number decides even when it fails and the IBAN would pass
        {account("62109010140000071219812874", "PL61109010140000071219812874"), {S::BadChecksum, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(cpf::bank_account_nrb(c.in), c.out);
}

TEST(AccountLookups, RecipientIban) {
    struct Case {
        optional<BankAccountSnapshot> in;
        optional<cpf::RecipientIban> ok;
        const char* reason;
    };
    // Here the preference is the other way round from bank_account_nrb: a valid IBAN is used
    // first, and a bad one falls back to PL plus a valid NRB. An account with nothing filled in
    // and one with unusable content give different reasons. Lower case and spaces are normalised,
    // and a blank SWIFT becomes absent.
    const Case cases[] = {
        {nullopt, nullopt, "brak konta odbiorcy"},
        {account(nullopt, "   "), nullopt, "brak konta odbiorcy"},
        {account(nullopt, "DE00370400440532013000"), nullopt, "brak/niepoprawny IBAN"},
        {account("x", "DE00370400440532013000"), nullopt, "brak/niepoprawny IBAN"},
        {account(nullopt, " de89 3704 0044 0532 0130 00 ", " COBADEFFXXX "),
         cpf::RecipientIban{"DE89370400440532013000", "COBADEFFXXX"}, ""},
        {account(payer_nrb, "bad", " "), cpf::RecipientIban{"PL61109010140000071219812874", nullopt}, ""},
    };
    for (const auto& c : cases) {
        auto result = cpf::recipient_iban(c.in);
        // The assertions come before the value or error is read, since reading the wrong side of
        // the result is not valid.
        if (c.ok) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, *c.ok);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.reason);
        }
    }
}

TEST(PaymentParties, AddressLines) {
    CompanyConfig company;
    company.street = "S";
    company.building_number = "5";
    company.apartment_number = "12";
    company.postal_code = "P";
    company.city = "C";
    EXPECT_EQ(cpf::company_address_line(company), "S 5/12, P C");
    // A blank apartment number must not leave a dangling slash after the building number.
    company.apartment_number = "  ";
    EXPECT_EQ(cpf::company_address_line(company), "S 5, P C");

    ContractorSnapshot c;
    c.country_code = "PL";
    // A country code by itself is not an address.
    EXPECT_EQ(cpf::contractor_address_line(c), "");
    c.city = "C";
    // With no street or building the city appears once, not as "C, C". Once a building number is
    // added below, the city also stands in for the street, giving "C 7, P C".
    EXPECT_EQ(cpf::contractor_address_line(c), "C");
    c.building_number = "7";
    c.postal_code = "P";
    EXPECT_EQ(cpf::contractor_address_line(c), "C 7, P C");
    c.address_line1 = "Line 1";
    c.address_line2 = " Line 2 ";
    // For Poland, in either letter case, the structured parts win over the free address lines; for
    // another country the free lines are used.
    c.country_code = "pl";
    EXPECT_EQ(cpf::contractor_address_line(c), "C 7, P C");
    c.country_code = "DE";
    EXPECT_EQ(cpf::contractor_address_line(c), "Line 1, Line 2");
    // Without the first line the second is not used alone, and the address returns to the
    // structured parts.
    c.address_line1 = nullopt;
    EXPECT_EQ(cpf::contractor_address_line(c), "C 7, P C");
}

TEST(PaymentParties, JoinAddressParts) {
    struct Case {
        const char *street, *building, *postal, *city, *expected;
    };
    // Parts are trimmed at their ends but inner double spaces survive. A place without street
    // names repeats the city before the building number, and missing parts leave no stray comma.
    for (const Case& c : {Case{"Długa", "5", "00-950", "Warszawa", "Długa 5, 00-950 Warszawa"},
                          Case{"", "12", "05-500", "Wólka", "Wólka 12, 05-500 Wólka"},
                          Case{"", "", "00-950", "Warszawa", "00-950 Warszawa"}, Case{"Długa", "", "", "", "Długa"},
                          Case{"  \t ", "", "", "", ""},
                          Case{" Nowy  Świat ", " 3 ", " 00-001 ", " Warszawa ", "Nowy  Świat 3, 00-001 Warszawa"}})
        EXPECT_EQ(cpf::join_address_parts(c.street, c.building, c.postal, c.city), c.expected) << c.expected;
}

TEST(PaymentParties, ExecutionDate) {
    struct Case {
        optional<string> due;
        const char* out;
    };
    // The second argument stands for today. A due date from today onwards is kept; a past one, a
    // missing one, or text that is not exactly a calendar date, such as one with a time appended,
    // becomes today.
    const Case cases[] = {
        {nullopt, "2025-02-10"},      {"2025-02-09", "2025-02-10"},       {"2025-02-10", "2025-02-10"},
        {"2025-02-28", "2025-02-28"}, {"2025-02-30", "2025-02-10"}, // shaped like a date but no calendar day
        {"2025-2-28", "2025-02-10"},  {"2025-02-28T10:00", "2025-02-10"},
    };
    for (const auto& c : cases) EXPECT_EQ(cpf::transfer_execution_date(c.due, "2025-02-10"), c.out) << *c.due;
}

TEST(PaymentParties, ResultEntries) {
    // Compared as text, so the key order is part of the contract and matches what the export tests
    // expect in full replies.
    EXPECT_EQ(cpf::write_skipped_invoice({7, "FV 1", "brak NIP dostawcy"}).dump(),
              R"({"invoice_id":7,"invoice_number":"FV 1","reason":"brak NIP dostawcy"})");
    EXPECT_EQ(cpf::write_paid_unlisted_invoice({8, "FV 2"}).dump(), R"({"invoice_id":8,"invoice_number":"FV 2"})");
}

TEST(Elixir, FileIsByteExact) {
    auto ordinary = domestic(12345);
    auto split = domestic(100, "FV 2/2025");
    // Quotes, pipes and tabs would clash with the record's own syntax and become spaces. After Ą
    // that leaves four in a row: quote, space, pipe, space.
    split.recipient_name = "Łódź \"Ą\" | ż€";
    split.recipient_address = "a\tb \u2713";
    split.is_split_payment = true;
    split.vat_grosze = 2300;
    split.supplier_nip = "5260250274";
    auto file = pf::build_elixir_file({ordinary, split});
    ASSERT_TRUE(file) << file.error().text();
    // The lone "d" is a separate literal because a hex escape takes all hex digits that follow it:
    // \xf3 directly before d would be read as one larger escape.
    const string expected =
        "110,20250307,12345,10901014,\"\",\"61109010140000071219812874\",\"27114020040000300201355387\","
        "\"Firma|Prosta 1, 00-001 Warszawa\",\"Dostawca|Krzywa 2, 30-001 Krak\xf3w\",0,11402004,\"FV 1/2025\","
        "\"\",\"\",\"51\"\r\n"
        "110,20250307,100,10901014,\"\",\"61109010140000071219812874\",\"27114020040000300201355387\","
        "\"Firma|Prosta 1, 00-001 Warszawa\",\"\xa3\xf3"
        "d"
        "\x9f  \xa5    \xbf\x80|a b &#10003;\",0,11402004,"
        "\"/VAT/2300/IDC/5260250274/INV/FV 2/2025/TXT/\",\"\",\"\",\"51\"\r\n";
    EXPECT_EQ(*file, expected);

    // The split-payment format gives the ordinary transfer the split-payment title too.
    ordinary.vat_grosze = 1;
    // is_split_payment stays false, so the title found next comes from the choice of builder. The
    // VAT and NIP are needed because the title contains both.
    ordinary.supplier_nip = "5260250274";
    auto mpp = pf::build_elixir_mpp_file({ordinary});
    ASSERT_TRUE(mpp);
    EXPECT_NE(mpp->find(R"("/VAT/1/IDC/5260250274/INV/FV 1/2025/TXT/")"), string::npos);
    // The same transfer in the plain format keeps its own title: having a VAT amount does not turn
    // it into a split payment.
    auto plain = pf::build_elixir_file({ordinary});
    EXPECT_NE(plain->find(R"(,"FV 1/2025",)"), string::npos);
    // An empty list is a valid, empty Elixir file, unlike in SEPA, where it is an error.
    EXPECT_EQ(pf::build_elixir_file({})->size(), 0u);
}

TEST(Elixir, TitleLines) {
    string name(80, 'n'), address = string(35, 'a') + string(15, 'b');
    // Lines hold 35 characters and there are at most four. The 80-character name takes 35 + 35 +
    // 10, leaving one line for the address, whose 15 trailing b characters are dropped. A new part
    // starts a new line and does not fill up the previous one.
    EXPECT_EQ(pf::elixir_title_lines({name, address}),
              string(35, 'n') + "|" + string(35, 'n') + "|" + string(10, 'n') + "|" + string(35, 'a'));
    // A blank part adds neither a line nor a separator.
    EXPECT_EQ(pf::elixir_title_lines({"Name", "  "}), "Name");
    EXPECT_EQ(pf::elixir_title_lines({string(100, 'x')}),
              string(35, 'x') + "|" + string(35, 'x') + "|" + string(30, 'x'));
    // characters, not bytes
    EXPECT_EQ(pf::elixir_title_lines({string(36, 'x') + "ą"}), string(35, 'x') + "|xą");
}

TEST(Elixir, SplitPaymentTitle) {
    auto t = domestic(100, "  " + string(200, 'F') + "  ");
    t.vat_grosze = 2300;
    t.supplier_nip = "5260250274";
    auto title = pf::mpp_transfer_title(t);
    ASSERT_TRUE(title);
    // The limit is 140 characters, and the invoice number alone is shortened to fit. The fixed
    // parts take 29 characters before it and 5 after, leaving room for 106 of the 200 F
    // characters, so the closing /TXT/ survives. Its outer spaces are trimmed first.
    EXPECT_EQ(title->size(), 140u);
    EXPECT_TRUE(title->starts_with("/VAT/2300/IDC/5260250274/INV/FFF"));
    EXPECT_TRUE(title->ends_with("F/TXT/"));

    t.title = "A";
    t.supplier_nip = nullopt;
    EXPECT_EQ(pf::mpp_transfer_title(t).error().text(), "MPP: brak NIP dostawcy dla przelewu 'A' — błąd wewnętrzny");
    // The NIP is still missing too, so this shows that the VAT amount is checked first.
    t.vat_grosze = nullopt;
    EXPECT_EQ(pf::mpp_transfer_title(t).error().text(), "MPP: brak kwoty VAT dla przelewu 'A' — błąd wewnętrzny");
    t.is_split_payment = true;
    // The valid transfer ahead of it does not help: one that cannot get its title fails the whole
    // file.
    EXPECT_EQ(pf::build_elixir_file({domestic(1), t}).error().text(),
              "MPP: brak kwoty VAT dla przelewu 'A' — błąd wewnętrzny");
}

TEST(Elixir, RecordErrors) {
    auto sepa_kind = sepa(1);
    auto bad_date = domestic(1);
    bad_date.execution_date = "2025/03/07";
    auto bad_payer = domestic(1);
    std::get<pf::DomesticAccounts>(bad_payer.accounts).payer_nrb = "123";
    auto bad_recipient = domestic(1);
    // The record builder wants the bare number and does not strip a country prefix;
    // bank_account_nrb has to do that earlier.
    std::get<pf::DomesticAccounts>(bad_recipient.accounts).recipient_nrb = "PL27114020040000300201355387";
    const std::pair<pf::PaymentTransfer, const char*> cases[] = {
        {sepa_kind, "Elixir-0: instrukcja z kontem SEPA — błąd wewnętrzny"},
        {bad_date, "Niepoprawna data dokumentu: 2025/03/07"},
        {bad_payer, "Niepoprawny NRB płatnika"},
        {bad_recipient, "Niepoprawny NRB odbiorcy"},
    };
    for (const auto& [transfer, text] : cases) {
        // The faulty transfer comes second, so the error must also discard a record that was
        // already good.
        auto file = pf::build_elixir_file({domestic(1), transfer});
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text(), text);
    }
    EXPECT_EQ(pf::elixir_file_name("20250430"), "przelewy_20250430.txt");
    EXPECT_EQ(pf::elixir_mpp_file_name("20250430"), "przelewy_mpp_20250430.txt");
}

class SepaFile : public ::testing::Test {
  protected:
    // The document as written, after checking it against the pain.001.001.03 schema.
    string build_valid(const std::vector<pf::PaymentTransfer>& transfers) {
        // On failure the test is marked and an empty string returned, because the result holds no
        // text to dereference. Callers carry on, and their searches then fail as well.
        auto xml = pf::build_sepa_file(transfers);
        EXPECT_TRUE(xml) << xml.error().text();
        if (!xml) return {};
        EXPECT_EQ(test_support::xsd_errors_of("sepa", *xml), "") << *xml;
        return *xml;
    }
    test_support::TempDir temp_;
};

TEST_F(SepaFile, LayoutAndTotals) {
    // The outer spaces of the title and the BIC must not reach the file, and the ampersand and
    // less-than sign must appear escaped in both places the title is used.
    auto second = sepa(50, "2025-04-30", "  A&B<C  ");
    std::get<pf::SepaAccounts>(second.accounts).creditor_bic = " COBADEFFXXX ";
    string xml = build_valid({sepa(10000), second});
    // The identifiers are built from date, count and total in cents: 10000 + 50 gives 2-10050,
    // shown as 100.50 in the control sums. The transfer without a BIC has no CdtrAgt element at
    // all, while the payer's bank, for which no BIC is given, is written as NOTPROVIDED.
    const string expected = R"(<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:pain.001.001.03">
  <CstmrCdtTrfInitn>
    <GrpHdr>
      <MsgId>TOLVKA-20250430-2-10050</MsgId>
      <CreDtTm>2025-04-30T00:00:00</CreDtTm>
      <NbOfTxs>2</NbOfTxs>
      <CtrlSum>100.50</CtrlSum>
      <InitgPty>
        <Nm>Firma Sp. z o.o.</Nm>
      </InitgPty>
    </GrpHdr>
    <PmtInf>
      <PmtInfId>TOLVKA-20250430-2-10050</PmtInfId>
      <PmtMtd>TRF</PmtMtd>
      <NbOfTxs>2</NbOfTxs>
      <CtrlSum>100.50</CtrlSum>
      <ReqdExctnDt>2025-04-30</ReqdExctnDt>
      <Dbtr>
        <Nm>Firma Sp. z o.o.</Nm>
      </Dbtr>
      <DbtrAcct>
        <Id>
          <IBAN>PL61109010140000071219812874</IBAN>
        </Id>
      </DbtrAcct>
      <DbtrAgt>
        <FinInstnId>
          <Othr>
            <Id>NOTPROVIDED</Id>
          </Othr>
        </FinInstnId>
      </DbtrAgt>
      <CdtTrfTxInf>
        <PmtId>
          <EndToEndId>1-INV-1</EndToEndId>
        </PmtId>
        <Amt>
          <InstdAmt Ccy="EUR">100.00</InstdAmt>
        </Amt>
        <Cdtr>
          <Nm>Lieferant GmbH</Nm>
        </Cdtr>
        <CdtrAcct>
          <Id>
            <IBAN>DE89370400440532013000</IBAN>
          </Id>
        </CdtrAcct>
        <RmtInf>
          <Ustrd>INV-1</Ustrd>
        </RmtInf>
      </CdtTrfTxInf>
      <CdtTrfTxInf>
        <PmtId>
          <EndToEndId>2-A&amp;B&lt;C</EndToEndId>
        </PmtId>
        <Amt>
          <InstdAmt Ccy="EUR">0.50</InstdAmt>
        </Amt>
        <CdtrAgt>
          <FinInstnId>
            <BIC>COBADEFFXXX</BIC>
          </FinInstnId>
        </CdtrAgt>
        <Cdtr>
          <Nm>Lieferant GmbH</Nm>
        </Cdtr>
        <CdtrAcct>
          <Id>
            <IBAN>DE89370400440532013000</IBAN>
          </Id>
        </CdtrAcct>
        <RmtInf>
          <Ustrd>A&amp;B&lt;C</Ustrd>
        </RmtInf>
      </CdtTrfTxInf>
    </PmtInf>
  </CstmrCdtTrfInitn>
</Document>)";
    EXPECT_EQ(xml, expected);
}

TEST_F(SepaFile, CutsAndEscapes) {
    auto t = sepa(7, "2025-04-30", string(30, 'x') + "&" + string(20, 'y'));
    // Names are cut to 70 characters without trimming: the two leading spaces count, leaving 68 of
    // the 88 letters.
    t.recipient_name = "  " + string(88, 'n');
    string xml = build_valid({t});
    // Amounts below ten cents need the padding zero: 7 is 0.07, not 0.7.
    EXPECT_NE(xml.find("<InstdAmt Ccy=\"EUR\">0.07</InstdAmt>"), string::npos);
    // 35 characters before escaping, 39 written
    EXPECT_NE(xml.find("<EndToEndId>1-" + string(30, 'x') + "&amp;yy</EndToEndId>"), string::npos);
    EXPECT_NE(xml.find("<Nm>  " + string(68, 'n') + "</Nm>"), string::npos);
}

TEST_F(SepaFile, OneBlockPerExecutionDate) {
    // The first and third transfers share a date but are not adjacent, so grouping cannot rely on
    // neighbouring entries.
    string xml = build_valid({sepa(100, "2025-05-02"), sepa(200, "2025-05-05"), sepa(300, "2025-05-02")});
    auto first = xml.find("<ReqdExctnDt>2025-05-02</ReqdExctnDt>");
    auto second = xml.find("<ReqdExctnDt>2025-05-05</ReqdExctnDt>");
    ASSERT_NE(first, string::npos);
    ASSERT_NE(second, string::npos);
    EXPECT_LT(first, second);
    // The message identifier covers the whole file, three transfers and 600 cents, while a payment
    // block has its own totals: 100 + 300 = 400 for 2 May and 200 for 5 May.
    EXPECT_NE(xml.find("<MsgId>TOLVKA-20250502-3-600</MsgId>"), string::npos);
    EXPECT_NE(xml.find("<PmtInfId>TOLVKA-20250502-2-400</PmtInfId>"), string::npos);
    EXPECT_NE(xml.find("<PmtInfId>TOLVKA-20250505-1-200</PmtInfId>"), string::npos);
    // transactions keep their list position in the identifier
    EXPECT_LT(xml.find("<EndToEndId>3-INV-1</EndToEndId>"), second);
    // The second transfer keeps number 2 although it is written last, after number 3.
    EXPECT_GT(xml.find("<EndToEndId>2-INV-1</EndToEndId>"), second);
}

TEST(SepaErrors, Texts) {
    EXPECT_EQ(pf::build_sepa_file({}).error().text(), "SEPA: brak instrukcji do zbudowania pliku");
    EXPECT_EQ(pf::build_sepa_file({domestic(1)}).error().text(),
              "SEPA: instrukcja z kontem krajowym (NRB) — błąd wewnętrzny");
    // The account kind is checked beyond the first transfer, so a domestic one later in the list
    // also stops the file.
    EXPECT_EQ(pf::build_sepa_file({sepa(1), domestic(1)}).error().text(),
              "SEPA: instrukcja z kontem krajowym (NRB) — błąd wewnętrzny");
    EXPECT_EQ(pf::sepa_file_name("20250430"), "przelewy_sepa_20250430.xml");
}

// The code page is built into the program: every Polish letter and the
// typographic signs map to their byte, the undefined bytes to their C1
// control, and anything outside the code page becomes a character reference.
TEST(ElixirEncoding, Windows1250BytesWithoutTheSystemConverter) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // Input is UTF-8 and a mapped character becomes one byte, whatever its length in UTF-8. The
    // check mark U+2713 is not in the code page and is written with its decimal code, 10003.
    // U+0081 and U+0098 keep their values because those bytes are undefined there, but 9f already
    // means ź, so U+009F has to be written as a reference.
    const Case cases[] = {
        {"ąćęłńóśźż", "\xb9\xe6\xea\xb3\xf1\xf3\x9c\x9f\xbf"},
        {"ĄĆĘŁŃÓŚŹŻ", "\xa5\xc6\xca\xa3\xd1\xd3\x8c\x8f\xaf"},
        {"€„”–—…", "\x80\x84\x94\x96\x97\x85"},
        {"\u00a0§©«»°", "\xa0\xa7\xa9\xab\xbb\xb0"},
        {"\xc2\x81\xc2\x98", "\x81\x98"},
        {"a✓b", "a&#10003;b"},
        {"ß€ü", "\xdf\x80\xfc"},
        {"ő", "\xf5"},
        {"\xc2\x9f", "&#159;"}, // a C1 control that has a byte of its own elsewhere
    };
    for (const auto& c : cases) EXPECT_EQ(app_lib::payment_file::encode_windows_1250(c.text), c.bytes) << c.text;
}
