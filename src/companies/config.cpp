/*
 * Reads stored preferences as text and turns them into values the program can use, with a fallback
 * for text that does not parse. Database failures and bad text take separate paths: the first
 * leave a reader as an error through TRY, the second end in a log line and a default. The interval
 * goes through two steps, parsing and then raising to the minimum, so a parsed number is not yet
 * the one to use. The month rule is also in two parts: one function picks the mode, the other
 * turns it into SQL.
 */
#include "companies/config.hpp"

#include <charconv>

#include <fmt/format.h>

#include "companies/companies.hpp"
#include "db/app_preferences.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::companies::config {

namespace keys = db::preference_keys;

Result<db::models::CompanyConfig> load_company_config(const db::Pool& pool, std::int64_t company_id) {
    // Only NotFound is translated; other errors go to the caller unchanged.
    auto loaded = companies::load_active_company_by_id(pool, company_id);
    // A missing or removed active company is the access layer's no-row case here.
    if (!loaded && loaded.error().kind == ErrorKind::NotFound) return fail(db::row_not_found());
    return loaded;
}

const records::RecordDesc& describe(const SyncPreferences*) {
    static const records::RecordDesc desc(
        "SyncPreferences", {
                               records::field<&SyncPreferences::auto_sync>("auto_sync"),
                               records::field<&SyncPreferences::sync_interval_minutes>("sync_interval_minutes"),
                           });
    return desc;
}

// Zero has to be answered before the minimum is applied, or it would be raised to 15. So 0 gives
// 0, 7 gives 15 and 40 gives 40.
std::uint32_t effective_sync_interval(std::uint32_t minutes) noexcept {
    if (minutes == 0) return 0;
    return minutes < 15 ? 15 : minutes;
}

namespace {

Result<std::optional<std::string>> read_value(const db::Pool& pool, std::string_view key,
                                              std::string_view failure_record) {
    // An unset key is a success holding an empty optional, so it is not logged. A failed read is
    // logged here and still returned, which lets the caller's TRY stop.
    auto value = db::read_preference(pool, key);
    if (!value) log::error(config_target, "{}: {}", failure_record, value.error().text());
    return value;
}

} // namespace

std::expected<std::uint32_t, std::string_view> parse_sync_interval_minutes(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    // Nothing is trimmed, so " 15" is refused. A lone "+" leaves no digits and is reported as an
    // invalid digit, not as an empty string.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !util::is_ascii_digits(digits)) return std::unexpected("invalid digit found in string");
    std::uint64_t minutes = 0;
    for (char c : digits) {
        minutes = minutes * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit sum from overflowing however long the text
        // is. "4294967295" passes and "4294967296" is refused at its last digit.
        if (minutes > UINT32_MAX) return std::unexpected("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(minutes);
}

Result<SyncPreferences> read_sync_preferences(const db::Pool& pool) {
    SyncPreferences out;
    const auto sync = TRY(read_value(pool, keys::auto_sync, "Failed to read auto_sync preference"));
    // An unset key keeps the struct's default of true. The match is exact, so "TRUE" switches
    // synchronisation off with a warning.
    if (sync && *sync != "true") {
        if (*sync != "false") log::warn(config_target, "Unexpected auto_sync value: '{}', defaulting to false", *sync);
        out.auto_sync = false;
    }
    const auto interval =
        TRY(read_value(pool, keys::sync_interval_minutes, "Failed to read sync_interval_minutes preference"));
    // Unset and unreadable differ: no stored value keeps the struct's 15, while "abc" becomes 0
    // and stays 0. A stored "5" becomes 15.
    if (interval) {
        auto minutes = parse_sync_interval_minutes(*interval);
        if (!minutes)
            log::warn(config_target, "Unexpected sync_interval_minutes value: '{}' ({}), defaulting to 0", *interval,
                      minutes.error());
        out.sync_interval_minutes = effective_sync_interval(minutes.value_or(0));
    }
    return out;
}

std::vector<std::string> normalize_currency_list(std::string_view currencies) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes size() so that the piece after the last comma is handled too; start then
    // becomes size() + 1 and the loop ends. For "pln, EUR,,Pln" the pieces are PLN, EUR, an empty
    // one and a repeat, which gives PLN and EUR in order of first appearance.
    while (start <= currencies.size()) {
        const std::size_t end = std::min(currencies.find(',', start), currencies.size());
        std::string piece = util::to_upper(util::trim(currencies.substr(start, end - start)));
        if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(std::move(piece));
        start = end + 1;
    }
    return out;
}

Result<std::int32_t> read_max_template_payment_days(const db::Pool& pool) {
    constexpr std::int32_t fallback = 120;
    const auto stored = TRY(db::get_preference(pool, keys::max_template_payment_days));
    if (!stored) return fallback;
    // Optional sign, then digits only, within the signed 32-bit range.
    std::string_view text = util::trim(*stored);
    const bool negative = text.starts_with('-');
    if (text.starts_with('+') || negative) text.remove_prefix(1);
    std::int64_t days = 0;
    bool number = util::is_ascii_digits(text);
    for (char c : number ? text : std::string_view()) {
        days = days * 10 + (c - '0');
        // The limit is one above INT32_MAX so that -2147483648 can still be read as a number; the
        // check after the sign is applied refuses a positive 2147483648. Stopping here also keeps
        // long input from overflowing the sum.
        if (days > INT32_MAX + std::int64_t{1}) {
            number = false;
            break;
        }
    }
    if (negative) days = -days;
    number = number && days <= INT32_MAX;
    // Zero and negative numbers parse but are no usable term, so "0" and "-5" are logged and give
    // 120 just like "abc".
    if (number && days > 0) return static_cast<std::int32_t>(days);
    log::warn("app_lib::commands::templates", "Nieprawidłowe ustawienie max_template_payment_days: '{}', używam 120",
              *stored);
    return fallback;
}

Result<db::InvoiceMonthDateMode> read_invoice_month_date_mode(const db::Pool& pool) {
    const auto stored = TRY(db::get_preference(pool, keys::invoice_month_date));
    if (!stored) return db::InvoiceMonthDateMode::Issue;
    if (auto mode = db::parse_invoice_month_date_mode(*stored)) return *mode;
    log::warn(config_target, "Unexpected invoice_month_date value: '{}', defaulting to 'issue'", *stored);
    return db::InvoiceMonthDateMode::Issue;
}

// In SQLite, MIN with two arguments is NULL when either is NULL, so a row with neither sale_date
// nor period_end falls through to issue_date. With only a period_end, the earlier of it and the
// issue date counts. The prefix is pasted into the SQL as it stands, so it must be a column
// qualifier with its dot, not outside text.
std::string invoice_month_date_expression(db::InvoiceMonthDateMode mode, std::string_view prefix) {
    if (mode == db::InvoiceMonthDateMode::Sale)
        return fmt::format("COALESCE({0}sale_date, MIN({0}period_end, {0}issue_date), {0}issue_date)", prefix);
    return fmt::format("{}issue_date", prefix);
}

} // namespace app_lib::companies::config
