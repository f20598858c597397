/*
 * Keeps one table that ties each ErrorKind to its text and to the code shown outside, and builds
 * the message of an Error from its parts. The look-ups by kind index the table directly, so a
 * row's position must equal its enumerator's value; a compile-time check holds that. Only the
 * look-up from text to kind searches the rows.
 */
#include "util/result.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace app_lib {

namespace {

// AsOwnCode shows the row's text as the error code; AsUnknown hides it behind the text of row 0.
enum class Shown : bool { AsUnknown, AsOwnCode };

struct KindRow {
    ErrorKind kind;
    std::string_view text;
    Shown shown;
};

// One row per kind, in declaration order.
constexpr std::array<KindRow, 26> kind_rows = {{
    {ErrorKind::Unknown, "UNKNOWN", Shown::AsOwnCode},
    {ErrorKind::NoActiveCompany, "NO_ACTIVE_COMPANY", Shown::AsOwnCode},
    {ErrorKind::NoBankAccount, "NO_BANK_ACCOUNT", Shown::AsOwnCode},
    {ErrorKind::NotEligible, "NOT_ELIGIBLE", Shown::AsOwnCode},
    {ErrorKind::WhitelistUnavailable, "WHITELIST_UNAVAILABLE", Shown::AsOwnCode},
    {ErrorKind::UpdateNotInstallable, "UPDATE_NOT_INSTALLABLE", Shown::AsOwnCode},
    {ErrorKind::UpdateNotAvailable, "UPDATE_NOT_AVAILABLE", Shown::AsOwnCode},
    {ErrorKind::DaemonNotRunning, "DAEMON_NOT_RUNNING", Shown::AsOwnCode},
    {ErrorKind::ProductionWritesDisabled, "PRODUCTION_WRITES_DISABLED", Shown::AsOwnCode},
    {ErrorKind::ConfirmationInvalid, "CONFIRMATION_INVALID", Shown::AsOwnCode},
    {ErrorKind::Database, "DATABASE", Shown::AsUnknown},
    {ErrorKind::Http, "HTTP", Shown::AsUnknown},
    {ErrorKind::Ksef, "KSEF", Shown::AsUnknown},
    {ErrorKind::NotFound, "NOT_FOUND", Shown::AsUnknown},
    {ErrorKind::Mail, "MAIL", Shown::AsUnknown},
    {ErrorKind::Duplicate, "DUPLICATE", Shown::AsUnknown},
    {ErrorKind::Invalid, "INVALID", Shown::AsUnknown},
    {ErrorKind::Network, "NETWORK", Shown::AsUnknown},
    {ErrorKind::CliNotInstalled, "CLI_NOT_INSTALLED", Shown::AsUnknown},
    {ErrorKind::EnvironmentSwitched, "ENVIRONMENT_SWITCHED", Shown::AsUnknown},
    {ErrorKind::Damaged, "DAMAGED", Shown::AsUnknown},
    {ErrorKind::TimedOut, "TIMED_OUT", Shown::AsUnknown},
    {ErrorKind::RateLimited, "RATE_LIMITED", Shown::AsUnknown},
    {ErrorKind::CredentialsUnusable, "CREDENTIALS_UNUSABLE", Shown::AsUnknown},
    {ErrorKind::DatabaseNotUpdated, "DATABASE_NOT_UPDATED", Shown::AsUnknown},
    {ErrorKind::ChangedMeanwhile, "CHANGED_MEANWHILE", Shown::AsUnknown},
}};

constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < kind_rows.size(); ++i)
        if (static_cast<std::size_t>(kind_rows[i].kind) != i) return false;
    // The loop cannot notice a kind that has no row at the end, so the last enumerator is compared
    // with the row count: 25 + 1 == 26. A kind added after ChangedMeanwhile must be named here
    // instead.
    return static_cast<std::size_t>(ErrorKind::ChangedMeanwhile) + 1 == kind_rows.size();
}
static_assert(rows_in_order(), "one row per ErrorKind, in declaration order");

} // namespace

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

std::string_view error_kind_text(ErrorKind kind) noexcept { return kind_rows[static_cast<std::size_t>(kind)].text; }

std::optional<ErrorKind> error_kind_from_text(std::string_view text) noexcept {
    for (const auto& row : kind_rows)
        if (row.text == text) return row.kind;
    return std::nullopt;
}

std::string_view error_code_text(ErrorKind kind) noexcept {
    const auto& row = kind_rows[static_cast<std::size_t>(kind)];
    // Row 0 is Unknown: Database gives "UNKNOWN", while NoBankAccount gives "NO_BANK_ACCOUNT".
    return row.shown == Shown::AsOwnCode ? row.text : kind_rows[0].text;
}

std::string Error::text() const {
    std::size_t size = cause.size();
    for (const auto& operation : operations) size += operation.size() + 2;
    std::string out;
    out.reserve(size);
    // `context` appends at the back, so reading backwards puts the outermost first: operations
    // {"a", "b"} with cause "c" give "b: a: c".
    for (auto it = operations.rbegin(); it != operations.rend(); ++it) out.append(*it).append(": ");
    out.append(cause);
    return out;
}

std::optional<std::string_view> Error::operation() const noexcept {
    if (operations.empty()) return std::nullopt;
    // The view points into `operations`, so it is valid only while the Error lives and that list
    // is unchanged.
    return operations.back();
}

bool is_coded(ErrorKind kind) noexcept {
    // Unknown needs its own test because its row is marked AsOwnCode too.
    return kind != ErrorKind::Unknown && kind_rows[static_cast<std::size_t>(kind)].shown == Shown::AsOwnCode;
}

bool is_transient(const Error& error) noexcept {
    // A status of 503 counts, 429 or 404 does not, and an absent status never reaches the
    // comparison.
    return error.kind == ErrorKind::Network || (error.http_status && *error.http_status >= 500);
}

namespace detail {

void must_failed(const Error& error, const char* expression, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expression, error.text().c_str());
    std::abort();
}

} // namespace detail

} // namespace app_lib
