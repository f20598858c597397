// The company columns the invoice side reads and moves: the two numbering
// pools (pattern, next sequence, period of each), the Podmiot3 list filter,
// and the whole row read by the caller's own reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

struct NumberingColumns {
    std::string invoice_number_pattern;
    std::int64_t next_invoice_sequence = 1;
    std::string last_sequence_period;
    std::optional<std::string> correction_number_pattern;
    std::optional<std::int64_t> next_correction_sequence;
    std::optional<std::string> last_correction_period;
};
// The access layer's no-row failure without the company.
Result<NumberingColumns> read_numbering_columns(db::Connection& connection, std::int64_t company_id);

enum class NumberingPoolKind { Regular, Correction };
// A number of the period `period_key` was taken: the pool's next sequence
// becomes `next` in a new period (one with a key, after a stored one) and
// at least `next` otherwise; the period is stored. Answers the rows changed.
Result<std::int64_t> advance_numbering(db::Connection& connection, std::int64_t company_id, NumberingPoolKind pool,
                                       std::string_view period_key, std::int64_t next);

// The stored Podmiot3 filter: none without the company, an inner none when NULL.
Result<std::optional<std::optional<std::string>>> read_podmiot3_filter(db::Connection& connection,
                                                                       std::int64_t company_id);

// Every column of the company's row (removed or not), read by `reader`; the
// access layer's no-row failure without it.
template <class Reader> auto read_company_row_with(db::Connection& connection, std::int64_t id, Reader&& reader) {
    return connection.query_one("SELECT * FROM company_config WHERE id = ?", std::forward<Reader>(reader), id);
}

} // namespace app_lib::companies
