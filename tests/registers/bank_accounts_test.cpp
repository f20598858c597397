// The bank-account register: the entry check's rule order, and the commands
// that keep at most one default per company and currency.
#include <gtest/gtest.h>

#include "register_db.hpp"
#include "registers/bank_accounts.hpp"

using namespace app_lib;
using namespace app_lib::registers::bank_accounts;
using nlohmann::json;

namespace {

// Valid check digits.
constexpr const char* nrb = "61109010140000071219812874";
// 22 characters long. The table below makes its broken variants from this value: spaces added, the
// tail cut off, or the last digit changed from 0 to 1.
constexpr const char* iban = "DE89370400440532013000";

// One table drives the whole check. A row that breaks two rules pins their order: a bank entry
// with both a blank name and an identifier must report the identifier. A blank counts as content
// where a field has to be empty (an IBAN of " " is refused for kind other) but as nothing where
// text is required. The kind is matched exactly, so "Bank" is refused.
TEST(PaymentEntryCheck, FirstBrokenRuleInOrder) {
    // Expected when the last digit of the number goes from 4 to 5 while the length stays at 26;
    // the same row passes with Checksums::Skipped.
    const std::string nrb_sum = "Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach";
    // Length decides between this message and the checksum one: 14 and 35 characters are a format
    // error, while 15 and 16 get as far as the checksum, although a German IBAN has 22. Lower-case
    // letters pass, spaces do not.
    const std::string iban_form = "Nieprawidłowy format IBAN";
    // PKOPPLPW (8) and PKOPPLPWa1X (11) pass. Nine characters, a digit among the first four or an
    // all lower-case code give this message.
    const std::string swift_form = "Nieprawidłowy format SWIFT/BIC (wymagane 8 lub 11 znaków, np. PKOPPLPW)";
    // Rows are filled by position, so the field order matters. checksums comes last with a
    // default, and a row names it just when it wants the checksums skipped.
    struct Case {
        std::string kind, name, number, iban, swift, identifier;
        std::string expected; // empty: passes
        Checksums checksums = Checksums::Checked;
    } cases[] = {
        {"Bank", "A", nrb, "", "", "", "Nieznany rodzaj pozycji 'Bank'. Dozwolone: bank, other"},
        {"", "A", nrb, "", "", "", "Nieznany rodzaj pozycji ''. Dozwolone: bank, other"},
        {"other", " ", "", "", "", "x", "Nazwa metody płatności jest wymagana"},
        {"other", "PayPal", "", "", "", "  ",
         "Identyfikator jest wymagany dla innej metody płatności (np. e-mail, tag, numer konta w systemie płatności)"},
        {"other", "PayPal", "", " ", "", "a@b.pl",
         "Inna metoda płatności nie przyjmuje numeru konta, IBAN ani SWIFT — dane wpisz w polu identyfikatora"},
        {"other", "PayPal", "", "", "", "a@b.pl", ""},
        // The identifier is judged before the blank name.
        {"bank", "", nrb, "", "", "x", "Identyfikator można podać tylko dla innej metody płatności"},
        {"bank", " ", nrb, "", "", "", "Nazwa konta jest wymagana"},
        {"bank", "A", "6110 9010 1400 0007 1219 8128 74", "", "", "", "Numer konta musi składać się z 26 cyfr"},
        {"bank", "A", std::string(nrb).substr(1), "", "", "", "Numer konta musi składać się z 26 cyfr"},
        {"bank", "A", std::string(nrb) + "0", "", "", "", "Numer konta musi składać się z 26 cyfr"},
        {"bank", "A", "61109010140000071219812875", "", "", "", nrb_sum},
        {"bank", "A", "61109010140000071219812875", "", "", "", "", Checksums::Skipped},
        {"bank", "A", "", "", "PKOPPLPW", "", "Wymagany jest numer konta lub IBAN"},
        {"bank", "A", "", "de89370400440532013000", "", "", ""},
        {"bank", "A", "", "DE89 3704 0044 0532 0130 00", "", "", iban_form},
        {"bank", "A", "", "DE89370400440532", "", "",
         "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach"},
        {"bank", "A", "", "DE8937040044053", "", "",
         "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach"},
        {"bank", "A", "", "DE893704004405", "", "", iban_form},              // 14
        {"bank", "A", "", "DE89" + std::string(31, '0'), "", "", iban_form}, // 35
        {"bank", "A", nrb, "DE89370400440532013001", "", "",
         "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach"},
        {"bank", "A", "", "DE89370400440532013001", "", "", "", Checksums::Skipped},
        {"bank", "A", nrb, "", "PKOPPLPW", "", ""},
        {"bank", "A", nrb, "", "PKOPPLPWa1X", "", ""},
        {"bank", "A", nrb, "", "pkopplpw", "", swift_form},
        {"bank", "A", nrb, "", "PKO1PLPW", "", swift_form},
        {"bank", "A", nrb, "", "PKOPPLPWX", "", swift_form},
    };
    // An accepted entry yields "", which is why an empty expected text means a pass. The streamed
    // inputs identify the failing row, since the rows carry no label.
    for (const auto& c : cases) {
        auto got = validate_payment_entry(c.kind, c.name, c.number, c.iban, c.swift, c.identifier, c.checksums);
        EXPECT_EQ(got ? "" : got.error().text(), c.expected)
            << c.kind << " " << c.number << " " << c.iban << " " << c.swift;
    }
}

// Runs the commands as JSON calls against the test database. Creation goes through helpers that
// act for company 1 by default; tests pass 2 to get an account that company 1 must not see or
// change.
class BankAccounts : public registers_test::RegisterDb {
  protected:
    // A bank entry needs an account number or an IBAN, so the helper supplies a valid number when
    // the payload has neither key. It looks for the key, not the value: an explicit empty string
    // is left as it is. Entries of kind other must not go through here, as they refuse an account
    // number.
    json create(json payload, std::optional<std::int64_t> company = 1) {
        if (!payload.contains("account_number") && !payload.contains("iban")) payload["account_number"] = nrb;
        return call("create_bank_account", {{"payload", payload}}, company);
    }
    std::int64_t create_id(json payload) { return create(std::move(payload)).at("id").get<std::int64_t>(); }
    // Reads the flag from the table instead of trusting a command's answer. Rows come in id order,
    // so expected vectors list accounts in order of creation. Deleted accounts are not filtered
    // out.
    std::vector<std::int64_t> defaults(std::string_view currency) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_all(
            "SELECT id FROM bank_accounts WHERE company_id = 1 AND currency_code = ? AND is_default = 1 ORDER BY id",
            [](const db::Row& row) { return row.get<std::int64_t>("id"); }, currency));
    }
};

