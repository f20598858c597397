// The database work that has to be done before a program may serve commands:
// open the active environment's database, take out of the send queue the
// corrections KSeF would refuse, decide the active company and build AppState.
//
// Only the open can fail; every later problem is logged and the step goes on.
// The queue check and the company resolution never fail and are run again by
// the environment switch on the database it opens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "util/result.hpp"

namespace app_lib::startup {

inline constexpr const char* queue_check_label = "Sprawdzenie kolejki wysyłki przy starcie";

// Opens the database, checks the send queue, resolves the company and builds
// the state with the given process kind; the returned documents wait in the
// state's queue-returned notices. Fails only with the open's text.
Result<app_state::SharedAppState> run_startup_db_tasks(const std::filesystem::path& data_dir,
                                                       std::string_view process_kind, db::KsefEnvironment environment);

// Issued ready_to_send corrections without a correction link go back to
// draft with the reason in ksef_send_error; the documents in ascending id.
std::vector<app_state::ReturnedToDraft> check_send_queue_at_startup(const db::Pool& pool);

// The stored active_company_id if it names an active company, else the
// lowest active company, else none. Writes nothing. A database that cannot
// be read counts as none here, logged; `read_active_company_id` returns its
// failure instead, so that a caller tells an unreadable database apart from
// one without a company.
std::optional<std::int64_t> resolve_active_company_id(const db::Pool& pool);
Result<std::optional<std::int64_t>> read_active_company_id(const db::Pool& pool);

} // namespace app_lib::startup
