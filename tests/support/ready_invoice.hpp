// A ready invoice for tests that send one: issued to a buyer with a NIP,
// one line of 100 net at 23% VAT and its summary, waiting in the queue.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace test_support {

// The invoice's id.
std::int64_t insert_ready_invoice(app_lib::db::Connection& connection, std::int64_t company_id, std::string_view number,
                                  std::string_view issue_date = "2026-12-14");

} // namespace test_support
