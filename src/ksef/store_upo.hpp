// What the search for a lost UPO remembers between runs, per company: which
// session each KSeF number was sent in (`ksef_session_invoices`), the final
// sessions whose invoice list has been read whole (`ksef_scanned_sessions`),
// and the final sessions that answered a UPO request for a number with
// "absent" (`ksef_upo_probe_misses`). Rows are only added or replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

// The session the KSeF number was sent in; none when it is not known.
Result<std::optional<std::string>> select_invoice_session(db::Connection& connection, std::int64_t company_id,
                                                          std::string_view ksef_number);
Result<std::int64_t> remember_session_invoice(db::Connection& connection, std::int64_t company_id,
                                              std::string_view ksef_number, std::string_view session_reference_number);
// The sessions not worth reading again for the KSeF number: the scanned ones
// and those that answered it with "absent".
Result<std::vector<std::string>> select_sessions_to_skip(db::Connection& connection, std::int64_t company_id,
                                                         std::string_view ksef_number);
Result<std::int64_t> mark_session_scanned(db::Connection& connection, std::int64_t company_id,
                                          std::string_view session_reference_number);
Result<std::int64_t> record_upo_probe_miss(db::Connection& connection, std::int64_t company_id,
                                           std::string_view ksef_number, std::string_view session_reference_number);

} // namespace app_lib::ksef
