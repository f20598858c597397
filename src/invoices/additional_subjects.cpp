/*
 * Validates the Podmiot3 parties of an invoice or a template, writes them to the table the caller
 * names and reads them back. Each payload first becomes a validated record with its defaults
 * filled in and its country and address settled; only a list that passed as a whole reaches the
 * SQL. The country policy decides how strict this is: codes stored earlier may be kept, and
 * derived documents skip the dictionary check and keep address lines that would otherwise be
 * refused. Codes stored earlier are collected per normalised party name, so they have to be read
 * before a save deletes the rows.
 */
#include "invoices/additional_subjects.hpp"

#include <fmt/format.h>

#include "db/models/party_address.hpp"
#include "fa3/builder.hpp"
#include "invoices/store_parts.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices::additional_subjects {

using db::models::AdditionalSubjectPayload;
constexpr std::string_view target = additional_subjects_target;

// The pointer argument is unnamed and never read; its type alone selects this overload. The
// description is built on the first call and shared by later ones.
const records::RecordDesc& describe(const TemplateAdditionalSubject*) {
    using R = TemplateAdditionalSubject;
    using records::field;
    static const records::RecordDesc desc("TemplateAdditionalSubject",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::template_id>("template_id"),
                                              field<&R::contractor_id>("contractor_id", records::optional),
                                              field<&R::name>("name"),
                                              field<&R::short_name>("short_name", records::optional),
                                              field<&R::nip>("nip", records::optional),
                                              field<&R::tax_id_type>("tax_id_type"),
                                              field<&R::tax_id_value>("tax_id_value", records::optional),
                                              field<&R::country_code>("country_code"),
                                              field<&R::street>("street", records::optional),
                                              field<&R::building_number>("building_number", records::optional),
                                              field<&R::apartment_number>("apartment_number", records::optional),
                                              field<&R::postal_code>("postal_code", records::optional),
                                              field<&R::city>("city", records::optional),
                                              field<&R::address_line1>("address_line1", records::optional),
                                              field<&R::address_line2>("address_line2", records::optional),
                                              field<&R::rola>("rola"),
                                              field<&R::rola_inna>("rola_inna", records::optional),
                                              field<&R::opis_roli>("opis_roli", records::optional),
                                              field<&R::udzial>("udzial", records::optional),
                                              field<&R::nr_klienta>("nr_klienta", records::optional),
                                              field<&R::sort_order>("sort_order"),
                                          });
    return desc;
}

// The one key for matching parties by name, used both when the stored codes are collected and when
// they are looked up. " Abc " and "ABC" give the same key; changing it on one side only would make
// stored codes impossible to find.
std::string party_name_key(std::string_view name) { return util::to_upper(util::trim(name)); }

