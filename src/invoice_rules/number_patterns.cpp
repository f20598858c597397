// GCC 12 reports a false "may be used uninitialized" inside <regex>'s own
// automaton code at -O1; the expressions here are built and used normally.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "invoice_rules/number_patterns.hpp"

#include <charconv>
#include <mutex>
#include <regex>
#include <unordered_map>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::invoices {

// The header only declares this type, which keeps <regex> out of the files that include it. The
// constructor throws std::regex_error on a bad expression; pattern_to_regex turns that into a
// failed Result.
class NumberRegex {
  public:
    explicit NumberRegex(const std::string& expression) : regex(expression, std::regex::ECMAScript) {}
    std::regex regex;
};

std::optional<std::string_view> match_sequence(const NumberRegex& expression, std::string_view number) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(number.begin(), number.end(), match, expression.regex)) return std::nullopt;
    // Group 1 holds at least one digit, because every sequence piece demands one, so its first
    // iterator can be dereferenced. The returned view points into `number` and must not outlive
    // that text.
    return std::string_view(&*match[1].first, static_cast<std::size_t>(match[1].length()));
}

namespace {

int year_of(util::Date date) { return static_cast<int>(date.year()); }
unsigned month_of(util::Date date) { return static_cast<unsigned>(date.month()); }
unsigned day_of(util::Date date) { return static_cast<unsigned>(date.day()); }

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

enum class Period { None, Year, Month };

Period period_of(std::string_view pattern) {
    // The month is tested first because a pattern with both month and year restarts monthly. {DD}
    // alone gives no period, so such a numbering never restarts.
    if (contains(pattern, "{MM}")) return Period::Month;
    if (contains(pattern, "{YYYY}") || contains(pattern, "{YY}")) return Period::Year;
    return Period::None;
}

struct Token {
    std::string_view text;
    std::string_view piece; // date tokens: the expression; sequence tokens: the group's inside
    bool sequence;
};
// Sequence pieces set a minimum width but no maximum, matching the padding of
// format_invoice_number: {NNN} writes 7 as 007 and 1000 as 1000, and both are read back, while a
// bare 7 is not. The closing brace keeps {N} from matching the start of {NN}, so the order of the
// entries is free.
constexpr Token tokens[] = {
    {"{YYYY}", R"(\d{4})", false}, {"{YY}", R"(\d{2})", false},  {"{MM}", R"(\d{2})", false},
    {"{DD}", R"(\d{2})", false},   {"{NNN}", R"(\d{3,})", true}, {"{NN}", R"(\d{2,})", true},
    {"{N}", R"(\d+)", true},
};

bool is_regex_meta(char c) { return std::string_view(R"(\^$.|?*+()[]{}-/)").find(c) != std::string_view::npos; }

// Guards the map below. Entries are shared pointers to const objects, so a caller copies one under
// the lock and matches with it after release.
std::mutex cache_mutex;
std::unordered_map<std::string, std::shared_ptr<const NumberRegex>>& regex_cache() {
    static std::unordered_map<std::string, std::shared_ptr<const NumberRegex>> cache;
    return cache;
}

} // namespace

// Each token is replaced wherever it occurs, and the inserted numbers contain no braces, so a
// later step cannot alter them. "FV/{NNN}/{MM}/{YYYY}" with sequence 7 in March 2024 gives
// "FV/007/03/2024". The pattern is not validated here.
std::string format_invoice_number(std::string_view pattern, std::int64_t sequence, util::Date date) {
    std::string out(pattern);
    util::replace_all(out, "{YYYY}", fmt::format("{:04}", year_of(date)));
    // The second modulo keeps the result within 0 to 99 for negative years too: -5 becomes 95.
    util::replace_all(out, "{YY}", fmt::format("{:02}", ((year_of(date) % 100) + 100) % 100));
    util::replace_all(out, "{MM}", fmt::format("{:02}", month_of(date)));
    util::replace_all(out, "{DD}", fmt::format("{:02}", day_of(date)));
    util::replace_all(out, "{NNN}", fmt::format("{:03}", sequence));
    util::replace_all(out, "{NN}", fmt::format("{:02}", sequence));
    util::replace_all(out, "{N}", fmt::format("{}", sequence));
    return out;
}

std::string sequence_period_key(std::string_view pattern, util::Date date) {
    switch (period_of(pattern)) {
    case Period::Month: return fmt::format("{}-{:02}", year_of(date), month_of(date));
    case Period::Year: return fmt::format("{}", year_of(date));
    case Period::None: break;
    }
    return {};
}

// Uses the same period_of as sequence_period_key, so the dates searched and the counter key cover
// the same period. The match relies on dates written as year-month-day text.
std::string period_date_like_pattern(std::string_view pattern, util::Date date) {
    switch (period_of(pattern)) {
    case Period::Month: return fmt::format("{}-{:02}-%", year_of(date), month_of(date));
    case Period::Year: return fmt::format("{}-%", year_of(date));
    case Period::None: break;
    }
    return "%";
}

