/*
 * Checks, stores and looks up a company's contractors, and finds the existing one a new entry
 * would duplicate. Create and update normalise the payload through checked_contractor, settle the
 * country code and then the address lines, write the row and return it as read back. The party
 * typed into an invoice takes another path, upsert_contractor_by_nip, which skips that payload
 * check and matches by NIP alone. Pool forms take a connection or open a transaction and pass the
 * work to the connection forms, so a command's checks and its write share one transaction.
 */
#include "registers/contractors.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/enum_columns.hpp"
#include "db/models/party_address.hpp"
#include "db/transactions.hpp"
#include "db/validation.hpp"
#include "fa3/builder.hpp"
#include "registers/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::registers::contractors {

namespace {

// Shared by the payload check and the upsert, so a blank name is refused with the same words on
// both paths.
constexpr const char* blank_name_text = "Nazwa kontrahenta nie może być pusta";

using db::Row;
using db::models::Contractor;
using db::models::CreateContractorPayload;
using OptText = std::optional<std::string>;

// The identifier types a stored contractor may have.
constexpr std::string_view tax_id_types[] = {"NIP", "PESEL", "VAT_EU", "OTHER", "NONE"};

// Used twice in an update: when the stored row is not found, and when the write then changes no
// row.
constexpr const char* update_not_found = "Kontrahent nie istnieje lub nie należy do aktywnej firmy";

// The texts stand here without their enumerators, so their order is the only link to
// DuplicateMatchType.
constexpr std::array duplicate_match_type_texts = {std::string_view("nip"), std::string_view("name")};

// An unknown stored language is logged and read as Polish instead of failing, so one odd value
// does not make the contractor unreadable. The comparison is exact: "PL" ends in the warning and
// the default.
db::EmailLanguage email_language_of(const std::string& stored) {
    if (stored == "pl") return db::EmailLanguage::Pl;
    if (stored == "en") return db::EmailLanguage::En;
    if (stored == "de") return db::EmailLanguage::De;
    log::warn(log_target, "Nieznany email_language '{}' dla kontrahenta, domyslnie 'pl'", stored);
    return db::EmailLanguage::Pl;
}

using FirstContractor = Result<std::optional<Contractor>> (*)(db::Connection&, std::string_view, std::int64_t);
// The lookups by NIP and by name differ only in the select they call, so the select is passed as a
// function pointer. Both selects must keep exactly this signature.
constexpr FirstContractor by_nip = &select_contractor_by_nip;
constexpr FirstContractor by_name = &select_contractor_by_name;

// The form for callers already inside a transaction: creating a contractor uses it so that the
// duplicate lookup and the insert run on the same connection.
Result<std::optional<Contractor>> first_contractor(db::Connection& connection, FirstContractor select,
                                                   std::string_view key, std::int64_t company_id) {
    return select(connection, key, company_id);
}

// The form for lookups on their own; the connection is held for this one select only.
Result<std::optional<Contractor>> first_contractor(const db::Pool& pool, FirstContractor select, std::string_view key,
                                                   std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    return first_contractor(*connection, select, key, company_id);
}

// A refusal because another contractor has the same value in `field`.
Error duplicate_of(std::string field, std::string text) {
    Error error(ErrorKind::Duplicate, std::move(text));
    error.field = std::move(field);
    return error;
}

} // namespace

// The list is positional and must follow the member order of CreateContractorPayload. Many
// neighbours have the same type, so two swapped values would still compile. The closing false is
// the one value that does not come from the stored contractor.
db::models::CreateContractorPayload contractor_payload(const Contractor& k) {
    return {k.name,
            k.short_name,
            k.nip,
            k.tax_id_type,
            k.tax_id_value,
            k.regon,
            k.street,
            k.building_number,
            k.apartment_number,
            k.postal_code,
            k.city,
            k.country_code,
            k.address_line1,
            k.address_line2,
            k.email,
            k.phone,
            k.notes,
            k.is_jst,
            k.is_gv,
            k.email_language,
            false};
}

