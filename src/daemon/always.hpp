// The start-up check of background mode `always`: the start-at-login entry
// exists, runs a working console command and has this version's text. What
// can be repaired is repaired; the outcome says what the user should be told.
#pragma once

#include <string>
#include <variant>

#include "daemon/login_start.hpp"

namespace app_lib::daemon {

struct RepairQuiet {
    friend bool operator==(const RepairQuiet&, const RepairQuiet&) = default;
};
struct RepairDone {
    std::string message;
    friend bool operator==(const RepairDone&, const RepairDone&) = default;
};
struct RepairFailed {
    std::string message;
    friend bool operator==(const RepairFailed&, const RepairFailed&) = default;
};
using RepairOutcome = std::variant<RepairQuiet, RepairDone, RepairFailed>;

RepairOutcome repair_login_entry(LoginStartBackend& backend);

} // namespace app_lib::daemon
