// The additional parties (Podmiot3) of invoices and templates: the rules
// applied to each party when a list is written, the writers and loaders of
// the two tables, and the maps of stored country codes the rules consult.
//
// Lists are written whole, never edited in place. A list is checked in full
// before its first row is written; a rewrite runs in its own transaction, or
// in a savepoint of the caller's, so a failure leaves the old list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/models/invoice.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/sqlite.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::additional_subjects {

inline constexpr std::string_view additional_subjects_target = "app_lib::commands::additional_subjects";

// One row of `template_additional_subjects`.
struct TemplateAdditionalSubject {
    std::int64_t id = 0;
    std::int64_t template_id = 0;
    std::optional<std::int64_t> contractor_id;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type;
    std::optional<std::string> tax_id_value;
    std::string country_code;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::int64_t rola = 0;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    std::int64_t sort_order = 0;
    friend bool operator==(const TemplateAdditionalSubject&, const TemplateAdditionalSubject&) = default;
};
const records::RecordDesc& describe(const TemplateAdditionalSubject*);

// The statements of one owner's parties, as the owner's store gives them: the
// head of the insert up to the owner's column ("INSERT INTO t (owner_id"), the
// delete of an owner's rows and the read of their names and country codes,
// each of the last two with the owner's id as its one parameter.
struct AdditionalSubjectTable {
    std::string_view insert_head;
    std::string_view delete_rows;
    std::string_view select_countries;
};

// Party name key (trimmed, upper-cased) to the codes stored for that name, in row order.
using Podmiot3CountryMap = std::unordered_map<std::string, std::vector<std::string>>;
std::string party_name_key(std::string_view name);

// How a given country code is treated: checked against the dictionary
// (Strict), taken as copied from a stored document (Derived), or kept when a
// stored party of the same name carries it (PreviousCodes).
struct CountryCodePolicy {
    enum class Kind { Strict, Derived, PreviousCodes } kind = Kind::Strict;
    Podmiot3CountryMap previous;
    static CountryCodePolicy strict() { return {}; }
    static CountryCodePolicy derived() { return {Kind::Derived, {}}; }
    static CountryCodePolicy previous_codes(Podmiot3CountryMap map) { return {Kind::PreviousCodes, std::move(map)}; }
};

struct ValidatedAdditionalSubject {
    std::string country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::string tax_id_type;
    const db::models::AdditionalSubjectPayload* payload = nullptr; // every other column
};

// Fails with "Podmiot3 \"{name}\": {rule's text}".
Result<ValidatedAdditionalSubject> validate_additional_subject(const db::models::AdditionalSubjectPayload& payload,
                                                               const CountryCodePolicy& policy);
Result<void> validate_additional_subjects(const std::vector<db::models::AdditionalSubjectPayload>& payloads,
                                          const CountryCodePolicy& policy);

// The list of a new owner, on the caller's connection (inside its transaction, if any).
Result<void> insert_additional_subjects(db::Connection& connection, AdditionalSubjectTable table, std::int64_t owner_id,
                                        const std::vector<db::models::AdditionalSubjectPayload>& payloads,
                                        const CountryCodePolicy& policy);
// Replaces an owner's whole list; a failure leaves the old list.
Result<void> save_additional_subjects(db::Connection& connection, AdditionalSubjectTable table, std::int64_t owner_id,
                                      const std::vector<db::models::AdditionalSubjectPayload>& payloads,
                                      const CountryCodePolicy& policy);

Result<std::vector<db::models::AdditionalSubject>> load_invoice_additional_subjects(db::Connection& connection,
                                                                                    std::int64_t invoice_id);
// A row of `template_additional_subjects` (every column); the template store reads them.
Result<TemplateAdditionalSubject> read_template_subject_row(const db::Row& row);

// The stored country codes of an owner's parties; `context` prefixes a failure.
Result<Podmiot3CountryMap> podmiot3_countries(db::Connection& connection, AdditionalSubjectTable table,
                                              std::int64_t owner_id, std::string_view context);
Result<Podmiot3CountryMap> invoice_podmiot3_countries(db::Connection& connection, std::int64_t invoice_id);

} // namespace app_lib::invoices::additional_subjects
