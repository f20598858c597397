/*
 * Pins the contract of the NIP, NRB and IBAN functions with tables of inputs and expected results,
 * where nullopt means refused. The functions fall into two groups: normalizers take text as a
 * person types it and return the bare form, while validity checks take only the bare form and
 * compute its check digits. Callers holding typed text must therefore normalize first. The aliases
 * pf and nip name the same namespace.
 */
#include <gtest/gtest.h>

#include "identifiers/nip.hpp"
#include "identifiers/nrb.hpp"

namespace pf = app_lib::identifiers;
namespace nip = app_lib::identifiers;
using std::nullopt;
using std::optional;
using std::string;

// 5260250274 and 7740001454 have correct check digits.
TEST(Nip, Normalize) {
    struct Case {
        const char* in;
        optional<string> out;
    };
    // Separators are dropped only from a known set: blanks, no-break spaces, hyphens and a leading
    // "PL" in either case. What remains must be exactly ten digits, so a lone "P" or a stray
    // letter refuses the whole text.
    const Case cases[] = {
        {"5260250274", "5260250274"},
        {"pl 526-025-02-74", "5260250274"},
        {"PL\u00a0526 025 02 74", "5260250274"},
        {"PL52602502741", nullopt}, // 11 digits
        {"52602A0274", nullopt},
        {"526\u2013025\u20130274", nullopt}, // en dash is not dropped
        {"P", nullopt},
        {"", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nip::normalize_nip(c.in), c.out) << c.in;
}

// What a search for a NIP compares: the digits of a text that holds only digits, blanks, hyphens and "PL".
TEST(Nip, DigitsOfASearchText) {
    struct Case {
        const char* in;
        optional<string> out;
    };
    // Unlike normalize_nip, a partial number passes, so "pl 774 000" gives "774000". A text that
    // leaves no digits gives nullopt rather than an empty string.
    const Case cases[] = {
        {"774-000-14-54", "7740001454"}, {"pl 774 000", "774000"}, {"7", "7"},    {"PL", nullopt},
        {"774-000-14-5x", nullopt},      {"FV/1", nullopt},        {"", nullopt}, {"-", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nip::nip_digits(c.in), c.out) << c.in;
}

// The first nine digits are weighted 6, 5, 7, 2, 3, 4, 5, 6, 7, and the sum modulo 11 must equal
// the tenth. For 5260250274 the sum is 169 = 15 * 11 + 4, so a last digit of 5 fails.
TEST(Nip, CheckDigit) {
    EXPECT_TRUE(nip::is_valid_nip("5260250274"));
    EXPECT_TRUE(nip::is_valid_nip("7740001454"));
    EXPECT_FALSE(nip::is_valid_nip("5260250275"));
    EXPECT_TRUE(nip::is_valid_nip("0100000005")); // weighted sum 5
    // Weighted sum 21 leaves remainder 10: no check digit makes it valid.
    for (char last = '0'; last <= '9'; ++last) EXPECT_FALSE(nip::is_valid_nip(string("003000000") + last));
    EXPECT_FALSE(nip::is_valid_nip(" 5260250274"));
    EXPECT_FALSE(nip::is_valid_nip("PL5260250274"));
    EXPECT_EQ(nip::normalize_valid_nip(string("PL 526-025-02-74")), "5260250274");
    EXPECT_EQ(nip::normalize_valid_nip(string("5260250275")), nullopt);
    EXPECT_EQ(nip::normalize_valid_nip(nullopt), nullopt);
}

// 61109010140000071219812874 is a valid NRB (PL61 1090 1014 0000 0712 1981 2874).
TEST(Nrb, NormalizeAndCheck) {
    const string valid = "61109010140000071219812874";
    struct Case {
        const char* in;
        optional<string> out;
    };
    // Hyphens are refused here, though normalize_nip drops them.
    const Case cases[] = {
        {"61 1090 1014 0000 0712 1981 2874", valid},
        {"PL61\u00a01090\u00a01014\u00a00000\u00a00712\u00a01981\u00a02874", valid},
        {"pl61109010140000071219812874", valid},
        {"61-1090-1014-0000-0712-1981-2874", nullopt},
        {"PL6110901014000007121981287", nullopt},   // 25 digits
        {"PL611090101400000712198128745", nullopt}, // 27 digits
    };
    for (const auto& c : cases) EXPECT_EQ(pf::normalize_nrb(c.in), c.out) << c.in;

    EXPECT_TRUE(pf::is_valid_nrb(valid));
    string changed = valid;
    // Index 10 is the first digit after the bank code (indexes 2 to 9), so the check digits fail
    // while the bank code stays readable: nrb_bank_code does not depend on a valid number.
    changed[10] = '9';
    EXPECT_FALSE(pf::is_valid_nrb(changed));
    EXPECT_EQ(pf::nrb_bank_code(changed), "10901014");
    EXPECT_EQ(pf::nrb_bank_code("123"), nullopt);
}

TEST(Iban, CheckAndConvert) {
    EXPECT_TRUE(pf::is_valid_iban("PL61109010140000071219812874"));
    EXPECT_TRUE(pf::is_valid_iban("DE89370400440532013000"));
    EXPECT_FALSE(pf::is_valid_iban("de89370400440532013000")); // upper-casing belongs to to_iban
    EXPECT_FALSE(pf::is_valid_iban("DE89370400440532013001"));
    EXPECT_FALSE(pf::is_valid_iban("DE8"));

    // Twenty-six digits without a country code are taken as Polish and gain "PL".
    EXPECT_EQ(pf::to_iban("61 1090 1014 0000 0712 1981 2874"), "PL61109010140000071219812874");
    EXPECT_EQ(pf::to_iban("de89 3704 0044 0532 0130 00"), "DE89370400440532013000");
    EXPECT_EQ(pf::to_iban("61109010140000071219812875"), nullopt);
    EXPECT_EQ(pf::to_iban("DE89370400440532013000123456789012X"), nullopt); // 35 characters
}

// The first candidate that is a valid NRB wins, returned without "PL". A valid foreign IBAN does
// not count.
TEST(Nrb, PickValid) {
    EXPECT_EQ(pf::pick_valid_nrb(string("61109010140000071219812875"), string("PL61109010140000071219812874")),
              "61109010140000071219812874");
    EXPECT_EQ(pf::pick_valid_nrb(string("   "), string("61109010140000071219812874")), "61109010140000071219812874");
    EXPECT_EQ(pf::pick_valid_nrb(nullopt, string("DE89370400440532013000")), nullopt);
}
