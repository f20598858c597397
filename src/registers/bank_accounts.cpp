/*
 * Checks bank accounts and other payment methods and carries out the register's commands on them.
 * A create or update payload passes the text rules, has its absent values filled in, passes the
 * rules of its kind and is then written by the store functions. Most commands come in pairs: the
 * pool form takes a connection or opens a transaction and hands over to the connection form, which
 * does the work. Commands that answer with an entry read it again after the write, so the caller
 * gets the row as the database holds it.
 */
#include "registers/bank_accounts.hpp"

#include <array>

#include <fmt/format.h>

#include "db/transactions.hpp"
#include "db/validation.hpp"
#include "identifiers/nrb.hpp"
#include "registers/store.hpp"
#include "util/text.hpp"

namespace app_lib::registers::bank_accounts {

namespace {

using db::Row;
using db::models::BankAccount;
using db::models::CreateBankAccountPayload;
using OptText = std::optional<std::string>;

// Used only for the text of a refusal. validate_payment_entry compares against its own literals,
// so a new kind has to be added in both places.
constexpr std::array kinds = {std::string_view("bank"), std::string_view("other")};
// One text for a missing entry and for one of another company, so the answer does not tell them
// apart.
constexpr const char* not_found = "Konto bankowe nie istnieje lub nie należy do aktywnej firmy";

// Plain ASCII ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8 letter fall
// outside all of them.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z'); }

// Form first, checksum second: two letters, two digits, then letters or digits, 15 to 34
// characters in all. "PL" followed by 26 digits makes 28 characters and has the right form; the
// same text with spaces between the groups does not.
std::optional<std::string> validate_iban(std::string_view iban, Checksums checksums) {
    const std::string upper = util::to_upper_ascii(iban);
    // The length test stands first and short-circuits, so positions 0 to 3 are read only when at
    // least 15 characters exist.
    bool formed = upper.size() >= 15 && upper.size() <= 34 && is_upper(upper[0]) && is_upper(upper[1]) &&
                  is_digit(upper[2]) && is_digit(upper[3]);
    for (std::size_t i = 4; formed && i < upper.size(); ++i) formed = is_alnum(upper[i]);
    if (!formed) return "Nieprawidłowy format IBAN";
    // The checksum is computed only for a well-formed text. Skipped turns off this step alone; the
    // form rules above still hold.
    if (checksums == Checksums::Checked && !identifiers::is_valid_iban(upper))
        return "Nieprawidłowa suma kontrolna IBAN — sprawdź, czy nie ma pomyłki w cyfrach";
    return std::nullopt;
}

// The code is optional, so an empty one passes. The first six characters must be capitals and
// nothing is upper-cased beforehand: "PKOPPLPW" passes and "pkopplpw" is refused at its first
// letter. From the seventh character on, digits and small letters are accepted too.
std::optional<std::string> validate_swift(std::string_view swift) {
    if (swift.empty()) return std::nullopt;
    bool formed = swift.size() == 8 || swift.size() == 11;
    for (std::size_t i = 0; formed && i < swift.size(); ++i) formed = i < 6 ? is_upper(swift[i]) : is_alnum(swift[i]);
    if (!formed) return "Nieprawidłowy format SWIFT/BIC (wymagane 8 lub 11 znaków, np. PKOPPLPW)";
    return std::nullopt;
}

// A bank entry needs an account number or an IBAN. With both given, both must pass, and the first
// failing rule in the order name, number, IBAN, SWIFT decides which field the refusal names.
std::optional<EntryRefusal> validate_bank_account(std::string_view account_name, std::string_view account_number,
                                                  std::string_view iban, std::string_view swift, Checksums checksums) {
    if (util::is_blank(account_name)) return EntryRefusal{"account_name", "Nazwa konta jest wymagana"};
    if (!account_number.empty()) {
        if (account_number.size() != 26 || !util::is_ascii_digits(account_number))
            return EntryRefusal{"account_number", "Numer konta musi składać się z 26 cyfr"};
        if (checksums == Checksums::Checked && !identifiers::is_valid_nrb(account_number))
            return EntryRefusal{"account_number",
                                "Nieprawidłowa suma kontrolna numeru konta — sprawdź, czy nie ma pomyłki w cyfrach"};
    } else if (iban.empty()) {
        return EntryRefusal{"account_number", "Wymagany jest numer konta lub IBAN"};
    }
    // Reached also after a valid account number, so a malformed IBAN refuses the entry even when
    // the number alone would have been enough.
    if (!iban.empty())
        if (auto refused = validate_iban(iban, checksums)) return EntryRefusal{"iban", std::move(*refused)};
    if (auto refused = validate_swift(swift)) return EntryRefusal{"swift", std::move(*refused)};
    return std::nullopt;
}

// The payload's values as stored: the absent ones filled in.
struct EntryValues {
    std::string kind;
    // In this and the next two fields an empty text means that the value was not given.
    std::string account_number;
    std::string iban;
    std::string swift;
    // Also decides which entries lose the default flag when this one is created as the default.
    std::string currency_code;
};

// A payload with only a name and an account number is therefore checked and written as a "bank"
// entry in PLN.
EntryValues entry_values(const CreateBankAccountPayload& p) {
    return {p.kind.value_or("bank"), p.account_number.value_or(""), p.iban.value_or(""), p.swift.value_or(""),
            p.currency_code.value_or("PLN")};
}

// The text rules see the raw payload, before any default is filled in; the rules of the kind see
// the completed values. Checksums are tested here in every case. The identifier is not part of the
// returned values because account_write takes it from the payload, where an absent one stays
// absent.
Result<EntryValues> checked_entry(const CreateBankAccountPayload& p) {
    TRY(check_bank_account_texts(p));
    auto values = entry_values(p);
    if (auto refused = validate_payment_entry(values.kind, p.account_name, values.account_number, values.iban,
                                              values.swift, p.identifier.value_or(""), Checksums::Checked))
        return fail_field(std::move(refused->field), std::move(refused->text));
    return values;
}

// The initialisers are positional and must follow the member order of BankAccountWrite; several
// neighbours are texts, so a swapped pair could still compile. An absent send_opis_rachunku is
// written as false, on an update as well as on a create.
BankAccountWrite account_write(const EntryValues& v, const CreateBankAccountPayload& p) {
    return BankAccountWrite{
        v.kind,      p.account_name, v.account_number, v.iban,          v.swift,
        p.bank_name, p.identifier,   p.description,    v.currency_code, p.send_opis_rachunku.value_or(false)};
}

} // namespace

// Goes through checked_entry, so the NRB and IBAN checksums are tested here too.
std::optional<std::string> check_bank_account_fields(const CreateBankAccountPayload& payload) {
    auto checked = checked_entry(payload);
    if (checked) return std::nullopt;
    return checked.error().message;
}

// The first column that cannot be read ends the whole row with its error; no partly filled account
// is returned.
Result<BankAccount> read_bank_account_row(const Row& row) {
    BankAccount a;
    a.id = TRY(row.get<std::int64_t>("id"));
    a.kind = TRY(row.get<std::string>("kind"));
    a.account_name = TRY(row.get<std::string>("account_name"));
    a.account_number = TRY(row.get<std::string>("account_number"));
    a.iban = TRY(row.get<std::string>("iban"));
    a.swift = TRY(row.get<OptText>("swift"));
    a.bank_name = TRY(row.get<OptText>("bank_name"));
    a.identifier = TRY(row.get<OptText>("identifier"));
    a.description = TRY(row.get<OptText>("description"));
    a.currency_code = TRY(row.get<std::string>("currency_code"));
    a.is_default = TRY(row.get<bool>("is_default"));
    a.is_active = TRY(row.get<bool>("is_active"));
    a.send_opis_rachunku = TRY(row.get<bool>("send_opis_rachunku"));
    a.company_id = TRY(row.get<std::int64_t>("company_id"));
    a.created_at = TRY(row.get<std::string>("created_at"));
    a.updated_at = TRY(row.get<std::string>("updated_at"));
    return a;
}

// The two kinds exclude each other's fields: "other" needs an identifier and refuses number, IBAN
// and SWIFT, while "bank" refuses an identifier. The comparison is exact, so "Bank" counts as an
// unknown kind.
std::optional<EntryRefusal> validate_payment_entry(std::string_view kind, std::string_view account_name,
                                                   std::string_view account_number, std::string_view iban,
                                                   std::string_view swift, std::string_view identifier,
                                                   Checksums checksums) {
    if (kind == "other") {
        if (util::is_blank(account_name)) return EntryRefusal{"account_name", "Nazwa metody płatności jest wymagana"};
        if (util::is_blank(identifier))
            return EntryRefusal{"identifier", "Identyfikator jest wymagany dla innej metody płatności (np. e-mail, "
                                              "tag, numer konta w systemie płatności)"};
        if (!account_number.empty() || !iban.empty() || !swift.empty())
            return EntryRefusal{"identifier", "Inna metoda płatności nie przyjmuje numeru konta, IBAN ani SWIFT — "
                                              "dane wpisz w polu identyfikatora"};
        return std::nullopt;
    }
    if (kind == "bank") {
        // Tested with empty() and not is_blank, so an identifier made of spaces is refused as
        // well.
        if (!identifier.empty())
            return EntryRefusal{"identifier", "Identyfikator można podać tylko dla innej metody płatności"};
        return validate_bank_account(account_name, account_number, iban, swift, checksums);
    }
    return EntryRefusal{"kind",
                        fmt::format("Nieznany rodzaj pozycji '{}'. Dozwolone: {}", kind, fmt::join(kinds, ", "))};
}

Result<BankAccount> fetch_active_bank_account(const db::Pool& pool, std::int64_t id, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    return fetch_active_bank_account(*connection, id, company_id);
}

Result<BankAccount> fetch_active_bank_account(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    return select_active_bank_account(connection, id, company_id);
}

Result<std::vector<BankAccount>> list_bank_accounts_for_company(const db::Pool& pool, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    return select_active_bank_accounts(*connection, company_id);
}

Result<BankAccount> create_bank_account_for_company(const db::Pool& pool, std::int64_t company_id,
                                                    const CreateBankAccountPayload& p) {
    TRY(checked_entry(p)); // refused before the write lock is taken
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return create_bank_account_for_company(connection, company_id, p); });
}

