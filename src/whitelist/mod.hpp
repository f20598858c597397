// What every white-list feature starts from: whether checks may run at all
// (only while the active KSeF environment is production), the check input of
// received invoices (the seller's valid NIP and the invoice's valid NRBs),
// and the state of each such account as the journal gives it, without
// asking the service.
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

// Received invoices of the company only; ascending ids within each chunk of 500.
Result<std::vector<InvoiceAccounts>> invoice_accounts_for_whitelist(const db::Pool& pool, std::int64_t company_id,
                                                                    const std::vector<std::int64_t>& invoice_ids);

// One account of an invoice with its state.
struct AccountWhitelistStatus {
    std::string nrb;
    AccountWhitelistCheck check;
    friend bool operator==(const AccountWhitelistStatus&, const AccountWhitelistStatus&) = default;
};
// Written flat: `nrb`, then the check's fields.
nlohmann::ordered_json account_whitelist_status_value(const AccountWhitelistStatus& status);

// Each invoice with check input and its accounts' states; asks the service nothing.
Result<std::map<std::int64_t, std::vector<AccountWhitelistStatus>>>
invoice_whitelist_view(const db::Pool& pool, std::int64_t company_id, const std::vector<std::int64_t>& invoice_ids);

// The invoices among the ids with at least one account in state "not_listed".
Result<std::unordered_set<std::int64_t>> whitelist_alert_invoice_ids(const db::Pool& pool,
                                                                     const std::vector<std::int64_t>& invoice_ids,
                                                                     std::int64_t company_id);

} // namespace app_lib::whitelist