// Walks the pattern once, turning tokens into digit classes and escaping the rest.
// "FV/{NN}/{YYYY}" becomes "^FV\/(\d{2,})\/\d{4}$".
Result<std::shared_ptr<const NumberRegex>> pattern_to_regex(std::string_view pattern) {
    std::string expression = "^";
    bool seen_sequence = false;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const Token* found = nullptr;
        for (const auto& token : tokens) {
            if (pattern.substr(pos, token.text.size()) == token.text) {
                found = &token;
                break;
            }
        }
        if (found) {
            if (found->sequence) {
                // A second sequence token would add a second group, and match_sequence reads just
                // the first.
                if (seen_sequence)
                    return fail(fmt::format(
                        "Pattern '{}' contains more than one sequence placeholder ({{N}}/{{NN}}/{{NNN}})", pattern));
                expression.append("(").append(found->piece).append(")");
                seen_sequence = true;
            } else {
                expression.append(found->piece);
            }
            pos += found->text.size();
            continue;
        }
        // One whole character; only ASCII bytes can be meta characters.
        std::size_t start = pos;
        util::decode_utf8(pattern, pos);
        for (std::size_t i = start; i < pos; ++i) {
            if (is_regex_meta(pattern[i])) expression.push_back('\\');
            expression.push_back(pattern[i]);
        }
    }
    // Without a sequence token there would be no group 1 for match_sequence to read.
    if (!seen_sequence)
        return fail(fmt::format("Pattern '{}' has no sequence placeholder ({{N}}/{{NN}}/{{NNN}})", pattern));
    expression.push_back('$');
    try {
        return std::make_shared<const NumberRegex>(expression);
    } catch (const std::regex_error& e) {
        return fail(fmt::format("Failed to compile pattern regex: {}", e.what()));
    }
}

std::optional<RunningNumber> sequence_from_number(std::string_view pattern, std::string_view number) {
    std::shared_ptr<const NumberRegex> expression;
    {
        std::lock_guard lock(cache_mutex);
        auto it = regex_cache().find(std::string(pattern));
        if (it != regex_cache().end()) expression = it->second;
    }
    if (!expression) {
        // Compiled outside the lock: a slow compile must not block other threads.
        auto compiled = pattern_to_regex(pattern);
        if (!compiled) {
            // A malformed pattern is not cached, so each call with it compiles again and logs
            // again.
            log::error(numbering_log_target,
                       "Invoice number pattern '{}' is malformed: {} — counter advance and prefill derivation will not "
                       "work for this company",
                       pattern, compiled.error().text());
            return std::nullopt;
        }
        expression = *compiled;
        std::lock_guard lock(cache_mutex);
        // Another thread may have stored the same pattern in the meantime; emplace then keeps that
        // entry, and this call goes on with its own equivalent copy.
        regex_cache().emplace(std::string(pattern), expression);
    }
    auto digits = match_sequence(*expression, number);
    if (!digits) return std::nullopt;
    return read_running_number(*digits);
}

std::optional<RunningNumber> read_running_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign leaves empty text, which gives none: from_chars would also refuse it.
    if (!util::is_ascii_digits(text)) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Too many digits for 64 bits is still a number, so it is reported as past the bound. The sign
    // is dropped in that case.
    if (ec == std::errc::result_out_of_range) return running_number_past_bound;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (magnitude > static_cast<std::uint64_t>(max_sequence)) return running_number_past_bound;
    // The magnitude is at most max_sequence here, so neither the cast nor the negation can
    // overflow.
    const auto value = static_cast<std::int64_t>(magnitude);
    return RunningNumber{negative ? -value : value};
}

Result<void> check_sequence(std::int64_t value, std::string_view label) {
    if (value < 1) return fail(fmt::format("{} musi być >= 1", label));
    if (value > max_sequence) return fail(fmt::format("{} musi być <= {}", label, max_sequence));
    return {};
}

// Tests the upper bound alone; zero and negative values pass, unlike in check_sequence.
Result<std::int64_t> sequence_within_bound(std::int64_t sequence) {
    if (sequence > max_sequence)
        return fail(fmt::format("Numeracja doszła do końca: numer kolejny nie może przekroczyć {}", max_sequence));
    return sequence;
}

Result<std::int64_t> sequence_after(std::int64_t sequence) {
    // Anything at or above the bound is passed on as max_sequence + 1, which is refused. Adding 1
    // to the argument itself could overflow for the largest 64-bit value.
    return sequence_within_bound(sequence < max_sequence ? sequence + 1 : max_sequence + 1);
}

} // namespace app_lib::invoices