// Works on its own copy and returns it normalised, with a blank identifier type dropped and the
// NIP replaced by its checked digits. Callers must go on with the returned payload and not with
// the one they passed in. The first failing rule ends the check.
Result<CreateContractorPayload> checked_contractor(CreateContractorPayload p) {
    TRY(db::check_required_text("Nazwa kontrahenta", "name", p.name, db::fa3_name_chars, blank_name_text));
    TRY(db::check_text_fields({
        {"Nazwa skrócona kontrahenta", "short_name", p.short_name, db::fa3_name_chars},
        {"NIP kontrahenta", "nip", p.nip, db::fa3_code_chars, db::Identifier::Yes},
        {"Rodzaj identyfikatora kontrahenta", "tax_id_type", p.tax_id_type, db::fa3_code_chars, db::Identifier::Yes},
        {"Identyfikator podatkowy kontrahenta", "tax_id_value", p.tax_id_value, db::fa3_code_chars,
         db::Identifier::Yes},
        {"REGON kontrahenta", "regon", p.regon, db::fa3_code_chars, db::Identifier::Yes},
        {"Ulica kontrahenta", "street", p.street, db::fa3_name_chars},
        {"Numer budynku kontrahenta", "building_number", p.building_number, db::fa3_name_chars},
        {"Numer lokalu kontrahenta", "apartment_number", p.apartment_number, db::fa3_name_chars},
        {"Kod pocztowy kontrahenta", "postal_code", p.postal_code, db::fa3_name_chars},
        {"Miejscowość kontrahenta", "city", p.city, db::fa3_name_chars},
        {"Kod kraju kontrahenta", "country_code", p.country_code, db::fa3_code_chars, db::Identifier::Yes},
        // Their length has its own text in the address rule.
        {"Linia adresu 1 kontrahenta", "address_line1", p.address_line1, db::unbounded_chars},
        {"Linia adresu 2 kontrahenta", "address_line2", p.address_line2, db::unbounded_chars},
        {"Telefon kontrahenta", "phone", p.phone, db::fa3_phone_chars},
        {"Notatki o kontrahencie", "notes", p.notes, db::fa3_long_text_chars, db::Multiline::Yes},
    }));
    // The country code has passed only its text rule here; create and update validate the code
    // itself later.
    TRY(db::check_postal_code("Kod pocztowy kontrahenta", "postal_code", p.country_code, p.postal_code));
    TRY(db::check_email("E-mail kontrahenta", "email", p.email));
    // This has to come before the list test, which would refuse an empty text as an unknown type.
    if (p.tax_id_type && util::is_blank(*p.tax_id_type)) p.tax_id_type.reset(); // the default, NIP
    // The comparison is exact, so "nip" is refused, and the message lists the allowed spellings.
    // An absent type skips the test.
    if (p.tax_id_type &&
        std::find(std::begin(tax_id_types), std::end(tax_id_types), *p.tax_id_type) == std::end(tax_id_types))
        return fail_field("tax_id_type",
                          fmt::format("Rodzaj identyfikatora podatkowego \"{}\" jest nieznany. Dozwolone: {}.",
                                      *p.tax_id_type, fmt::join(tax_id_types, ", ")));
    // The payload's NIP is replaced only when the check hands back digits; otherwise it stays as
    // it came. The duplicate lookup and the write then both work with the same form.
    if (auto digits = TRY(db::check_polish_nip("NIP kontrahenta", "nip", p.nip))) p.nip = std::move(digits);
    return p;
}

// The unnamed parameter is never read; its type alone selects the overload. The description is
// built on the first call, and later calls return the same object.
const records::EnumDesc& describe_enum(const DuplicateMatchType*) {
    static const records::EnumDesc desc{"DuplicateMatchType", duplicate_match_type_texts};
    return desc;
}