namespace {

// A blank country counts as Polish, as do "pl" and " PL ".
bool is_polish(std::string_view country) {
    const auto trimmed = util::trim(country);
    return trimmed.empty() || util::to_upper_ascii(trimmed) == "PL";
}

// Used for log text only: the codes DE and FR come out as ["DE", "FR"]. The codes are not escaped.
std::string quoted_list(const std::vector<std::string>& codes) {
    std::string out = "[";
    for (std::size_t i = 0; i < codes.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", codes[i]);
    return out + "]";
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text || util::is_blank(*text)) return std::nullopt;
    return std::string(util::trim(*text));
}

// Picks the country code to store for one party. A missing code becomes "PL" under every policy; a
// given code is kept, compared with the stored ones or checked against the dictionary, depending
// on the policy kind.
Result<std::string> country_of(const AdditionalSubjectPayload& p, const CountryCodePolicy& policy) {
    using Kind = CountryCodePolicy::Kind;
    // Points into the policy's map rather than copying. It is null both when the policy keeps no
    // earlier codes and when this name has none, so the later steps need only one test.
    const auto* stored = [&]() -> const std::vector<std::string>* {
        if (policy.kind != Kind::PreviousCodes) return nullptr;
        auto found = policy.previous.find(party_name_key(p.name));
        return found == policy.previous.end() ? nullptr : &found->second;
    }();
    // A code stored earlier is not brought back here: the result is "PL" even for a party stored
    // with "DE". That case is logged as a warning because a save then changes the country; the
    // other two are only debug notes.
    if (!p.country_code) {
        if (policy.kind != Kind::PreviousCodes)
            log::debug(target, "Podmiot3 \"{}\": brak country_code, domyślnie PL", p.name);
        else if (!stored)
            log::debug(target, "Podmiot3 \"{}\": brak country_code i brak zapisanego kodu, domyślnie PL", p.name);
        else
            log::warn(target,
                      "Podmiot3 \"{}\": payload nie zawiera country_code — zapisany kod {} zostanie nadpisany "
                      "na \"PL\"",
                      p.name, quoted_list(*stored));
        return std::string("PL");
    }
    const std::string& given = *p.country_code;
    // Returned untouched, neither trimmed nor looked up in the dictionary.
    if (policy.kind == Kind::Derived) return given;
    if (stored) {
        const std::string wanted = util::to_upper_ascii(util::trim(given));
        // Several parties may share a name, so each of their codes is tried. With "DE" and "XX"
        // stored, a given " xx " matches the second, and passing that very code on lets "XX" stay
        // even if the dictionary lacks it. Without a match the code counts as new and has to be in
        // the dictionary.
        for (const auto& code : *stored)
            if (util::to_upper_ascii(util::trim(code)) == wanted)
                return invoice_xml::validate_country_code_if_changed(given, code);
    }
    return invoice_xml::validate_country_code(given);
}

} // namespace

// Fills in the tax id type, then the country, then the address lines. The order matters because
// the address check takes the settled country code, not the one in the payload. The other payload
// fields are not examined here.
Result<ValidatedAdditionalSubject> validate_additional_subject(const AdditionalSubjectPayload& p,
                                                               const CountryCodePolicy& policy) {
    // Puts the party's name in front of the reason, so that a refusal in a list of several parties
    // shows which one it concerns.
    const auto refuse = [&](const Error& error) {
        return fail(fmt::format("Podmiot3 \"{}\": {}", p.name, error.text()));
    };
    ValidatedAdditionalSubject out;
    // Borrowed, not copied: the payload has to outlive the result, because the insert reads the
    // remaining columns through this pointer.
    out.payload = &p;
    if (p.tax_id_type) {
        out.tax_id_type = *p.tax_id_type;
    } else {
        out.tax_id_type = "NIP";
        log::debug(target, "Podmiot3 '{}': brak tax_id_type, domyślnie NIP", p.name);
    }
    auto country = country_of(p, policy);
    if (!country) return refuse(country.error());
    out.country_code = std::move(*country);
    auto lines = db::models::validate_address_lines(out.country_code, p.address_line1, p.address_line2);
    if (lines) {
        out.address_line1 = std::move(lines->line1);
        out.address_line2 = std::move(lines->line2);
    } else if (policy.kind != CountryCodePolicy::Kind::Derived) {
        return refuse(lines.error());
    } else {
        log::warn(target, "Podmiot3 \"{}\": {} — dokument pochodny zachowuje linie w postaci z XML/PDF", p.name,
                  lines.error().text());
        // For derived documents the refused lines are kept in reduced form. A Polish or blank
        // country gets none. For "DE", " Weg 5 " with a blank second line becomes "Weg 5" and
        // none.
        out.address_line1 = is_polish(out.country_code) ? std::nullopt : trimmed_or_none(p.address_line1);
        // A second line never stands without a first: if the first is blank or was dropped, the
        // second goes too.
        out.address_line2 = out.address_line1 ? trimmed_or_none(p.address_line2) : std::nullopt;
    }
    return out;
}