TEST_F(BankAccounts, CreateFillsDefaultsAndFlagsOnlyWhenAsked) {
    auto plain = create({{"account_name", "Główne"}});
    EXPECT_EQ(plain.at("kind"), "bank");
    EXPECT_EQ(plain.at("currency_code"), "PLN");
    EXPECT_EQ(plain.at("is_default"), false); // even the first of its currency
    EXPECT_EQ(plain.at("swift"), "");
    EXPECT_EQ(plain.at("bank_name"), nullptr);

    // Called directly because create() would add an account number, which this kind refuses.
    auto other = call("create_bank_account",
                      {{"payload", {{"kind", "other"}, {"account_name", "PayPal"}, {"identifier", "a@b.pl"}}}});
    // Bank details left out are stored as empty strings, unlike a missing bank_name, which comes
    // back as null.
    EXPECT_EQ(other.at("account_number"), "");
    EXPECT_EQ(other.at("iban"), "");
    EXPECT_EQ(other.at("swift"), "");

    // Creating B with the flag takes it away from A, and C without the flag leaves B alone, so PLN
    // ends with B. The EUR account keeps its own flag because defaults are kept per currency.
    const auto first = create_id({{"account_name", "A"}, {"is_default", true}});
    const auto second = create_id({{"account_name", "B"}, {"is_default", true}});
    create_id({{"account_name", "C"}, {"is_default", false}});
    const auto euro = create_id({{"account_name", "E"}, {"currency_code", "EUR"}, {"is_default", true}});
    EXPECT_EQ(defaults("PLN"), (std::vector<std::int64_t>{second}));
    EXPECT_EQ(defaults("EUR"), (std::vector<std::int64_t>{euro}));
    EXPECT_NE(first, second);
}

// Z comes first because its currency, EUR, sorts before PLN. Without the delete, A would stand
// between Z and b.
TEST_F(BankAccounts, ListIsActiveOwnByCurrencyThenName) {
    EXPECT_EQ(call("list_bank_accounts"), json::array());
    create_id({{"account_name", "b"}});
    create_id({{"account_name", "Z"}, {"currency_code", "EUR"}});
    const auto gone = create_id({{"account_name", "A"}});
    create({{"account_name", "Obce"}}, 2);
    EXPECT_EQ(call("delete_bank_account", {{"id", gone}}), nullptr);
    std::vector<std::string> names;
    for (const auto& a : call("list_bank_accounts")) names.push_back(a.at("account_name"));
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "b"}));
}

