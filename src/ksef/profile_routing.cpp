/*
 * Turns a party's name and NIP into an owning company, first for each newly synchronised invoice
 * and later for sets of copies already stored. Both paths ask lookup_profile_route, so a rule
 * added after a sync also decides older duplicates. Collapsing reads the list of sets first, then
 * loads, resolves and merges each set inside one transaction, while the preview takes the same
 * resolving path and merely counts. No state is kept between calls apart from the record
 * descriptions; everything else lives in the database behind the connection passed in. Database
 * failures come back as Polish texts with the store's own text appended, except in the preference
 * reads, which log and answer false.
 */
#include "ksef/profile_routing.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "companies/store.hpp"
#include "companies/store_ksef.hpp"
#include "db/app_preferences.hpp"
#include "invoices/store_profiles.hpp"
#include "ksef/store_routing.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::ksef::profile_routing {

using records::field;

namespace {

// Gives blank and missing names one form, so callers test a single condition: "  ACME " becomes
// "ACME" and "   " becomes none. The result owns its text and does not depend on the argument
// staying alive.
std::optional<std::string> trimmed_name(std::string_view text) {
    auto trimmed = util::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string db_text(const Error& error) { return error.text(); }

} // namespace

// ---- rules and the preference

bool read_split_profiles_enabled(db::Connection& connection) {
    // The read has three layers: the Result for a database error, the optional for a missing row,
    // and the text itself. The comparison is exact, so "True" or "1" reaches the warning at the
    // end and counts as off.
    const std::string_view key = db::preference_keys::split_profiles_by_name;
    auto value = db::read_preference(connection, key);
    if (!value) {
        log::error(routing_log_target, "Failed to read {} preference: {}", key, value.error().text());
        return false;
    }
    if (!*value) return false;
    if (**value == "true") return true;
    if (**value == "false") return false;
    log::warn(routing_log_target, "Unexpected {} value: '{}', defaulting to false", key, **value);
    return false;
}

// For callers without a connection. Failing to get one is logged and means off, just like a failed
// read in the overload this hands over to.
bool read_split_profiles_enabled(const db::Pool& pool) {
    auto connection = pool->acquire();
    if (!connection) {
        log::error(routing_log_target, "Failed to read {} preference: {}", db::preference_keys::split_profiles_by_name,
                   connection.error().text());
        return false;
    }
    return read_split_profiles_enabled(connection->get());
}

Result<std::optional<std::int64_t>> lookup_profile_route(db::Connection& connection, std::string_view nip,
                                                         std::string_view party_name) {
    // Three outcomes must stay apart: a failed Result is a database error, an empty optional means
    // no rule exists, and a value is the company. Callers park or skip on the second but must stop
    // on the first.
    auto found = select_profile_route(connection, nip, party_name);
    if (!found) return fail(fmt::format("Błąd odczytu mapy routingu dla NIP {}: {}", nip, db_text(found.error())));
    return *found;
}

// ---- routing a synchronised document

std::optional<std::string> own_party_name_from_invoice(const xml_parser::ParsedFaInvoice& invoice,
                                                       db::Direction direction) {
    // The own party is the side the profile stands on: it sells on an issued invoice and buys on a
    // received one. Swapping the two would look up rules by the contractor's name.
    if (direction == db::Direction::Issued) return trimmed_name(invoice.seller.name);
    if (!invoice.buyer) return std::nullopt;
    return trimmed_name(invoice.buyer->name);
}

// A profile without a NIP is a success with no value, not an error; a NIP of spaces is treated the
// same. The trimmed form returned here is what the counting, the rule lookup and the parking then
// use.
Result<std::optional<std::string>> read_company_nip(db::Connection& connection, std::int64_t company_id) {
    auto nip = companies::read_company_nip(connection, company_id);
    if (!nip) return fail(fmt::format("Błąd odczytu NIP profilu {}: {}", company_id, db_text(nip.error())));
    if (!*nip) return std::nullopt;
    return trimmed_name(**nip);
}

Result<std::int64_t> count_active_profiles_with_nip(db::Connection& connection, std::string_view nip) {
    auto count = companies::count_active_with_nip(connection, nip);
    if (!count) return fail(fmt::format("Błąd liczenia profili dla NIP {}: {}", nip, db_text(count.error())));
    return *count;
}

// Picks the owner but stores nothing; for RouteUnassigned the caller has the NIP and name it needs
// to park the document. The split preference is not read here, so the caller has to check it
// before asking.
Result<RouteDecision> route_synced_document(db::Connection& connection, std::int64_t syncing_company_id,
                                            const xml_parser::ParsedFaInvoice& invoice, db::Direction direction) {
    auto party_name = own_party_name_from_invoice(invoice, direction);
    auto nip = TRY(read_company_nip(connection, syncing_company_id));
    // Without a NIP there is no group to route within, so the document stays with the profile that
    // synchronised it.
    if (!nip) return RouteToCompany{syncing_company_id};
    // Rules matter only when at least two active profiles share the NIP. With a count of 1, or 0,
    // the syncing company keeps the document even if a rule names another one.
    if (TRY(count_active_profiles_with_nip(connection, *nip)) <= 1) return RouteToCompany{syncing_company_id};
    // A document without a usable name is looked up under the empty text, the same value
    // park_for_assignment stores for it. With two active profiles and no matching rule, the result
    // is RouteUnassigned, and its name stays none rather than becoming empty text.
    auto company = TRY(lookup_profile_route(connection, *nip, party_name.value_or("")));
    if (company) return RouteToCompany{*company};
    return RouteUnassigned{std::move(*nip), std::move(party_name)};
}

// Looks across the whole NIP group and not just the syncing company, because routing may have
// stored the invoice under a sibling profile. Which invoice was found is dropped; the caller
// learns only whether there is one.
Result<bool> exists_in_nip_group(db::Connection& connection, std::string_view nip, std::string_view ksef_number) {
    auto found = invoices::store::find_in_nip_group(connection, nip, ksef_number);
    if (!found)
        return fail(
            fmt::format("Błąd sprawdzania istniejącej faktury w grupie NIP {}: {}", nip, db_text(found.error())));
    return found->has_value();
}

Result<void> park_for_assignment(db::Connection& connection, std::string_view nip,
                                 const std::optional<std::string>& party_name, db::Direction direction,
                                 std::string_view ksef_number, std::string_view xml) {
    // The queue holds a plain text, so a missing name is written as empty. Nameless documents of
    // one NIP therefore share the same stored name.
    auto parked =
        invoices::store::park_pending_assignment(connection, nip, party_name.value_or(""), direction, ksef_number, xml);
    if (!parked)
        return fail(fmt::format("Nie udało się zaparkować faktury do przypisania: {}", db_text(parked.error())));
    return {};
}

// ---- records of the routing commands

const records::RecordDesc& describe(const ProfileNameRoute*) {
    using R = ProfileNameRoute;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The pointer parameter is never read; its type merely selects the overload. The
    // quoted names are the record's outward field names and are independent of the C++ members.
    static const records::RecordDesc desc("ProfileNameRoute", {
                                                                  field<&R::id>("id"),
                                                                  field<&R::nip>("nip"),
                                                                  field<&R::party_name>("party_name"),
                                                                  field<&R::company_id>("company_id"),
                                                                  field<&R::company_name>("company_name"),
                                                              });
    return desc;
}

const records::RecordDesc& describe(const PendingAssignmentGroup*) {
    using R = PendingAssignmentGroup;
    static const records::RecordDesc desc("PendingAssignmentGroup", {
                                                                        field<&R::nip>("nip"),
                                                                        field<&R::party_name>("party_name"),
                                                                        field<&R::count>("count"),
                                                                        field<&R::has_issued>("has_issued"),
                                                                        field<&R::has_received>("has_received"),
                                                                    });
    return desc;
}

Result<std::vector<ProfileNameRoute>> list_profile_routes(db::Connection& connection) {
    // Columns are read by position, so the order here must match the select in the store. A TRY
    // inside the lambda leaves the lambda alone, handing the column's error to the select.
    auto rows = select_profile_routes(connection, [](const db::Row& r) -> Result<ProfileNameRoute> {
        return ProfileNameRoute{TRY(r.get_at<std::int64_t>(0)), TRY(r.get_at<std::string>(1)),
                                TRY(r.get_at<std::string>(2)), TRY(r.get_at<std::int64_t>(3)),
                                TRY(r.get_at<std::string>(4))};
    });
    if (!rows) return fail(fmt::format("Błąd odczytu mapy routingu: {}", db_text(rows.error())));
    return std::move(*rows);
}

Result<std::vector<PendingAssignmentGroup>> list_pending_assignment_groups(db::Connection& connection) {
    auto rows = invoices::store::select_pending_assignment_groups(
        connection, [](const db::Row& r) -> Result<PendingAssignmentGroup> {
            // The count is a 64-bit column squeezed into 32 bits. Clamping first keeps the cast
            // from wrapping: -1 gives 0, and 5000000000 gives 4294967295 instead of 705032704.
            const std::int64_t n = TRY(r.get_at<std::int64_t>(2));
            return PendingAssignmentGroup{TRY(r.get_at<std::string>(0)), TRY(r.get_at<std::string>(1)),
                                          static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX)),
                                          TRY(r.get_at<std::int64_t>(3)) == 1, TRY(r.get_at<std::int64_t>(4)) == 1};
        });
    if (!rows) return fail(fmt::format("Błąd odczytu kolejki przypisań: {}", db_text(rows.error())));
    return std::move(*rows);
}