// A check without writing: the validated records are thrown away and the first refusal ends the
// loop. An empty list passes.
Result<void> validate_additional_subjects(const std::vector<AdditionalSubjectPayload>& payloads,
                                          const CountryCodePolicy& policy) {
    for (const auto& p : payloads) TRY(validate_additional_subject(p, policy));
    return {};
}

namespace {

// Writes parties that are already validated and deletes nothing. The tax id type, the country code
// and both address lines come from the validated record, the other party columns straight from the
// payload.
Result<void> insert_validated(db::Connection& connection, AdditionalSubjectTable table, std::int64_t owner_id,
                              const std::vector<ValidatedAdditionalSubject>& parties) {
    // `insert_head` has to end inside the open column list, right after the owner column, because
    // the text continues with a comma. That makes 21 columns for 21 placeholders. Binding is by
    // position, so a new column has to be added at the same place in the column list and the
    // arguments, with one more placeholder.
    const std::string sql =
        fmt::format("{}, contractor_id, name, short_name, nip, tax_id_type, tax_id_value, country_code, street, "
                    "building_number, apartment_number, postal_code, city, address_line1, address_line2, rola, "
                    "rola_inna, opis_roli, udzial, nr_klienta, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    table.insert_head);
    // Positions follow the payload order from 0, so three parties get 0, 1 and 2. The count
    // restarts on each call, whatever rows the owner already has.
    std::int64_t order = 0;
    for (const auto& v : parties) {
        const auto& p = *v.payload;
        TRY(connection.execute(sql, owner_id, p.contractor_id, p.name, p.short_name, p.nip, v.tax_id_type,
                               p.tax_id_value, v.country_code, p.street, p.building_number, p.apartment_number,
                               p.postal_code, p.city, v.address_line1, v.address_line2, p.rola, p.rola_inna,
                               p.opis_roli, p.udzial, p.nr_klienta, order++));
    }
    return {};
}

// Collects the whole list before anything is written, so a bad third party stops the first two
// from being inserted as well. The records point into `payloads`, which the caller has to keep
// alive and unchanged until the insert is done.
Result<std::vector<ValidatedAdditionalSubject>> validate_all(const std::vector<AdditionalSubjectPayload>& payloads,
                                                             const CountryCodePolicy& policy) {
    std::vector<ValidatedAdditionalSubject> out;
    for (const auto& p : payloads) out.push_back(TRY(validate_additional_subject(p, policy)));
    return out;
}

} // namespace

// Adds to whatever the owner already has and opens no savepoint. If a later insert fails, the rows
// before it are left to the caller's transaction.
Result<void> insert_additional_subjects(db::Connection& connection, AdditionalSubjectTable table, std::int64_t owner_id,
                                        const std::vector<AdditionalSubjectPayload>& payloads,
                                        const CountryCodePolicy& policy) {
    return insert_validated(connection, table, owner_id, TRY(validate_all(payloads, policy)));
}

// Replaces the owner's whole set of parties, so an empty list removes them all.
Result<void> save_additional_subjects(db::Connection& connection, AdditionalSubjectTable table, std::int64_t owner_id,
                                      const std::vector<AdditionalSubjectPayload>& payloads,
                                      const CountryCodePolicy& policy) {
    // Done before the savepoint opens, so a refused payload touches no stored row.
    const auto parties = TRY(validate_all(payloads, policy));
    // Its own transaction on a bare connection, a part of the caller's inside one.
    auto scope = db::Savepoint::begin(connection);
    if (!scope) return fail(scope.error().context("Nie udało się rozpocząć transakcji"));
    // The delete has to come first; after the insert it would take the new rows away too.
    TRY(connection.execute(table.delete_rows, owner_id));
    TRY(insert_validated(connection, table, owner_id, parties));
    // Reached only once the delete and every insert have succeeded; an earlier return leaves the
    // savepoint unreleased.
    if (auto committed = scope->release(); !committed)
        return fail(committed.error().context("Nie udało się zatwierdzić transakcji"));
    return {};
}

namespace {

using OptText = std::optional<std::string>;

// One reader for both record types, which differ here only in the member that holds the owner's
// id. A column that cannot be read fails the whole row, except the two free address lines, where a
// failed read counts as no line.
template <class R> Result<R> read_subject_row(const db::Row& row, std::string_view owner_column) {
    R s;
    std::int64_t owner = 0;
    s.id = TRY(row.get<std::int64_t>("id"));
    owner = TRY(row.get<std::int64_t>(owner_column));
    // Chosen at compile time, because each record type is assigned only its own owner member.
    if constexpr (std::is_same_v<R, TemplateAdditionalSubject>)
        s.template_id = owner;
    else
        s.invoice_id = owner;
    s.contractor_id = TRY(row.get<std::optional<std::int64_t>>("contractor_id"));
    s.name = TRY(row.get<std::string>("name"));
    s.short_name = TRY(row.get<OptText>("short_name"));
    s.nip = TRY(row.get<OptText>("nip"));
    s.tax_id_type = TRY(row.get<std::string>("tax_id_type"));
    s.tax_id_value = TRY(row.get<OptText>("tax_id_value"));
    s.country_code = TRY(row.get<std::string>("country_code"));
    s.street = TRY(row.get<OptText>("street"));
    s.building_number = TRY(row.get<OptText>("building_number"));
    s.apartment_number = TRY(row.get<OptText>("apartment_number"));
    s.postal_code = TRY(row.get<OptText>("postal_code"));
    s.city = TRY(row.get<OptText>("city"));
    // The free lines came with a later schema step; a row without them has none.
    s.address_line1 = row.get<OptText>("address_line1").value_or(std::nullopt);
    s.address_line2 = row.get<OptText>("address_line2").value_or(std::nullopt);
    s.rola = TRY(row.get<std::int64_t>("rola"));
    s.rola_inna = TRY(row.get<OptText>("rola_inna"));
    s.opis_roli = TRY(row.get<OptText>("opis_roli"));
    s.udzial = TRY(row.get<OptText>("udzial"));
    s.nr_klienta = TRY(row.get<OptText>("nr_klienta"));
    s.sort_order = TRY(row.get<std::int64_t>("sort_order"));
    return s;
}

} // namespace

Result<std::vector<db::models::AdditionalSubject>> load_invoice_additional_subjects(db::Connection& connection,
                                                                                    std::int64_t invoice_id) {
    // The store function supplies the rows; this callback only turns each one into a record.
    return store::select_additional_subject_rows(connection, invoice_id, [](const db::Row& row) {
        return read_subject_row<db::models::AdditionalSubject>(row, "invoice_id");
    });
}

Result<TemplateAdditionalSubject> read_template_subject_row(const db::Row& row) {
    return read_subject_row<TemplateAdditionalSubject>(row, "template_id");
}

// Groups the stored codes under the key that `country_of` looks up. Rows ("Abc", "DE") and (" ABC
// ", "FR") give one entry "ABC" holding DE and FR. `context` only adds wording to a failed query.
Result<Podmiot3CountryMap> podmiot3_countries(db::Connection& connection, AdditionalSubjectTable table,
                                              std::int64_t owner_id, std::string_view context) {
    struct NameCode {
        std::string name;
        OptText code;
    };
    auto rows = connection.query_all(
        table.select_countries,
        [](const db::Row& row) -> Result<NameCode> {
            return NameCode{TRY(row.get<std::string>("name")), TRY(row.get<OptText>("country_code"))};
        },
        owner_id);
    if (!rows) return fail(rows.error().context(context));
    Podmiot3CountryMap map;
    for (auto& row : *rows)
        if (row.code) map[party_name_key(row.name)].push_back(std::move(*row.code));
    return map;
}

Result<Podmiot3CountryMap> invoice_podmiot3_countries(db::Connection& connection, std::int64_t invoice_id) {
    return podmiot3_countries(connection, store::invoice_subjects, invoice_id,
                              "Nie udało się odczytać kodów krajów Podmiot3 faktury");
}

} // namespace app_lib::invoices::additional_subjects
