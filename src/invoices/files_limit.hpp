// The largest file an invoice may carry. A backup holds each attached file as
// one member, and its reader takes no larger member: a file accepted here can
// always be kept in a backup and brought back from it.
#pragma once

#include <cstdint>

namespace app_lib::invoices::files {

inline constexpr std::uint64_t max_attachment_bytes = 512ull << 20;

} // namespace app_lib::invoices::files