// An update is a full replacement: optional fields missing from the payload fall back to their
// defaults instead of keeping the stored value. Here send_opis_rachunku goes from true to false
// and bank_name from PKO to null. The is_default in the payload is ignored, so the flag changes
// through the set and unset commands.
TEST_F(BankAccounts, UpdateReplacesDataButNeverTheFlag) {
    const auto id = create_id({{"account_name", "A"}, {"send_opis_rachunku", true}, {"bank_name", "PKO"}});
    auto updated =
        call("update_bank_account",
             {{"id", id}, {"payload", {{"account_name", "A2"}, {"account_number", nrb}, {"is_default", true}}}});
    EXPECT_EQ(updated.at("send_opis_rachunku"), false);
    EXPECT_EQ(updated.at("bank_name"), nullptr);
    EXPECT_EQ(updated.at("is_default"), false);

    // A default moved into a currency that has one keeps its flag: two defaults.
    const auto euro = create_id({{"account_name", "E"}, {"currency_code", "EUR"}, {"is_default", true}});
    // An update cannot raise the flag, so the command has to do it before the account changes
    // currency.
    call("set_default_bank_account", {{"id", id}});
    call("update_bank_account",
         {{"id", id}, {"payload", {{"account_name", "A2"}, {"account_number", nrb}, {"currency_code", "EUR"}}}});
    EXPECT_EQ(defaults("EUR"), (std::vector<std::int64_t>{id, euro}));
}

TEST_F(BankAccounts, UpdateChecksThePayloadFirstAndLeavesDeletedEntriesAlone) {
    // Id 99 does not exist, yet the answer is about the name: the payload is judged before the
    // account is looked up.
    EXPECT_EQ(refusal("update_bank_account", {{"id", 99}, {"payload", {{"account_name", " "}}}}),
              "Nazwa konta jest wymagana");
    // 257 characters is one over the limit. The payload also lacks an account number, so the
    // length check is shown to come before the entry check.
    EXPECT_EQ(refusal("update_bank_account",
                      {{"id", 99}, {"payload", {{"account_name", "A"}, {"bank_name", std::string(257, 'b')}}}}),
              "Nazwa banku: tekst może mieć najwyżej 256 znaków (ma 257).");
    const auto id = create_id({{"account_name", "A"}});
    const auto other_company = create({{"account_name", "Obce"}}, 2).at("id");
    call("delete_bank_account", {{"id", id}});
    // A deleted account, another company's live account and an unknown id all get the same answer,
    // so the caller cannot tell which case it hit.
    for (const json& target : {json(id), other_company, json(99)})
        EXPECT_EQ(refusal("update_bank_account",
                          {{"id", target}, {"payload", {{"account_name", "Nowa"}, {"account_number", nrb}}}}),
                  "Konto bankowe nie istnieje lub nie należy do aktywnej firmy");
    // Counts over all companies, to prove that no refused update wrote its new name anywhere.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts WHERE account_name = 'Nowa'"), 0);
}

TEST_F(BankAccounts, DefaultsAreSetUnsetAndLeftBehindByDelete) {
    const auto a = create_id({{"account_name", "A"}, {"is_default", true}});
    const auto b = create_id({{"account_name", "B"}});
    // Setting B clears A in the same call; no separate unset is needed.
    EXPECT_EQ(call("set_default_bank_account", {{"id", b}}).at("is_default"), true);
    EXPECT_EQ(defaults("PLN"), (std::vector<std::int64_t>{b}));
    EXPECT_EQ(call("set_default_bank_account", {{"id", b}}).at("is_default"), true); // again

    // Unset is stricter than set: repeating a set succeeds, but unsetting an account of one's own
    // that lacks the flag is refused.
    EXPECT_EQ(refusal("unset_default_bank_account", {{"id", a}}),
              "Konto nie jest aktualnie ustawione jako domyślne lub nie istnieje");
    EXPECT_EQ(call("unset_default_bank_account", {{"id", b}}).at("is_default"), false);
    EXPECT_EQ(defaults("PLN"), std::vector<std::int64_t>{});

    // The flag goes back to A so that the delete below removes a current default.
    call("set_default_bank_account", {{"id", a}});
    EXPECT_EQ(call("delete_bank_account", {{"id", a}}), nullptr);
    EXPECT_EQ(call("delete_bank_account", {{"id", a}}), nullptr); // a second time too
    // No other account inherits the flag: B is still active, yet the company is left without a
    // default.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM bank_accounts WHERE is_default = 1 AND is_active = 1"), 0);

    const auto foreign = create({{"account_name", "Obce"}}, 2).at("id");
    // Neither a deleted account nor another company's can become the default.
    for (const json& target : {json(a), foreign})
        EXPECT_EQ(refusal("set_default_bank_account", {{"id", target}}),
                  "Konto bankowe nie istnieje lub nie należy do aktywnej firmy");
    // Repeating a delete on one's own account succeeds, but ownership is still checked, so another
    // company's account is refused.
    EXPECT_EQ(refusal("delete_bank_account", {{"id", foreign}}),
              "Konto bankowe nie istnieje lub nie należy do aktywnej firmy");
    // With no company given, even listing is refused; it does not return an empty array.
    EXPECT_EQ(refusal("list_bank_accounts", json::object(), std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

} // namespace
