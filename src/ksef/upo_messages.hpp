// The user's texts of a UPO look-up that found no receipt, and the file name
// of a saved receipt. No I/O; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ksef/client.hpp"
#include "ksef/upo_lookup.hpp"

namespace app_lib::invoices {

std::string upo_lookup_error_message(const ksef::KsefError& error);
// Why a look-up that KSeF answered gave no UPO, in the words of every door
// (the user's fetch, the acceptance of a send): not produced yet, not given
// by the session, or no session found; none for a UPO found.
std::optional<std::string> upo_missing_message(const ksef::UpoLookupOutcome& outcome);
std::string upo_sessions_exhausted_message(std::uint64_t sessions_scanned, bool more_remaining);
std::string upo_not_in_session_message(std::string_view session_reference, std::uint16_t http_status);
// "UPO_{number}.xml" with every character other than ASCII letters, digits and "-" as "_"; else "UPO.xml".
std::string upo_file_name(const std::optional<std::string>& document_number);

} // namespace app_lib::invoices
