// The contractor register: the buyers and sellers a company names on its
// invoices, its own ones (`company_id` set) together with the shared ones
// (`company_id` NULL) that every company sees.
//
// Every query for a company selects "company_id = ? OR company_id IS NULL"
// and, except where a listing asks for all rows, `is_active = 1`; a
// contractor of another company behaves as if it did not exist. Rows are
// never removed: deleting clears `is_active`. A creation (duplicate checks
// and insert) and an update (stored country read and write) each run in one
// write transaction, so two writers cannot both pass the duplicate check;
// other statements run one by one. A database failure reaches the caller as
// the database layer's own text unless a prefix is named below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/models/invoice.hpp"
#include "db/models/registers.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::registers::contractors {

inline constexpr std::string_view log_target = "app_lib::commands::contractors";

enum class DuplicateMatchType : std::uint8_t { Nip, Name };
const records::EnumDesc& describe_enum(const DuplicateMatchType*);

struct ContractorDuplicateMatch {
    db::models::Contractor contractor;
    DuplicateMatchType match_type = DuplicateMatchType::Nip;
    friend bool operator==(const ContractorDuplicateMatch&, const ContractorDuplicateMatch&) = default;
};
const records::RecordDesc& describe(const ContractorDuplicateMatch*);

// A row of "SELECT * FROM contractors", columns found by name. A stored
// e-mail language other than exactly "pl", "en" or "de" reads as "pl" with
// a warning; a column that cannot be read as its type fails.
Result<db::models::Contractor> read_contractor_row(const db::Row& row);

// An active contractor of the company or a shared one, else
// "Kontrahent o ID {id} nie istnieje lub został usunięty".
Result<db::models::Contractor> fetch_active_contractor(const db::Pool& pool, std::int64_t company_id,
                                                       std::int64_t contractor_id);
Result<db::models::Contractor> fetch_active_contractor(db::Connection& connection, std::int64_t company_id,
                                                       std::int64_t contractor_id);
// The first active, visible contractor with exactly this NIP / this name
// (ASCII case ignored), or none.
Result<std::optional<db::models::Contractor>> find_contractor_by_nip(const db::Pool& pool, std::string_view nip,
                                                                     std::int64_t company_id);
Result<std::optional<db::models::Contractor>> find_contractor_by_name(const db::Pool& pool, std::string_view name,
                                                                      std::int64_t company_id);

// The invoice save's buyer remembered in the register: the visible active
// contractor with the snapshot's (trimmed) NIP refreshed from the snapshot,
// or a new contractor of the company. Runs on the caller's connection,
// outside any transaction of its own.
Result<std::int64_t> upsert_contractor_by_nip(db::Connection& connection,
                                              const db::models::ContractorSnapshot& snapshot, std::int64_t company_id);

// What no contractor may hold, whichever door it comes through (create,
// update, the configuration import): a name blank to the eye, a text the
// invoice's text rule refuses, a Polish postal code not in the form NN-NNN,
// an e-mail address not in its plain form, an identifier type the register
// does not know, or a Polish NIP that is none. Each refusal is of kind
// Invalid and names the payload's key. The NIP comes back in its ten-digit
// form and a blank identifier type as none (the default, NIP).
Result<db::models::CreateContractorPayload> checked_contractor(db::models::CreateContractorPayload payload);

// A stored contractor's values as a payload, for the doors that bring stored
// rows back (the configuration import, the backup restore) through the check above.
db::models::CreateContractorPayload contractor_payload(const db::models::Contractor& k);

// The operations behind the commands, on one company.
Result<std::vector<db::models::Contractor>> list_contractors_for_company(const db::Pool& pool, std::int64_t company_id,
                                                                         const std::optional<std::string>& search,
                                                                         bool active_only);
Result<db::models::Contractor> create_contractor_for_company(const db::Pool& pool, std::int64_t company_id,
                                                             const db::models::CreateContractorPayload& payload);
Result<db::models::Contractor> update_contractor_for_company(const db::Pool& pool, std::int64_t company_id,
                                                             std::int64_t id,
                                                             const db::models::CreateContractorPayload& payload);
Result<void> delete_contractor_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t id);
// Creation, update and deletion on the caller's connection, inside the
// caller's transaction (the pool forms above open their own).
Result<db::models::Contractor> create_contractor_for_company(db::Connection& connection, std::int64_t company_id,
                                                             const db::models::CreateContractorPayload& payload);
Result<db::models::Contractor> update_contractor_for_company(db::Connection& connection, std::int64_t company_id,
                                                             std::int64_t id,
                                                             const db::models::CreateContractorPayload& payload);
Result<void> delete_contractor_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t id);
Result<std::optional<ContractorDuplicateMatch>>
check_contractor_duplicate_for_company(const db::Pool& pool, std::int64_t company_id,
                                       const std::optional<std::string>& nip, std::string_view name);

} // namespace app_lib::registers::contractors
