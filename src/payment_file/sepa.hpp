// The SEPA credit-transfer file: an ISO 20022 pain.001.001.03 document in
// UTF-8 that debits the company's account once per transfer.
//
// Invariants: one group header over all transfers; one payment-information
// block per execution date, in the order the dates first appear, so every
// transfer is requested for its own date; transactions keep list order
// within their block and their position in the list in EndToEndId. Limits
// (35, 70, 140 characters) count characters before XML escaping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "payment_file/transfer.hpp"
#include "util/result.hpp"

namespace app_lib::payment_file {

Result<std::string> build_sepa_file(const std::vector<PaymentTransfer>& transfers);

// "przelewy_sepa_{date}.xml", date as YYYYMMDD.
std::string sepa_file_name(std::string_view date_digits);

} // namespace app_lib::payment_file
