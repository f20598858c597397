// The register rows an invoice refers to: the contractor it copies its buyer
// from and the company accounts it copies its payment accounts from. Readers
// take the caller's row mapper (registers/contractors.hpp and
// registers/bank_accounts.hpp read the rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::registers {

// Every column of the company's own or a shared contractor; none without it.
template <class Reader>
auto select_visible_contractor(db::Connection& connection, std::int64_t id, std::int64_t company_id, Reader&& reader) {
    return connection.query_optional(
        "SELECT * FROM contractors WHERE id = ? AND (company_id = ? OR company_id IS NULL)",
        std::forward<Reader>(reader), id, company_id);
}
// Column 0: the NIP of the company's own contractor, read by `reader`; none without it.
template <class Reader>
auto select_contractor_nip(db::Connection& connection, std::int64_t id, std::int64_t company_id, Reader&& reader) {
    return connection.query_optional("SELECT nip FROM contractors WHERE id = ? AND company_id = ?",
                                     std::forward<Reader>(reader), id, company_id);
}
// A shared contractor an invoice was saved with becomes the company's own.
Result<std::int64_t> adopt_shared_contractor(db::Connection& connection, std::int64_t id, std::int64_t company_id);

// Every column of one of the company's accounts (active or not); none without it.
template <class Reader>
auto select_company_bank_account(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                 Reader&& reader) {
    return connection.query_optional("SELECT * FROM bank_accounts WHERE id = ? AND company_id = ?",
                                     std::forward<Reader>(reader), id, company_id);
}
// The company's default account in use for the upper-cased currency, the lowest id first.
Result<std::optional<std::int64_t>> default_bank_account_id(db::Connection& connection, std::int64_t company_id,
                                                            std::string_view currency_code);

} // namespace app_lib::registers
