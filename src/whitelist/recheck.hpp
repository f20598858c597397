// The user's re-check: brings the white-list journal up to date for the
// sellers and accounts of a set of invoices, asking the service only what
// today's journal does not already answer, within the user's daily quota.
//
// NIPs and (NIP, NRB) pairs are deduplicated and sorted before any request;
// searches go 30 NIPs a request and their rows are written one transaction
// a batch, account rows one by one. Once the service reports its daily
// limit no further request of either kind leaves in the run; a quota
// refusal stops only its own kind. Every row written has source "manual".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "util/result.hpp"
#include "whitelist/client.hpp"
#include "whitelist/mod.hpp"
#include "whitelist/store.hpp"

namespace app_lib::whitelist {

struct RecheckResult {
    WhitelistJournal journal; // loaded at the start, with every row the run added
    bool rate_limited = false;
};

Result<RecheckResult> recheck_whitelist(const db::Pool& pool, WhitelistClient& client,
                                        const std::filesystem::path& data_dir,
                                        const std::vector<InvoiceAccounts>& entries, std::string_view today,
                                        std::int64_t company_id);

// No successful search of today for the NIP.
bool needs_subject_search(const WhitelistJournal& journal, std::string_view nip, std::string_view today);
// The latest successful answer shows an active VAT payer with virtual
// accounts whose list lacks the NRB, and no answered check of it today.
bool needs_account_check(const WhitelistJournal& journal, std::string_view nip, std::string_view nrb,
                         std::string_view today);
// The latest subject row without an error (of equal instants the later in the list), or none.
const SubjectCheckRow* latest_subject_answer(std::span<const SubjectCheckRow> rows);

} // namespace app_lib::whitelist
