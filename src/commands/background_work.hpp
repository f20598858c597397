// The front-end's view of background work per company: the switch
// `background_enabled`, and each active company's state (switch, stored
// credentials, the credential error that still applies, invoices waiting to
// be sent and being sent, as the service's status counts them, whether
// background work serves it: the loop's own list, and its last outcomes).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "commands/dispatcher.hpp"
#include "companies/credential_error.hpp"
#include "records/record.hpp"

namespace app_lib::commands::background_work {

struct CompanyBackgroundState {
    std::int64_t company_id = 0;
    bool background_enabled = false;
    bool has_credentials = false;
    std::optional<ksef::CredentialError> credential_error;
    std::int64_t ready_to_send_count = 0;
    // Issued invoices being sent now: out of the queue, not yet answered.
    std::int64_t sending_count = 0;
    // The company is on the list that background work goes through.
    bool served = false;
    // The company's last outcomes, the window's own and a failure this process
    // could not write; the service's status tells its own.
    std::optional<std::string> last_successful_sync_at;
    std::optional<std::string> last_failed_sync_at;
    std::optional<std::string> last_sync_failure;
    bool last_sync_failure_stands = false; // `ksef::sync_failure_stands`
    friend bool operator==(const CompanyBackgroundState&, const CompanyBackgroundState&) = default;
};
const records::RecordDesc& describe(const CompanyBackgroundState*);

Result<void> set_company_background_enabled(const CommandContext& context, std::int64_t company_id, bool enabled);
// Active companies in ascending id order; the first failure fails the whole answer.
Result<std::vector<CompanyBackgroundState>> list_background_states(const CommandContext& context);

std::vector<CommandRow> background_work_command_rows();

} // namespace app_lib::commands::background_work
