// Facts of the back-end that another area of the same process acts on,
// apart from the core events and their sinks: the area that establishes a
// fact announces it without knowing who follows, and an area above it
// follows it. The one fact so far: KSeF accepted an invoice (the mail area
// then sends the automatic e-mail).
//
// Followers are added at a program's start and stay for the process. An
// announcement calls each follower in the order added, on the announcing
// thread, outside the registry's lock; a follower hands longer work to a
// thread of its own. Announcing never fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "db/connection_pool.hpp"

namespace app_lib::core_events {

struct InvoiceAccepted {
    db::Pool pool; // the database the acceptance was recorded in
    std::filesystem::path data_dir;
    std::int64_t company_id = 0;
    std::int64_t invoice_id = 0;
};

using InvoiceAcceptedFollower = std::function<void(const InvoiceAccepted&)>;

void follow_invoice_accepted(InvoiceAcceptedFollower follower);
void announce_invoice_accepted(const InvoiceAccepted& accepted) noexcept;

} // namespace app_lib::core_events
