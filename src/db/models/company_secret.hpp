// The company payloads' secrets (the KSeF token, the SMTP password) are the
// shared `Secret`; the payload records that hold one have no JSON writer.
#pragma once

#include "util/secret.hpp"

namespace app_lib::db::models {
using app_lib::Secret;
} // namespace app_lib::db::models
