// Company profiles that share one NIP: which profile owns a synchronised
// document, the user's rules that decide it, the queue of documents no rule
// decides, and the collapse of one KSeF document stored under several such
// profiles into one copy.
//
// Invariants: routing by name runs only while the preference
// `split_profiles_by_name` reads exactly "true" (every other way of reading
// it means off); a rule matches its NIP and party name exactly (the NIP is
// the syncing profile's trimmed NIP, the name the document's trimmed
// own-party name); a document is parked at most once per NIP and the first
// parking keeps its name and XML. The routing statements run on the
// connection of the store's transaction and return their texts unlogged.
// The duplicate collapse is one write transaction: every resolved set or
// nothing; it never deletes a copy whose attachments the kept copy cannot
// take over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "fa3/fa_invoice.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::profile_routing {

inline constexpr std::string_view routing_log_target = "app_lib::ksef::profile_routing";

// ---- rules and the preference

// Never fails: a missing row, another text or a database error all mean off.
bool read_split_profiles_enabled(db::Connection& connection);
bool read_split_profiles_enabled(const db::Pool& pool);

// The company of the rule for (NIP, party name), compared exactly.
Result<std::optional<std::int64_t>> lookup_profile_route(db::Connection& connection, std::string_view nip,
                                                         std::string_view party_name);

// ---- routing a synchronised document

struct RouteToCompany {
    std::int64_t company_id = 0;
    friend bool operator==(const RouteToCompany&, const RouteToCompany&) = default;
};
struct RouteUnassigned {
    std::string nip;
    std::optional<std::string> party_name;
    friend bool operator==(const RouteUnassigned&, const RouteUnassigned&) = default;
};
using RouteDecision = std::variant<RouteToCompany, RouteUnassigned>;

// The seller's name of an issued document, the buyer's of a received one;
// trimmed, none when blank or when a received document has no buyer.
std::optional<std::string> own_party_name_from_invoice(const xml_parser::ParsedFaInvoice& invoice,
                                                       db::Direction direction);

Result<RouteDecision> route_synced_document(db::Connection& connection, std::int64_t syncing_company_id,
                                            const xml_parser::ParsedFaInvoice& invoice, db::Direction direction);
Result<std::optional<std::string>> read_company_nip(db::Connection& connection, std::int64_t company_id);
Result<std::int64_t> count_active_profiles_with_nip(db::Connection& connection, std::string_view nip);
// Whether a profile whose stored NIP is exactly `nip` (active or not) holds the KSeF number.
Result<bool> exists_in_nip_group(db::Connection& connection, std::string_view nip, std::string_view ksef_number);
Result<void> park_for_assignment(db::Connection& connection, std::string_view nip,
                                 const std::optional<std::string>& party_name, db::Direction direction,
                                 std::string_view ksef_number, std::string_view xml);

// ---- records of the routing commands

struct ProfileNameRoute {
    std::int64_t id = 0;
    std::string nip;
    std::string party_name;
    std::int64_t company_id = 0;
    std::string company_name;
    friend bool operator==(const ProfileNameRoute&, const ProfileNameRoute&) = default;
};
const records::RecordDesc& describe(const ProfileNameRoute*);

struct PendingAssignmentGroup {
    std::string nip;
    std::string party_name;
    std::uint32_t count = 0;
    bool has_issued = false;
    bool has_received = false;
    friend bool operator==(const PendingAssignmentGroup&, const PendingAssignmentGroup&) = default;
};
const records::RecordDesc& describe(const PendingAssignmentGroup*);

Result<std::vector<ProfileNameRoute>> list_profile_routes(db::Connection& connection);
Result<std::vector<PendingAssignmentGroup>> list_pending_assignment_groups(db::Connection& connection);

// ---- duplicates across profiles of one NIP

struct DuplicateSet {
    std::string nip;
    std::string ksef_number;
};

struct DuplicateCopy {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string direction;
    bool is_paid = false;
    std::optional<std::string> payment_date;
    bool is_read = false;
    std::optional<std::string> notes;
    std::optional<std::string> payment_description;
    std::optional<std::string> own_party_name;
    std::optional<std::string> xml_content;
};

struct DuplicateResolution {
    std::int64_t target_company_id = 0;
    std::int64_t keep_id = 0;
    std::vector<std::int64_t> remove_ids;
    bool any_paid = false;
    bool any_read = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> notes;
    std::optional<std::string> payment_description;
};

struct DuplicateUnresolved {};
using SetResolution = std::variant<DuplicateResolution, DuplicateUnresolved>;

Result<std::vector<DuplicateSet>> find_duplicate_sets(db::Connection& connection);
Result<std::vector<DuplicateCopy>> load_duplicate_copies(db::Connection& connection, std::string_view nip,
                                                         std::string_view ksef_number);
// Stored names before any XML; logs what it skips.
std::optional<std::string> duplicate_set_party_name(const std::vector<DuplicateCopy>& copies);
Result<SetResolution> resolve_duplicate_set(db::Connection& connection, std::string_view nip,
                                            const std::vector<DuplicateCopy>& copies);

struct DuplicateBackfillResult {
    std::uint32_t collapsed_sets = 0;
    std::uint32_t removed_duplicates = 0;
    std::uint32_t unresolved_sets = 0;
    friend bool operator==(const DuplicateBackfillResult&, const DuplicateBackfillResult&) = default;
};
const records::RecordDesc& describe(const DuplicateBackfillResult*);

struct UnmappedName {
    std::string nip;
    std::string party_name;
    std::uint32_t count = 0;
    friend bool operator==(const UnmappedName&, const UnmappedName&) = default;
};
const records::RecordDesc& describe(const UnmappedName*);

struct DuplicateBackfillReport {
    std::uint32_t duplicate_sets = 0;
    std::uint32_t resolved_sets = 0;
    std::uint32_t unresolved_sets = 0;
    std::uint32_t removable_duplicates = 0;
    std::vector<UnmappedName> unmapped_names;
    friend bool operator==(const DuplicateBackfillReport&, const DuplicateBackfillReport&) = default;
};
const records::RecordDesc& describe(const DuplicateBackfillReport*);

// A table of an area above this one whose rows refer to an invoice: its name
// for the failure's text, and the statement that points the references to a
// removed copy at the kept one (the rows changed).
struct OuterReference {
    std::string_view table;
    std::function<Result<std::int64_t>(db::Connection&, std::int64_t kept, std::int64_t removed)> move;
};

// Collapses every set a rule decides, in one "BEGIN IMMEDIATE" transaction;
// `schedules` moves the recurring schedules' references.
Result<DuplicateBackfillResult> run_backfill_duplicates(const db::Pool& pool, const OuterReference& schedules);
// What a run would do; its transaction always rolls back.
Result<DuplicateBackfillReport> preview_backfill_duplicates(const db::Pool& pool);

} // namespace app_lib::ksef::profile_routing
