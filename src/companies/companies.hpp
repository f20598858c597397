// The companies a user keeps in the active environment's database: loading a
// company's row, creating, listing, removing and changing companies, and the
// per-company KSeF context and invoice settings.
//
// Companies are never deleted: removal sets `is_active` to 0, and every write
// of a row sets `updated_at`. A change checks everything first and then writes
// one UPDATE, so a refused change leaves the row as it was. The active company
// id of the state is set only by a creation while none is active and cleared
// only when its row is found gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state_fwd.hpp"
#include "companies/store.hpp"
#include "db/connection_pool.hpp"
#include "db/models/company_config.hpp"
#include "db/models/company_row.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

inline constexpr std::string_view companies_target = "app_lib::commands::companies";

inline constexpr const char* company_missing_text = "Firma nie istnieje lub została usunięta";

using db::models::read_company_config_row;

// "Firma o ID {} nie istnieje lub jest nieaktywna"
std::string inactive_company_text(std::int64_t id);
inline constexpr const char* invoice_pattern_text =
    "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})";

// Any company, removed ones included; no row is the access layer's no-row text.
Result<db::models::CompanyConfig> load_company_by_id(const db::Pool& pool, std::int64_t id);
// A company in use; a missing or removed one fails with inactive_company_text.
Result<db::models::CompanyConfig> load_active_company_by_id(const db::Pool& pool, std::int64_t id);
Result<db::models::CompanyConfig> load_company_by_id(db::Connection& connection, std::int64_t id);
Result<db::models::CompanyConfig> load_active_company_by_id(db::Connection& connection, std::int64_t id);
// That a company in use has the id, its record left unread: a start that
// only picks the company does not fail on a column that only some command
// needs. A missing or removed one fails with inactive_company_text.
Result<void> require_active_company(const db::Pool& pool, std::int64_t id);

// The company's name for logs and events; "Firma {id}" when it cannot be had. Never fails.
std::string load_company_name(const db::Pool& pool, std::int64_t company_id);

// What no company may hold, whichever door it comes through: a text longer
// than the FA(3) field it is written into, or a NIP that is none. The NIP
// is left in its ten-digit form.
Result<void> check_company_fields(db::models::CreateCompanyPayload& payload);
// The names of the two typed next numbers in their refusals.
inline constexpr std::string_view invoice_sequence_label = "Numer sekwencyjny";
inline constexpr std::string_view correction_sequence_label = "Numer sekwencyjny korygujących";
// The next numbers a document brings (a configuration file, a backup), held
// to the bounds the settings hold a typed one to.
Result<void> check_numbering_counters(std::optional<std::int64_t> next_invoice_sequence,
                                      std::optional<std::int64_t> next_correction_sequence);
Result<void> check_company_fields(db::models::UpdateCompanyConfigPayload& payload);

// Which command changes the company: they differ in the correction fields
// they take, the context of a failed write and the reload.
enum class UpdateTarget { GivenCompany, ActiveCompany };

// Checks every given field, then writes them in one statement and reloads the
// company. An empty change writes nothing.
Result<db::models::CompanyConfig> apply_company_update(const db::Pool& pool, std::int64_t id,
                                                       const db::models::UpdateCompanyConfigPayload& payload,
                                                       UpdateTarget target);
// The same on the caller's connection, inside the caller's transaction.
Result<db::models::CompanyConfig> apply_company_update(db::Connection& connection, std::int64_t id,
                                                       const db::models::UpdateCompanyConfigPayload& payload,
                                                       UpdateTarget target);

} // namespace app_lib::companies
