#include "background/requests.hpp"

namespace app_lib::background {

void wait_for_request_or_timeout(BackgroundRequests& requests, std::chrono::nanoseconds duration,
                                 const std::stop_token& shutdown) {
    (void)requests.wait_for_wake(duration, shutdown);
}

} // namespace app_lib::background
