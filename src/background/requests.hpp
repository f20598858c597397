// The request slot of the automatic sync loop: pending sync-now and send-now
// requests, the marks of requests that already received a deferral notice,
// and the wake-up signal. One slot per background task set; the service's
// "/sync-now" and "/send-now" handlers post into the same object.
#pragma once

#include <chrono>
#include <stop_token>

#include "daemon/control.hpp"

namespace app_lib::background {

using daemon::AllCompanies;
using daemon::BackgroundRequests;
using daemon::CompanyRequest;

// Ends when a request was posted (also one posted before the wait began),
// when the duration has elapsed, or at a stop.
void wait_for_request_or_timeout(BackgroundRequests& requests, std::chrono::nanoseconds duration,
                                 const std::stop_token& shutdown);

} // namespace app_lib::background