const records::RecordDesc& describe(const ContractorDuplicateMatch*) {
    using R = ContractorDuplicateMatch;
    static const records::RecordDesc desc("ContractorDuplicateMatch", {
                                                                          records::field<&R::contractor>("contractor"),
                                                                          records::field<&R::match_type>("match_type"),
                                                                      });
    return desc;
}

Result<Contractor> read_contractor_row(const Row& row) {
    // Address lines came with a later migration: none when the row has no such column.
    auto address_line = [&](std::string_view column) -> OptText {
        // Any failed read of the column ends as no value, not just a missing column, so the
        // address lines cannot make the row fail.
        auto value = row.get<OptText>(column);
        return value ? *value : std::nullopt;
    };
    Contractor c;
    c.id = TRY(row.get<std::int64_t>("id"));
    c.name = TRY(row.get<std::string>("name"));
    c.short_name = TRY(row.get<OptText>("short_name"));
    c.nip = TRY(row.get<OptText>("nip"));
    // The default replaces NULL only; a failing read still returns its error through TRY before
    // value_or is reached.
    c.tax_id_type = TRY(row.get<OptText>("tax_id_type")).value_or("NIP");
    c.tax_id_value = TRY(row.get<OptText>("tax_id_value"));
    c.regon = TRY(row.get<OptText>("regon"));
    c.street = TRY(row.get<OptText>("street"));
    c.building_number = TRY(row.get<OptText>("building_number"));
    c.apartment_number = TRY(row.get<OptText>("apartment_number"));
    c.postal_code = TRY(row.get<OptText>("postal_code"));
    c.city = TRY(row.get<OptText>("city"));
    c.country_code = TRY(row.get<OptText>("country_code")).value_or("PL");
    c.address_line1 = address_line("address_line1");
    c.address_line2 = address_line("address_line2");
    c.email = TRY(row.get<OptText>("email"));
    c.phone = TRY(row.get<OptText>("phone"));
    c.notes = TRY(row.get<OptText>("notes"));
    c.is_active = TRY(row.get<bool>("is_active"));
    // Optional, so a row without a company can still be read.
    c.company_id = TRY(row.get<std::optional<std::int64_t>>("company_id"));
    c.is_jst = TRY(row.get<bool>("is_jst"));
    c.is_gv = TRY(row.get<bool>("is_gv"));
    c.email_language = email_language_of(TRY(row.get<std::string>("email_language")));
    c.created_at = TRY(row.get<std::string>("created_at"));
    c.updated_at = TRY(row.get<std::string>("updated_at"));
    return c;
}

Result<Contractor> fetch_active_contractor(const db::Pool& pool, std::int64_t company_id, std::int64_t contractor_id) {
    auto connection = TRY(pool->acquire());
    return fetch_active_contractor(*connection, company_id, contractor_id);
}

Result<Contractor> fetch_active_contractor(db::Connection& connection, std::int64_t company_id,
                                           std::int64_t contractor_id) {
    // Finding no row is a successful select with an empty result; it becomes a NotFound error only
    // here.
    auto found = TRY(select_active_contractor(connection, company_id, contractor_id));
    if (!found)
        return fail(ErrorKind::NotFound,
                    fmt::format("Kontrahent o ID {} nie istnieje lub został usunięty", contractor_id));
    return std::move(*found);
}

// The key is searched as given, so trimming is the caller's part, as
// check_contractor_duplicate_for_company does it.
Result<std::optional<Contractor>> find_contractor_by_nip(const db::Pool& pool, std::string_view nip,
                                                         std::int64_t company_id) {
    return first_contractor(pool, by_nip, nip, company_id);
}

Result<std::optional<Contractor>> find_contractor_by_name(const db::Pool& pool, std::string_view name,
                                                          std::int64_t company_id) {
    return first_contractor(pool, by_name, name, company_id);
}

