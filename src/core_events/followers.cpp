/*
 * Holds a process-wide list of callbacks and calls them, in the order added, when an invoice is
 * accepted. Registration and announcement share the list under one mutex.
 */
#include "core_events/followers.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include "util/log.hpp"

namespace app_lib::core_events {

namespace {

constexpr std::string_view followers_target = "app_lib::core_events";

std::mutex followers_mutex;

std::vector<InvoiceAcceptedFollower>& accepted_followers() {
    // Created on first use, so registering does not depend on the order in which globals are
    // initialised.
    static std::vector<InvoiceAcceptedFollower> followers;
    return followers;
}

} // namespace

void follow_invoice_accepted(InvoiceAcceptedFollower follower) {
    std::lock_guard lock(followers_mutex);
    accepted_followers().push_back(std::move(follower));
}

void announce_invoice_accepted(const InvoiceAccepted& accepted) noexcept {
    try {
        std::vector<InvoiceAcceptedFollower> followers;
        {
            std::lock_guard lock(followers_mutex);
            // Works from a copy so that callbacks run unlocked; one that registered another
            // follower under the lock would deadlock.
            followers = accepted_followers();
        }
        for (const auto& follower : followers) follower(accepted);
    } catch (const std::exception& e) {
        log::error(followers_target, "Invoice {}: a follower of its acceptance failed: {}", accepted.invoice_id,
                   e.what());
    }
}

} // namespace app_lib::core_events