Result<BankAccount> create_bank_account_for_company(db::Connection& connection, std::int64_t company_id,
                                                    const CreateBankAccountPayload& p) {
    // Checked again although the pool form has done so, because callers with their own connection
    // arrive here directly and the write needs the completed values.
    const auto v = TRY(checked_entry(p));
    const bool is_default = p.is_default.value_or(false);
    // The old default is cleared before the new row goes in with its flag raised. Only the entry's
    // own currency is concerned: a new EUR default leaves the PLN one alone.
    if (is_default) TRY(clear_default_bank_accounts(connection, v.currency_code, company_id));
    const auto created = TRY(insert_bank_account(connection, company_id, account_write(v, p), is_default));
    return fetch_active_bank_account(connection, created, company_id);
}

Result<BankAccount> update_bank_account_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                                                    const CreateBankAccountPayload& p) {
    TRY(checked_entry(p));
    return db::with_transaction(pool, [&](db::Connection& connection) {
        return update_bank_account_for_company(connection, company_id, id, p);
    });
}

Result<BankAccount> update_bank_account_for_company(db::Connection& connection, std::int64_t company_id,
                                                    std::int64_t id, const CreateBankAccountPayload& p) {
    const auto v = TRY(checked_entry(p));
    // The payload's is_default plays no part in an update; the flag is moved by the set and unset
    // commands.
    const auto changed = TRY(update_bank_account(connection, company_id, id, account_write(v, p)));
    // No read comes before the update, so a count of zero is the sign that the company has no such
    // entry.
    if (changed == 0) return fail(ErrorKind::NotFound, not_found);
    return fetch_active_bank_account(connection, id, company_id);
}

