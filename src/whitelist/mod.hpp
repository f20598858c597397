// What every white-list feature starts from: whether checks may run at all
// (only while the active KSeF environment is production), the shape of the
// check input of a received invoice (the seller's valid NIP and the
// invoice's valid NRBs) and of an account's state as the journal gives it.
// The invoice side reads the input and the view (invoices/whitelist_accounts.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "records/record.hpp"
#include "util/result.hpp"
#include "whitelist/account_status.hpp"

namespace app_lib::whitelist {

enum class WhitelistAvailability : std::uint8_t { Available, Unavailable };
const records::EnumDesc& describe_enum(const WhitelistAvailability*);

// The white list answers for production data only.
WhitelistAvailability whitelist_availability(db::KsefEnvironment environment);
inline bool whitelist_checks_available(db::KsefEnvironment environment) {
    return whitelist_availability(environment) == WhitelistAvailability::Available;
}

// One received invoice's check input: the seller's NIP (10 digits, valid)
// and its distinct valid NRBs in display order.
struct InvoiceAccounts {
    std::string nip;
    std::vector<std::string> accounts;
    std::int64_t invoice_id = 0;
    friend bool operator==(const InvoiceAccounts&, const InvoiceAccounts&) = default;
};

// One account of an invoice with its state.
struct AccountWhitelistStatus {
    std::string nrb;
    AccountWhitelistCheck check;
    friend bool operator==(const AccountWhitelistStatus&, const AccountWhitelistStatus&) = default;
};
// Written flat: `nrb`, then the check's fields.
nlohmann::ordered_json account_whitelist_status_value(const AccountWhitelistStatus& status);

} // namespace app_lib::whitelist