// Returns the id of the contractor that now holds the snapshot's data: the one matched by NIP,
// updated, or a newly inserted one. Without a NIP it goes straight to the insert, with no lookup
// by name.
Result<std::int64_t> upsert_contractor_by_nip(db::Connection& connection, const db::models::ContractorSnapshot& s,
                                              std::int64_t company_id) {
    if (util::is_blank(s.name)) return fail(blank_name_text);
    // A NIP made of spaces trims to an empty text and counts as none.
    const std::string nip = s.nip ? std::string(util::trim(*s.nip)) : std::string();
    if (!nip.empty()) {
        auto existing = TRY(select_contractor_by_nip(connection, nip, company_id));
        if (existing) {
            log::info(
                log_target,
                "Upsert: updating existing contractor id={} (name='{}') with inline invoice data (NIP match '{}')",
                existing->id, existing->name, nip);
            // The trimmed NIP is passed separately because the snapshot still holds the text as it
            // came.
            const auto changed = TRY(update_contractor_from_snapshot(connection, existing->id, s, nip));
            // The id is returned only if the update reached the row; otherwise the insert below
            // still gives the caller a contractor to refer to.
            if (changed > 0) return existing->id;
            log::warn(log_target,
                      "Contractor id={} matched by NIP but UPDATE affected 0 rows; falling through to INSERT",
                      existing->id);
        }
    }
    return insert_contractor_from_snapshot(connection, s, company_id);
}

Result<std::vector<Contractor>> list_contractors_for_company(const db::Pool& pool, std::int64_t company_id,
                                                             const std::optional<std::string>& search,
                                                             bool active_only) {
    // Tested before a connection is taken, so a refused search text never reaches the database.
    if (auto refused = util::search_text_refusal(search, "search")) return fail_field("search", std::move(*refused));
    auto connection = TRY(pool->acquire());
    return select_contractors(*connection, company_id, search, active_only);
}

Result<Contractor> create_contractor_for_company(const db::Pool& pool, std::int64_t company_id,
                                                 const CreateContractorPayload& p) {
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return create_contractor_for_company(connection, company_id, p); });
}

Result<Contractor> create_contractor_for_company(db::Connection& connection, std::int64_t company_id,
                                                 const CreateContractorPayload& given) {
    // From here on only the normalised copy counts; using the given payload below would look up
    // and write values in their unnormalised form.
    const CreateContractorPayload p = TRY(checked_contractor(given));
    // allow_duplicate skips both lookups but none of the validation. Without it the NIP is tried
    // before the name, so a new entry that matches on both is refused under "nip".
    if (!p.allow_duplicate) {
        if (p.nip && !util::is_blank(*p.nip)) {
            const std::string nip(util::trim(*p.nip));
            auto found = first_contractor(connection, by_nip, nip, company_id);
            // A lookup that fails stops the creation; it must not pass for "no duplicate found".
            if (!found) return fail(fmt::format("Błąd sprawdzania duplikatu NIP: {}", found.error().text()));
            if (*found)
                return fail(duplicate_of("nip", fmt::format("Kontrahent o NIP {} już istnieje (id: {}, nazwa: {}).",
                                                            nip, (*found)->id, (*found)->name)));
        }
        if (!util::is_blank(p.name)) {
            const std::string name(util::trim(p.name));
            auto found = first_contractor(connection, by_name, name, company_id);
            if (!found) return fail(fmt::format("Błąd sprawdzania duplikatu nazwy: {}", found.error().text()));
            if (*found)
                return fail(
                    duplicate_of("name", fmt::format("Kontrahent o nazwie \"{}\" już istnieje (id: {}, nazwa: {}).",
                                                     name, (*found)->id, (*found)->name)));
        }
    }
    // An absent code means Poland. The country is settled before the address lines because their
    // rule takes it as an argument.
    const std::string country = p.country_code ? TRY(invoice_xml::validate_country_code(*p.country_code)) : "PL";
    const auto lines = TRY(db::models::validate_address_lines(country, p.address_line1, p.address_line2));
    const auto id = TRY(insert_contractor(connection, company_id, contractor_write(p, country, lines)));
    return fetch_active_contractor(connection, company_id, id);
}