Result<void> delete_bank_account_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    // A plain connection is enough, as the command makes a single store call.
    auto connection = TRY(pool->acquire());
    return delete_bank_account_for_company(*connection, company_id, id);
}

Result<void> delete_bank_account_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t id) {
    const auto changed = TRY(deactivate_bank_account(connection, company_id, id));
    if (changed == 0) return fail(ErrorKind::NotFound, not_found);
    return {};
}

Result<BankAccount> set_default_bank_account_for_company(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t id) {
    return db::with_transaction(pool, [&](db::Connection& connection) {
        return set_default_bank_account_for_company(connection, company_id, id);
    });
}

Result<BankAccount> set_default_bank_account_for_company(db::Connection& connection, std::int64_t company_id,
                                                         std::int64_t id) {
    // The entry is read first for two reasons: its currency selects the flags to clear, and a
    // missing entry is refused before any flag has changed.
    auto entry = fetch_active_bank_account(connection, id, company_id);
    if (!entry) {
        // The database layer's row-not-found text is replaced by the register's own; other errors
        // pass through unchanged.
        if (entry.error().kind == ErrorKind::NotFound) return fail(ErrorKind::NotFound, not_found);
        return fail(std::move(entry.error()));
    }
    TRY(clear_default_bank_accounts(connection, entry->currency_code, company_id));
    const auto changed = TRY(mark_default_bank_account(connection, company_id, id));
    // The previous default has already been cleared at this point, so a caller with its own
    // transaction must not commit after this error.
    if (changed == 0) return fail(ErrorKind::NotFound, not_found);
    return fetch_active_bank_account(connection, id, company_id);
}

Result<BankAccount> unset_default_bank_account_for_company(const db::Pool& pool, std::int64_t company_id,
                                                           std::int64_t id) {
    return db::with_transaction(pool, [&](db::Connection& connection) {
        return unset_default_bank_account_for_company(connection, company_id, id);
    });
}

Result<BankAccount> unset_default_bank_account_for_company(db::Connection& connection, std::int64_t company_id,
                                                           std::int64_t id) {
    // A count of zero covers both an entry that is not the default and one that does not exist,
    // which is why the refusal names the two cases together and is not raised as NotFound.
    const auto changed = TRY(unmark_default_bank_account(connection, company_id, id));
    if (changed == 0) return fail("Konto nie jest aktualnie ustawione jako domyślne lub nie istnieje");
    return fetch_active_bank_account(connection, id, company_id);
}

} // namespace app_lib::registers::bank_accounts