// ---- duplicates across profiles of one NIP

const records::RecordDesc& describe(const DuplicateBackfillResult*) {
    using R = DuplicateBackfillResult;
    static const records::RecordDesc desc("DuplicateBackfillResult",
                                          {
                                              field<&R::collapsed_sets>("collapsed_sets"),
                                              field<&R::removed_duplicates>("removed_duplicates"),
                                              field<&R::unresolved_sets>("unresolved_sets"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const UnmappedName*) {
    using R = UnmappedName;
    static const records::RecordDesc desc("UnmappedName", {
                                                              field<&R::nip>("nip"),
                                                              field<&R::party_name>("party_name"),
                                                              field<&R::count>("count"),
                                                          });
    return desc;
}

const records::RecordDesc& describe(const DuplicateBackfillReport*) {
    using R = DuplicateBackfillReport;
    static const records::RecordDesc desc("DuplicateBackfillReport",
                                          {
                                              field<&R::duplicate_sets>("duplicate_sets"),
                                              field<&R::resolved_sets>("resolved_sets"),
                                              field<&R::unresolved_sets>("unresolved_sets"),
                                              field<&R::removable_duplicates>("removable_duplicates"),
                                              field<&R::unmapped_names>("unmapped_names"),
                                          });
    return desc;
}

Result<std::vector<DuplicateSet>> find_duplicate_sets(db::Connection& connection) {
    // Each set is just a key, a NIP with a KSeF number; the copies behind it are loaded
    // separately, so they can be read inside the transaction that acts on them.
    auto sets = invoices::store::select_duplicate_sets(connection, [](const db::Row& r) -> Result<DuplicateSet> {
        return DuplicateSet{TRY(r.get_at<std::string>(0)), TRY(r.get_at<std::string>(1))};
    });
    if (!sets) return fail(fmt::format("Błąd wyszukiwania duplikatów: {}", db_text(sets.error())));
    return std::move(*sets);
}

Result<std::vector<DuplicateCopy>> load_duplicate_copies(db::Connection& connection, std::string_view nip,
                                                         std::string_view ksef_number) {
    auto copies = invoices::store::select_duplicate_copies(
        connection, nip, ksef_number, [](const db::Row& r) -> Result<DuplicateCopy> {
            // The order of the rows matters beyond this function: the first copy is the fallback
            // to keep, and the first usable name, date or note wins. The direction stays text, so
            // an unknown value can be skipped later instead of failing the whole load.
            DuplicateCopy copy;
            copy.id = TRY(r.get_at<std::int64_t>(0));
            copy.company_id = TRY(r.get_at<std::int64_t>(1));
            copy.direction = TRY(r.get_at<std::string>(2));
            copy.is_paid = TRY(r.get_at<std::int64_t>(3)) != 0;
            copy.payment_date = TRY(r.get_at<std::optional<std::string>>(4));
            copy.is_read = TRY(r.get_at<std::int64_t>(5)) != 0;
            copy.notes = TRY(r.get_at<std::optional<std::string>>(6));
            copy.payment_description = TRY(r.get_at<std::optional<std::string>>(7));
            copy.own_party_name = TRY(r.get_at<std::optional<std::string>>(8));
            copy.xml_content = TRY(r.get_at<std::optional<std::string>>(9));
            return copy;
        });
    if (!copies) return fail(fmt::format("Błąd odczytu kopii faktury {}: {}", ksef_number, db_text(copies.error())));
    return std::move(*copies);
}

// All stored names are tried before any XML is parsed. If copy 1 has just XML and copy 2 has the
// stored name "ACME", the answer is "ACME" and nothing is parsed. A blank stored name counts as
// missing.
std::optional<std::string> duplicate_set_party_name(const std::vector<DuplicateCopy>& copies) {
    for (const auto& copy : copies)
        if (copy.own_party_name)
            if (auto name = trimmed_name(*copy.own_party_name)) return name;
    // Second pass, reached when no copy has a usable stored name. A copy with no XML, an unknown
    // direction or unparsable XML is passed over, so one bad copy does not keep the others from
    // naming the set.
    for (const auto& copy : copies) {
        if (!copy.xml_content) continue;
        db::Direction direction;
        if (copy.direction == "issued")
            direction = db::Direction::Issued;
        else if (copy.direction == "received")
            direction = db::Direction::Received;
        else {
            log::warn(routing_log_target,
                      "backfill: faktura id={} ma nieprawidłowy kierunek '{}', pomijam przy ustalaniu nazwy", copy.id,
                      copy.direction);
            continue;
        }
        auto parsed = xml_parser::parse_fa_xml(*copy.xml_content);
        if (!parsed) {
            log::warn(routing_log_target,
                      "backfill: nie udało się sparsować XML faktury id={} przy ustalaniu nazwy: {}", copy.id,
                      parsed.error().text());
            continue;
        }
        if (auto name = own_party_name_from_invoice(*parsed, direction)) return name;
    }
    return std::nullopt;
}

namespace {

// Takes the first value that is not blank, in the order of the copies; the kept copy gets no
// preference. Notes of " ", "a" and "b" give "a". The value is returned untrimmed and by reference
// into `copies`, so that vector must outlive its use.
const std::optional<std::string>& first_present(const std::vector<DuplicateCopy>& copies,
                                                std::optional<std::string> DuplicateCopy::*member) {
    // Static because the function returns a reference, which needs an object that outlives the
    // call when no copy has a value.
    static const std::optional<std::string> none;
    for (const auto& copy : copies) {
        const auto& value = copy.*member;
        if (value && !util::is_blank(*value)) return value;
    }
    return none;
}

// Each invoice may hold one attachment of a type. Collapsing a set moves the
// attachments of the removed copies to the kept one; when two copies hold one
// type, one of the files would be lost with its row, so the set stays.
Result<bool> attachments_collide(db::Connection& connection, const DuplicateResolution& resolution) {
    // The removed copies are checked against each other too, since all their files end on the same
    // invoice. If copy 10 is kept and has none, but 11 and 12 both hold type A, the set still
    // collides.
    std::vector<std::int64_t> ids{resolution.keep_id};
    ids.insert(ids.end(), resolution.remove_ids.begin(), resolution.remove_ids.end());
    std::set<std::string> seen;
    for (auto id : ids) {
        auto types = TRY(invoices::store::attachment_types(connection, id));
        for (auto& type : types)
            if (!seen.insert(std::move(type)).second) return true;
    }
    return false;
}

} // namespace

// Decides what a collapse would do without writing anything. No name or no rule gives
// DuplicateUnresolved, which is an ordinary result; a failed Result means the lookup itself
// failed.
Result<SetResolution> resolve_duplicate_set(db::Connection& connection, std::string_view nip,
                                            const std::vector<DuplicateCopy>& copies) {
    auto name = duplicate_set_party_name(copies);
    // The test for an empty list also protects the call to front() below.
    if (!name || copies.empty()) return DuplicateUnresolved{};
    auto target = TRY(lookup_profile_route(connection, nip, *name));
    if (!target) return DuplicateUnresolved{};
    DuplicateResolution resolution;
    resolution.target_company_id = *target;
    // Prefers the copy the target company already owns. With the rule naming company 3, copies 10
    // (company 1) and 11 (company 3) keep 11 and remove 10. If no copy belongs to company 3, the
    // first, 10, is kept and collapse_set moves it to that company.
    auto kept = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.company_id == *target; });
    resolution.keep_id = kept != copies.end() ? kept->id : copies.front().id;
    // Runs over the kept copy as well, so its own flags join the merge. One paid or read copy is
    // enough to mark the survivor paid or read.
    for (const auto& copy : copies) {
        if (copy.id != resolution.keep_id) resolution.remove_ids.push_back(copy.id);
        resolution.any_paid = resolution.any_paid || copy.is_paid;
        resolution.any_read = resolution.any_read || copy.is_read;
    }
    resolution.payment_date = first_present(copies, &DuplicateCopy::payment_date);
    resolution.notes = first_present(copies, &DuplicateCopy::notes);
    resolution.payment_description = first_present(copies, &DuplicateCopy::payment_description);
    return resolution;
}

namespace {

// References from other rows that would block the delete of a removed copy
// or be cleared by it, in the order they are moved; the schedules' one
// (held by an area above this one) comes from the caller.
std::vector<OuterReference> moved_links(const OuterReference& schedules) {
    using invoices::store::InvoiceReference;
    // The inner lambda captures the enum by value because it is called long after this helper has
    // returned.
    auto of = [](InvoiceReference reference) {
        return OuterReference{invoices::store::reference_table(reference),
                              [reference](db::Connection& connection, std::int64_t kept, std::int64_t removed) {
                                  return invoices::store::repoint_invoice_reference(connection, reference, kept,
                                                                                    removed);
                              }};
    };
    return {of(InvoiceReference::CorrectionOriginal),
            of(InvoiceReference::Advance),
            schedules,
            of(InvoiceReference::Upo),
            of(InvoiceReference::RealizedAs),
            of(InvoiceReference::ParentProforma)};
}

// A set whose attachments cannot all move stays as it is.
Result<SetResolution> resolve_for_collapse(db::Connection& connection, const DuplicateSet& set,
                                           const std::vector<DuplicateCopy>& copies) {
    auto resolution = TRY(resolve_duplicate_set(connection, set.nip, copies));
    // Points into `resolution`, which therefore has to stay unchanged until the checks are done. A
    // set already unresolved is returned as it is, without reading attachments.
    auto* resolved = std::get_if<DuplicateResolution>(&resolution);
    if (!resolved) return resolution;
    auto collide = attachments_collide(connection, *resolved);
    if (!collide)
        return fail(fmt::format("Błąd odczytu załączników faktury {}: {}", set.ksef_number, collide.error().text()));
    if (*collide) {
        log::warn(routing_log_target,
                  "backfill: kopie faktury {} mają załączniki tego samego typu — zestaw pozostaje bez zmian, aby nie "
                  "utracić plików",
                  set.ksef_number);
        return DuplicateUnresolved{};
    }
    return resolution;
}

// Needs an open transaction, since a failure returns midway with some rows already changed. The
// order matters: settle the kept copy, then for each removed copy move its references and files,
// and delete its row last, when nothing listed still points at it.
Result<void> collapse_set(db::Connection& connection, const DuplicateSet& set, const DuplicateResolution& r,
                          const std::vector<OuterReference>& links, DuplicateBackfillResult& result) {
    auto kept =
        invoices::store::keep_duplicate_copy(connection, {r.keep_id, r.target_company_id, r.any_paid, r.any_read,
                                                          r.payment_date, r.notes, r.payment_description});
    if (!kept)
        return fail(fmt::format("Nie udało się zachować kopii faktury {}: {}", set.ksef_number, db_text(kept.error())));
    // The kept copy may have just changed company, so the files it already had must follow it.
    // Files of the removed copies are moved separately below, where both the invoice and the
    // company change.
    auto own_files = invoices::store::move_attachments_to_company(connection, r.keep_id, r.target_company_id);
    if (!own_files)
        return fail(
            fmt::format("Nie udało się przepiąć powiązań ({}): {}", "invoice_attachments", db_text(own_files.error())));
    for (auto removed : r.remove_ids) {
        for (const auto& link : links) {
            auto moved = link.move(connection, r.keep_id, removed);
            if (!moved)
                return fail(
                    fmt::format("Nie udało się przepiąć powiązań ({}): {}", link.table, db_text(moved.error())));
        }
        auto files = invoices::store::move_attachments(connection, removed, r.keep_id, r.target_company_id);
        if (!files)
            return fail(
                fmt::format("Nie udało się przepiąć powiązań ({}): {}", "invoice_attachments", db_text(files.error())));
        auto deleted = invoices::store::delete_invoice_row(connection, removed);
        if (!deleted)
            return fail(fmt::format("Nie udało się usunąć duplikatu faktury {}: {}", set.ksef_number,
                                    db_text(deleted.error())));
        // The counters run ahead of the commit. The caller returns them only after committing, so
        // a failed run reports no removals.
        ++result.removed_duplicates;
    }
    ++result.collapsed_sets;
    return {};
}

// Uses a connection of its own that ends with this function, so the callers acquire theirs for the
// transaction after this one is done with.
Result<std::vector<DuplicateSet>> sets_of(const db::Pool& pool) {
    auto connection = pool->acquire();
    if (!connection) return fail(fmt::format("Błąd wyszukiwania duplikatów: {}", db_text(connection.error())));
    return find_duplicate_sets(connection->get());
}

} // namespace

Result<DuplicateBackfillResult> run_backfill_duplicates(const db::Pool& pool, const OuterReference& schedules) {
    const auto links = moved_links(schedules);
    auto sets = TRY(sets_of(pool));
    auto connection = pool->acquire();
    if (!connection) return fail(fmt::format("Nie udało się rozpocząć transakcji: {}", db_text(connection.error())));
    // An immediate transaction takes SQLite's write lock at the start. The copies read below
    // therefore cannot be changed by another writer before they are merged, and the run does not
    // have to upgrade from a read lock halfway.
    auto transaction = db::Transaction::begin(connection->get(), db::Begin::Immediate);
    if (!transaction) return fail(fmt::format("Nie udało się rozpocząć transakcji: {}", db_text(transaction.error())));
    DuplicateBackfillResult result;
    for (const auto& set : sets) {
        // Copies are loaded here, inside the transaction, although the list of sets was read
        // before it. A set whose copies are gone by now loads empty and counts as unresolved.
        auto copies = TRY(load_duplicate_copies(connection->get(), set.nip, set.ksef_number));
        auto resolution = TRY(resolve_for_collapse(connection->get(), set, copies));
        // An undecided set is counted and the loop goes on; an error in any set leaves the
        // function before the commit, giving up the sets already merged.
        if (auto* resolved = std::get_if<DuplicateResolution>(&resolution))
            TRY(collapse_set(connection->get(), set, *resolved, links, result));
        else
            ++result.unresolved_sets;
    }
    auto committed = transaction->commit();
    if (!committed) return fail(fmt::format("Nie udało się zatwierdzić backfillu: {}", db_text(committed.error())));
    return result;
}

Result<DuplicateBackfillReport> preview_backfill_duplicates(const db::Pool& pool) {
    auto sets = TRY(sets_of(pool));
    auto connection = pool->acquire();
    if (!connection) return fail(fmt::format("Nie udało się rozpocząć transakcji: {}", db_text(connection.error())));
    // Deferred, because the preview only reads and has no need to hold the write lock while it
    // goes through the sets.
    auto transaction = db::Transaction::begin(connection->get(), db::Begin::Deferred);
    if (!transaction) return fail(fmt::format("Nie udało się rozpocząć transakcji: {}", db_text(transaction.error())));
    DuplicateBackfillReport report;
    report.duplicate_sets = static_cast<std::uint32_t>(sets.size());
    // Keyed by NIP and name, so several sets waiting for the same rule become one entry with a
    // count, and the report lists them sorted by NIP and then by name.
    std::map<std::pair<std::string, std::string>, std::uint32_t> unmapped;
    for (const auto& set : sets) {
        auto copies = TRY(load_duplicate_copies(connection->get(), set.nip, set.ksef_number));
        auto resolution = TRY(resolve_for_collapse(connection->get(), set, copies));
        if (auto* resolved = std::get_if<DuplicateResolution>(&resolution)) {
            ++report.resolved_sets;
            // Counts the copies that would go, not the sets: a resolved set of three copies adds
            // 2.
            report.removable_duplicates += static_cast<std::uint32_t>(resolved->remove_ids.size());
            continue;
        }
        ++report.unresolved_sets;
        // The resolution does not say why a set is undecided, so the name is worked out again.
        // Sets without any name are left out of the list, as no rule could be suggested for them,
        // but they remain in unresolved_sets.
        auto name = duplicate_set_party_name(copies);
        if (!name) continue;
        // A set held back by its attachments has a rule: it is no unmapped name.
        if (TRY(lookup_profile_route(connection->get(), set.nip, *name))) continue;
        // A new key starts at 0, so two undecided sets for the same NIP and name end with a count
        // of 2.
        ++unmapped[{set.nip, *name}];
    }
    // Ended explicitly so that a failing rollback is reported instead of returning a report as if
    // all went well.
    auto rolled_back = transaction->rollback();
    if (!rolled_back)
        return fail(fmt::format("Nie udało się wycofać transakcji podglądu: {}", db_text(rolled_back.error())));
    for (auto& [key, count] : unmapped) report.unmapped_names.push_back({key.first, key.second, count});
    return report;
}

} // namespace app_lib::ksef::profile_routing
