// Duplicate detection of a sent invoice: KSeF answered that it already holds
// an invoice with this number, so the invoice KSeF holds is fetched and
// compared with the one just sent on the four values that tell two invoices
// apart (buyer identifier, gross total, currency, issue date).
//
// Invariant: nothing here takes a duplicate as the same invoice unless both
// documents were read and agree; every failure to fetch or read gives a
// user text that asks for a check in KSeF. Nothing is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ksef/client.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

inline constexpr std::string_view duplicate_check_log_target = "app_lib::ksef::duplicate_check";

// The FA(3) document KSeF holds under the number.
KsefResult<std::string> fetch_invoice_by_ksef_number(const KsefClient& client, Token access_token,
                                                     std::string_view ksef_number);

// None when the documents agree, else the rejection text. `fetched` carries
// the fetch failure as its text.
std::optional<std::string> describe_duplicate_invoice(std::string_view sent_xml, const Result<std::string>& fetched,
                                                      std::string_view ksef_number);

// `which`: "wysłanej" or "pierwotnej".
std::string describe_unreadable_duplicate(std::string_view ksef_number, std::string_view which, std::string_view error);

} // namespace app_lib::ksef
