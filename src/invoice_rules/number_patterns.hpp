// Invoice number patterns: literal text with date tokens ({YYYY}, {YY}, {MM},
// {DD}) and one sequence token ({NNN}, {NN}, {N}); the numbers they write,
// the numbering period they restart in, and the sequence read back from a
// number. No database: the pools that use them are invoices/numbering.
//
// A compiled pattern is cached per pattern text for the process; it is
// compiled outside the cache's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view numbering_log_target = "app_lib::commands::invoices::numbering";

std::string format_invoice_number(std::string_view pattern, std::int64_t sequence, util::Date date);
// "" (never restarts), "2024" (yearly) or "2024-03" (monthly).
std::string sequence_period_key(std::string_view pattern, util::Date date);
// "%", "2024-%" or "2024-03-%": the issue dates of the period containing the date.
std::string period_date_like_pattern(std::string_view pattern, util::Date date);
// A compiled pattern: an anchored expression with the sequence in group 1.
class NumberRegex;
// Whole-text match; the captured sequence digits, or none.
std::optional<std::string_view> match_sequence(const NumberRegex& expression, std::string_view number);
Result<std::shared_ptr<const NumberRegex>> pattern_to_regex(std::string_view pattern);

// The largest sequence of every numbering (a number of a pool or of the
// pro-forma series, a typed next number, a stored counter): eighteen digits,
// so that the steps past it (the counter after a claim, a candidate after a
// taken one) stay far inside a signed 64-bit integer and never wrap.
inline constexpr std::int64_t max_sequence = 999'999'999'999'999'999;

// The running part of a stored number as its decimal digits give it: its
// value within the bound, or only that it lies past the bound (its digits
// say more than `max_sequence`, however many there are). Digits too many for
// a 64-bit integer are a number past the bound, never a text that is no number.
struct RunningNumber {
    std::int64_t value = 0; // 0 past the bound
    bool past_bound = false;
    friend bool operator==(const RunningNumber&, const RunningNumber&) = default;
};
inline constexpr RunningNumber running_number_past_bound{0, true};
// An optional sign, then one or more digits 0-9 and nothing else; none for any other text.
std::optional<RunningNumber> read_running_number(std::string_view text);
// The running number of a number written by the pattern; none when it does not match.
std::optional<RunningNumber> sequence_from_number(std::string_view pattern, std::string_view number);
// A typed or archived next number: "{label} musi być >= 1" below 1,
// "{label} musi być <= 999999999999999999" past the bound.
Result<void> check_sequence(std::int64_t value, std::string_view label);
// `sequence` when it is within the bound, else the refusal that the
// numbering reached its end ("Numeracja doszła do końca: …").
Result<std::int64_t> sequence_within_bound(std::int64_t sequence);
// The sequence after `sequence`, held to the bound as above.
Result<std::int64_t> sequence_after(std::int64_t sequence);

} // namespace app_lib::invoices