Result<Contractor> update_contractor_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                                                 const CreateContractorPayload& p) {
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return update_contractor_for_company(connection, company_id, id, p); });
}

// Unlike creation, an update makes no duplicate lookup. The stored country code is read first, as
// the rule for the new code compares the two.
Result<Contractor> update_contractor_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t id,
                                                 const CreateContractorPayload& given) {
    const CreateContractorPayload p = TRY(checked_contractor(given));
    std::optional<std::string> stored;
    {
        auto read = select_contractor_country(connection, company_id, id);
        if (!read) return fail(fmt::format("Nie udało się odczytać kodu kraju kontrahenta: {}", read.error().text()));
        // Two levels are told apart: the line above handles a read that failed, this one a read
        // that worked but found no such contractor in the company.
        if (!*read) return fail(ErrorKind::NotFound, update_not_found);
        stored = std::move(**read);
    }
    std::string country = "PL";
    // An absent code does not keep the stored one: a contractor stored with "DE" is written as
    // "PL" when the payload leaves the code out, and the warning records the code being lost.
    if (p.country_code)
        country = TRY(invoice_xml::validate_country_code_if_changed(*p.country_code, *stored));
    else
        log::warn(log_target,
                  "update_contractor_core: payload kontrahenta id={} nie zawiera country_code — zapisany kod \"{}\" "
                  "zostanie nadpisany na \"PL\"",
                  id, *stored);
    const auto lines = TRY(db::models::validate_address_lines(country, p.address_line1, p.address_line2));
    std::int64_t changed = 0;
    { changed = TRY(update_contractor(connection, company_id, id, contractor_write(p, country, lines))); }
    // The row was found above, but the write's own count has the last word on whether the update
    // took place.
    if (changed == 0) return fail(ErrorKind::NotFound, update_not_found);
    return fetch_active_contractor(connection, company_id, id);
}

Result<void> delete_contractor_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return delete_contractor_for_company(connection, company_id, id); });
}

Result<void> delete_contractor_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t id) {
    // Asked first so that a missing contractor gets its own NotFound text with the id, and a
    // failed lookup is reported as such.
    auto exists = contractor_exists(connection, company_id, id);
    if (!exists)
        return fail(fmt::format("Błąd sprawdzania istnienia kontrahenta ID {}: {}", id, exists.error().text()));
    if (!*exists)
        return fail(ErrorKind::NotFound,
                    fmt::format("Kontrahent o ID {} nie istnieje lub nie należy do tej firmy", id));
    return deactivate_contractor(connection, company_id, id);
}

// The first hit decides, NIP before name, so a contractor matching on both is reported as Nip.
// Each lookup takes its own connection outside any transaction, so the answer can be out of date
// by the time the contractor is created; create_contractor_for_company therefore looks again
// inside its transaction.
Result<std::optional<ContractorDuplicateMatch>>
check_contractor_duplicate_for_company(const db::Pool& pool, std::int64_t company_id,
                                       const std::optional<std::string>& nip, std::string_view name) {
    if (nip && !util::is_blank(*nip))
        if (auto found = TRY(find_contractor_by_nip(pool, util::trim(*nip), company_id)))
            return ContractorDuplicateMatch{std::move(*found), DuplicateMatchType::Nip};
    if (!util::is_blank(name))
        if (auto found = TRY(find_contractor_by_name(pool, util::trim(name), company_id)))
            return ContractorDuplicateMatch{std::move(*found), DuplicateMatchType::Name};
    // Also the answer when both NIP and name are blank, in which case the database is not asked at
    // all.
    return std::nullopt;
}

} // namespace app_lib::registers::contractors
