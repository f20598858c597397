/*
 * Tests payment QR codes at two levels: the functions that build the title and payload text from
 * plain values, and the `get_payment_qr` call made on invoices stored in a test database. The
 * database tests keep one order: `add` stores an invoice and gives its id, `account` attaches a
 * bank account to that id, and `qr_of` makes the call and returns its JSON. Table rows name just
 * the fields that matter, so they rest on the defaults of the fixture's `Invoice` and `Account`.
 * One test also reads the finished image back with the `zbarimg` program, which the machine must
 * have.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "payment_db.hpp"
#include "payment_file/zbp_qr.hpp"

namespace payments_test {
namespace {

namespace qr = app_lib::payment_file::zbp_qr;
using nlohmann::ordered_json;
using std::nullopt;
using std::string;

// What a phone's scanner reads back from the image.
string scan_png(const std::filesystem::path& folder, const string& png) {
    const auto path = folder / "qr.png";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before `zbarimg` opens it.
    std::ofstream(path, std::ios::binary) << png;
    // `--raw` leaves out the symbol type that `zbarimg` puts before the data. Standard error is
    // dropped, so an unreadable image shows up as an empty result.
    string command = "zbarimg --raw -q " + path.string() + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // The text cannot equal a payload, so the caller's comparison fails and prints the reason.
    if (!pipe) return "<zbarimg not started>";
    string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    // `zbarimg` ends the decoded data with a newline that is not part of the code. Just one is
    // removed, so other differences stay visible.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Invalid Base64 becomes an empty string, which then fails as an unreadable image and not as
// access to a missing value.
string decode_base64(const string& text) {
    auto bytes = app_lib::crypto::base64_decode(text);
    return bytes ? *bytes : string();
}

TEST(ZbpTitle, Table) {
    struct Case {
        const char* number;
        const char* title;
    };
    // The limit is 32 characters and "Faktura " takes 8, so a number of 24 still fits behind it (8
    // + 24 = 32) and one of 25 stands alone. Polish letters turn into plain ones, while bars and
    // symbols such as € vanish. If nothing remains, the title is "Faktura" without a trailing
    // space.
    const Case cases[] = {
        {"FV 1/2025", "Faktura FV 1/2025"},
        {"123456789012345678901234", "Faktura 123456789012345678901234"},             // 24 characters: fits
        {"1234567890123456789012345", "1234567890123456789012345"},                   // 25: "Faktura" dropped
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}, // cut to 32
        {"  Żółć|1  ", "Faktura Zolc1"},
        {"ąę€", "Faktura ae"},
        {"€✓", "Faktura"},
        {"", "Faktura"},
    };
    for (const auto& c : cases) EXPECT_EQ(qr::zbp_qr_title(c.number), c.title) << c.number;
}

TEST(ZbpPayload, FieldsAndLimits) {
    struct Case {
        const char* name;
        // Without a NIP the first field is empty, but its bar stays, so the later fields keep
        // their places.
        std::optional<string> nip;
        std::int64_t grosze;
        string recipient;
        string title;
        const char* payload;
        bool manual;
    };
    // The text has nine fields split by eight bars, the last three empty here. The amount is in
    // grosze, padded to six digits: 12345 gives 012345. 1000000 needs seven, so the field becomes
    // 000000 and `manual_amount` is set. In the last row the cut to 32 characters ends on the
    // space, and trimming after the cut leaves 31.
    const Case cases[] = {
        {"plain", "PL 526-025-02-74", 12345, "Dostawca", "Faktura FV 1",
         "5260250274|PL|27114020040000300201355387|012345|Dostawca|Faktura FV 1|||", false},
        {"no NIP", nullopt, 1, "", "T", "|PL|27114020040000300201355387|000001||T|||", false},
        {"largest typed amount", nullopt, 999999, "X", "T", "|PL|27114020040000300201355387|999999|X|T|||", false},
        {"amount for the payer to type", nullopt, 1000000, "X", "T", "|PL|27114020040000300201355387|000000|X|T|||",
         true},
        {"Polish name cut to 20", nullopt, 100, "Łódź Sp. z o.o. Oddział Północ", "T",
         "|PL|27114020040000300201355387|000100|Lodz Sp. z o.o. Oddz|T|||", false},
        {"bars removed", nullopt, 100, "A|B", "T|1", "|PL|27114020040000300201355387|000100|AB|T1|||", false},
        {"title cut to 32 then trimmed", nullopt, 100, "X", "1234567890123456789012345678901 3",
         "|PL|27114020040000300201355387|000100|X|1234567890123456789012345678901|||", false},
    };
    for (const auto& c : cases) {
        auto payload = qr::zbp_qr_payload(c.nip, supplier_nrb, c.grosze, c.recipient, c.title);
        // Stops the test here on a refusal, since the next lines read the value.
        ASSERT_TRUE(payload) << c.name;
        EXPECT_EQ(payload->text, c.payload) << c.name;
        EXPECT_EQ(payload->manual_amount, c.manual) << c.name;
    }
}

TEST(ZbpPayload, RefusalsInOrder) {
    using E = qr::ZbpPayloadError;
    struct Case {
        string nrb;
        std::int64_t grosze;
        string title;
        E error;
    };
    // The checks run in the order number, amount, title. The first row breaks all three and the
    // third row breaks two, so each shows which error wins. A "PL" prefix is refused even before
    // correct digits, so callers must pass the bare 26 digits. The last title is not empty as
    // given but has nothing left after cleaning.
    const Case cases[] = {
        {"27114020040000300201355388", 0, "", E::InvalidNrb}, // bad checksum wins over the rest
        {"PL27114020040000300201355387", 100, "T", E::InvalidNrb},
        {supplier_nrb, 0, "", E::NonPositiveAmount},
        {supplier_nrb, -5, "T", E::NonPositiveAmount},
        {supplier_nrb, 1, " |€ ", E::EmptyTitle},
    };
    for (const auto& c : cases) {
        auto payload = qr::zbp_qr_payload(nullopt, c.nrb, c.grosze, "X", c.title);
        ASSERT_FALSE(payload) << c.nrb;
        EXPECT_EQ(payload.error(), c.error) << c.nrb;
    }
    EXPECT_EQ(qr::zbp_payload_error_name(E::EmptyTitle), "EmptyTitle");
}

class PaymentQr : public PaymentDb {
  protected:
    // Company 1 is the active one by default; `nullopt` makes the call with none. A refusal comes
    // back as JSON too, with `code` and `message` in place of the payment fields.
    ordered_json qr_of(std::int64_t id, std::optional<std::int64_t> company = 1) {
        return call("get_payment_qr", {{"invoiceId", id}}, company);
    }
};

TEST_F(PaymentQr, ReplyCarriesAScannablePayload) {
    const auto id = add({.number = "FV 7/2025", .gross = 1234.5, .contractor_name = "Łódź Trading | Sp. z o.o."});
    account(id);
    auto reply = qr_of(id);
    // Removing the bar from the name leaves two spaces. The cut to 20 characters then ends on the
    // space after "z", which is trimmed, so 19 remain.
    const string payload = "5260250274|PL|27114020040000300201355387|123450|Lodz Trading  Sp. z|Faktura FV 7/2025|||";
    EXPECT_EQ(reply["qr"]["payload"], payload);
    EXPECT_EQ(reply["qr"]["manual_amount"], false);
    EXPECT_EQ(reply["nrb"], supplier_nrb);
    EXPECT_EQ(reply["amount_grosze"], 123450);
    // The reply keeps the stored name as it is; plain letters, the removed bar and the cut apply
    // to the payload alone.
    EXPECT_EQ(reply["recipient"], "Łódź Trading | Sp. z o.o.");
    EXPECT_EQ(reply["title"], "Faktura FV 7/2025");
    // `ordered_json` keeps insertion order, so this fixes the order of the keys as well as the
    // set.
    std::vector<string> keys;
    for (auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<string>{"qr", "nrb", "amount_grosze", "recipient", "title"}));
    EXPECT_EQ(scan_png(temp_.path(), decode_base64(reply["qr"]["png_base64"])), payload);
}

TEST_F(PaymentQr, AmountToPay) {
    struct Case {
        const char* name;
        double gross;
        std::optional<double> due;
        std::int64_t grosze;
        const char* field;
        bool manual;
    };
    // An amount due takes the place of gross even when it is larger, as 9999.99 against 500.
    // Rounding to whole grosze comes before the choice of field: 0.005 is half a grosz and becomes
    // 1, and 10000.00 becomes 1000000, one more than six digits hold.
    const Case cases[] = {
        {"amount due wins over gross", 500, 9999.99, 999999, "999999", false},
        {"10,000.00 is typed by the payer", 50, 10000.00, 1000000, "000000", true},
        {"half a grosz rounds up", 100, 0.005, 1, "000001", false},
        {"gross without amount due", 0.005, nullopt, 1, "000001", false},
    };
    for (const auto& c : cases) {
        const auto id = add({.gross = c.gross, .amount_due = c.due});
        account(id);
        auto reply = qr_of(id);
        EXPECT_EQ(reply["amount_grosze"], c.grosze) << c.name;
        // The amount starts at 41: NIP 10, bar 1, "PL" 2, bar 1, account number 26, bar 1. This
        // holds only while the invoice has a valid NIP.
        EXPECT_EQ(reply["qr"]["payload"].get<string>().substr(41, 6), c.field) << c.name;
        EXPECT_EQ(reply["qr"]["manual_amount"], c.manual) << c.name;
    }
}

TEST_F(PaymentQr, Refusals) {
    // Gives the last row an owner other than the active company 1.
    sql("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Inna', '5260000002')");
    struct Case {
        const char* name;
        Invoice invoice;
        Account account;
        const char* code;
        string message;
    };
    // An amount due of 0.004 rounds to 0 grosze and is refused like zero or a negative one, while
    // a zero gross has its own message. Currency is compared with case, so "pln" is refused.
    const Case cases[] = {
        {"issued", {.direction = "issued"}, {}, "NOT_ELIGIBLE", "nie jest fakturą otrzymaną"},
        {"lower-case currency", {.currency = "pln"}, {}, "NOT_ELIGIBLE", "waluta inna niż PLN"},
        {"euro", {.currency = "EUR"}, {}, "NOT_ELIGIBLE", "waluta inna niż PLN"},
        {"paid", {.paid = true}, {}, "NOT_ELIGIBLE", "faktura już opłacona"},
        {"paid by its document", {.paid_by_document = true}, {}, "NOT_ELIGIBLE", "faktura już opłacona"},
        {"amount due zero", {.amount_due = 0.0}, {}, "NOT_ELIGIBLE", "brak kwoty do zapłaty"},
        {"amount due below a grosz", {.amount_due = 0.004}, {}, "NOT_ELIGIBLE", "brak kwoty do zapłaty"},
        {"overpaid", {.amount_due = -10.0}, {}, "NOT_ELIGIBLE", "brak kwoty do zapłaty"},
        {"gross zero", {.gross = 0, .vat = 0}, {}, "NOT_ELIGIBLE", "kwota nie jest dodatnia"},
        {"only a EUR account",
         {},
         {.currency = "EUR"},
         "NO_BANK_ACCOUNT",
         "Faktura nie zawiera numeru rachunku bankowego."},
        {"invalid number",
         {},
         {.number = "27114020040000300201355388"},
         "NO_BANK_ACCOUNT",
         "Faktura nie zawiera numeru rachunku bankowego."},
        {"other company", {.company_id = 2}, {}, "UNKNOWN", "Faktura {} nie należy do aktywnej firmy"},
    };
    for (const auto& c : cases) {
        const auto id = add(c.invoice);
        account(id, c.account);
        auto message = c.message;
        // The id is known only after `add`, so the row holds {} in its place; messages without it
        // stay as they are.
        if (auto at = message.find("{}"); at != string::npos) message.replace(at, 2, std::to_string(id));
        // Comparing the dumped text also checks key order and that no further key is present.
        EXPECT_EQ(qr_of(id).dump(), ordered_json({{"code", c.code}, {"message", message}}).dump()) << c.name;
    }
    EXPECT_EQ(qr_of(9999).dump(), R"({"code":"UNKNOWN","message":"Faktura 9999 nie istnieje"})");
    EXPECT_EQ(qr_of(1, std::nullopt).dump(),
              R"({"code":"NO_ACTIVE_COMPANY","message":"Brak aktywnej firmy. Utwórz firmę w ustawieniach."})");
}

TEST_F(PaymentQr, AccountChoice) {
    struct Case {
        const char* name;
        std::vector<Account> accounts;
    };
    // In the first two rows the usable account comes after one that must be passed over, so taking
    // the first would fail. " PLN " counts as PLN despite its spaces. In the last row the number
    // has a wrong checksum, and the IBAN is reduced to its 26 digits by dropping "PL" and the
    // spaces.
    const Case cases[] = {
        {"EUR account with a valid NRB skipped", {{.number = payer_nrb, .currency = "EUR"}, {.currency = " PLN "}}},
        {"account without currency", {{.number = "123", .currency = "PLN"}, {}}},
        {"IBAN used when the number fails",
         {{.number = "27114020040000300201355388", .iban = "PL 27 1140 2004 0000 3002 0135 5387"}}},
    };
    for (const auto& c : cases) {
        const auto id = add({});
        for (const auto& a : c.accounts) account(id, a);
        EXPECT_EQ(qr_of(id)["nrb"], supplier_nrb) << c.name;
    }
}

TEST_F(PaymentQr, PayeeWithoutValidNipStillGetsACode) {
    struct Case {
        const char* name;
        Invoice invoice;
        const char* first_field;
    };
    // For 526025027 the weighted sum is 169, and 169 mod 11 is 4, so a final 4 is valid and a
    // final 5 is not. An unusable tax number only empties the first field; the code is still made.
    const Case cases[] = {
        {"wrong check digit", {.contractor_nip = "5260250275"}, ""},
        {"EU VAT number", {.contractor_nip = "DE123456789", .tax_id_type = "VAT_EU"}, ""},
        {"no counterparty", {.contractor_name = nullopt, .contractor_nip = nullopt}, ""},
        {"NIP with prefix", {.contractor_nip = "PL 526-025-02-74"}, "5260250274"},
    };
    for (const auto& c : cases) {
        const auto id = add(c.invoice);
        account(id);
        const auto payload = qr_of(id)["qr"]["payload"].get<string>();
        EXPECT_EQ(payload.substr(0, payload.find('|')), c.first_field) << c.name;
    }
    const auto id = add({.contractor_name = nullopt, .contractor_nip = nullopt});
    account(id);
    // A missing name is an empty string in the reply, not null.
    EXPECT_EQ(qr_of(id)["recipient"], "");
}

} // namespace
} // namespace payments_test
