// Result<T>: how every fallible operation of the back-end reports failure.
//
// An Error carries the text that the user or the caller sees and a kind from
// one closed table (ErrorKind), so that callers decide by the kind and by the
// slots that the failing layer filled (the SQLite extended result code, the
// HTTP status, the KSeF exception code, Retry-After), never by the text.
// The operation it belongs to is added on the way up with `context()`, as a
// field: `text()` shows it before the cause ("context: cause"); it keeps the
// kind and every slot. Result is [[nodiscard]] so that a dropped
// failure is a compile error, which std::expected alone is not on GCC 12.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace app_lib {

// What failed. The kinds that name a case the front-end or a tool reacts to
// are shown under their own text as the error code; every other kind is shown
// as "UNKNOWN" (error_code_text).
enum class ErrorKind : std::uint8_t {
    Unknown,                  // a failure without a kind of its own
    NoActiveCompany,          // "NO_ACTIVE_COMPANY"
    NoBankAccount,            // "NO_BANK_ACCOUNT"
    NotEligible,              // "NOT_ELIGIBLE"
    WhitelistUnavailable,     // "WHITELIST_UNAVAILABLE"
    UpdateNotInstallable,     // "UPDATE_NOT_INSTALLABLE"
    UpdateNotAvailable,       // "UPDATE_NOT_AVAILABLE"
    DaemonNotRunning,         // "DAEMON_NOT_RUNNING"
    ProductionWritesDisabled, // "PRODUCTION_WRITES_DISABLED"
    ConfirmationInvalid,      // "CONFIRMATION_INVALID"
    Database,                 // SQLite or the connection pool failed; `sqlite_code` when SQLite answered
    Http,                     // an HTTP exchange failed; `http_status` when a status came back
    Ksef,                     // KSeF refused; `ksef_code` holds its exception code
    NotFound,                 // the row or record that a look-up expected is absent
    Mail,                     // the exchange with the mail server failed
    Duplicate,                // a document of that number is stored already
    Invalid,                  // the caller's input was refused; `field` names the input at fault
    Network,                  // no answer came: connection, TLS or time-out; no `http_status`
    CliNotInstalled,          // the console command is missing where the login entry needs it
    EnvironmentSwitched,      // the KSeF environment changed while the work ran; its result is dropped
    Damaged,                  // what came in does not read: it does not decrypt, unpack or match its description
    TimedOut,                 // the peer answered every time but did not finish its work within the wait
    RateLimited,              // the peer's or our own quota of queries is spent; `http_status` says nothing of it
    CredentialsUnusable,      // the stored KSeF token does not decrypt, or KSeF refused the session again right
                              // after a fresh authentication (then `http_status` 401)
    DatabaseNotUpdated,       // the database file could not be brought to this version's schema; it is as it was
                              // before the failed step
    ChangedMeanwhile,         // the row moved on since the work read it: the statement that would act took and
                              // changed nothing
};

// The kind's text ("NO_ACTIVE_COMPANY", "DATABASE", ...) and back, exact both
// ways: case-sensitive, nothing trimmed, no value for any other text.
std::string_view error_kind_text(ErrorKind kind) noexcept;
std::optional<ErrorKind> error_kind_from_text(std::string_view text) noexcept;
// The code shown to the front-end and the tools: the kind's text for the
// kinds that are codes of their own, "UNKNOWN" for every other kind.
std::string_view error_code_text(ErrorKind kind) noexcept;
// Whether the kind is a code of its own (DAEMON_NOT_RUNNING, …), which the
// tools answer as a coded record; UNKNOWN is not.
bool is_coded(ErrorKind kind) noexcept;

// Whether an error's text names its field itself; see Error::field_named.
enum class FieldNamed : bool { Apart, InText };

struct Error {
    // What went wrong, in the words of the layer that found it.
    std::string cause;
    // The operations the failure belongs to, as each layer on the way up named
    // its own ("Nie udało się utworzyć faktury"), innermost first. They are
    // fields rather than the start of the text, so that a caller who rewords
    // the cause keeps the operation without reading it out of a text.
    std::vector<std::string> operations;
    ErrorKind kind = ErrorKind::Unknown;
    std::optional<int> sqlite_code;                  // SQLite extended result code
    std::optional<int> http_status;                  // HTTP status of the reply
    std::optional<std::int32_t> ksef_code;           // KSeF exception code
    std::optional<std::chrono::seconds> retry_after; // the reply's Retry-After
    // The input at fault, as the caller named it: the argument's key, with
    // dots between levels and list positions counted from 1
    // ("lines.2.quantity", "buyer.nip").
    std::optional<std::string> field;
    // Whether the text itself names `field` ("Pole lines.2.unit: …"), so that a
    // door which names the field for a caller who reads only text does not
    // name it twice.
    FieldNamed field_named = FieldNamed::Apart;

    Error() = default;
    explicit Error(std::string text) : cause(std::move(text)) {}
    Error(ErrorKind error_kind, std::string text) : cause(std::move(text)), kind(error_kind) {}
    // Out of line: inlined into every caller, the string's move sets off a
    // false array-bounds warning of GCC 12 next to the slots.
    Error(const Error&);
    Error(Error&&) noexcept;
    Error& operator=(const Error&);
    Error& operator=(Error&&) noexcept;
    ~Error();

    // Adds the operation that the failure belongs to; the kind and every slot
    // are kept.
    [[nodiscard]] Error context(std::string_view context) const&;
    [[nodiscard]] Error context(std::string_view context) &&;

    // Replaces the whole text, operations and cause, with a new cause; the
    // kind and every slot are kept.
    void set_text(std::string text) {
        operations.clear();
        cause = std::move(text);
    }

    // The text shown and logged: the operations, outermost first, then the
    // cause, each followed by ": " ("Nie udało się utworzyć faktury: …").
    [[nodiscard]] std::string text() const;
    // The outermost operation, when a layer named one.
    [[nodiscard]] std::optional<std::string_view> operation() const noexcept;

    friend bool operator==(const Error&, const Error&) = default;
};

namespace detail {
template <class U, class G> std::true_type is_expected_probe(const std::expected<U, G>*);
std::false_type is_expected_probe(const void*);
// Whether X is a std::expected or derives from one (every Result does).
template <class X>
inline constexpr bool is_expected_v = decltype(is_expected_probe(static_cast<const X*>(nullptr)))::value;
// Whether U is a result that a Result<T> must not take as its value: any
// result but one of T itself, and but the value itself (a Result<Result<X>>,
// a Result<std::optional<Result<X>>>).
template <class U, class T, class X = std::remove_cvref_t<U>>
inline constexpr bool is_foreign_result_v = is_expected_v<X> && !std::is_base_of_v<std::expected<T, Error>, X> &&
                                            !std::is_same_v<T, X> && !std::is_same_v<T, std::optional<X>>;
} // namespace detail

template <class T> class [[nodiscard]] Result : public std::expected<T, Error> {
  public:
    using std::expected<T, Error>::expected;
    using Base = std::expected<T, Error>;

    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}

    // A result of another type is never a value of this one. std::expected
    // would take it as one wherever T can be built from it: a
    // Result<std::optional<bool>> made from a Result<bool> would hold whether
    // that result succeeded, through its explicit operator bool, and a
    // failure would turn into "true". Unwrap it with TRY and build the value.
    template <class U> Result(U&&) requires detail::is_foreign_result_v<U, T>
    = delete;

    // Prefixes the error text with a context as Error::context does; a success passes through.
    Result context(std::string_view ctx) && {
        if (!this->has_value()) return std::unexpected(std::move(this->error()).context(ctx));
        return std::move(*this);
    }
};

// A failure that a later attempt may not meet: no answer came (Network) or
// the peer answered with a server error (status 500 and up).
bool is_transient(const Error& error) noexcept;
// The peer asked us to slow down: status 429, its wait in `retry_after`; or
// a quota of queries is spent (RateLimited).
inline bool is_rate_limited(const Error& error) noexcept {
    return error.http_status == 429 || error.kind == ErrorKind::RateLimited;
}

// Builds a failure: `return fail("Nie znaleziono faktury");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
// A refusal of one input: kind Invalid with the field that is at fault.
inline std::unexpected<Error> fail_field(std::string field, std::string message, FieldNamed named = FieldNamed::Apart) {
    Error error(ErrorKind::Invalid, std::move(message));
    error.field = std::move(field);
    error.field_named = named;
    return std::unexpected(std::move(error));
}

inline Error Error::context(std::string_view context) const& {
    Error e = *this;
    return std::move(e).context(context);
}
inline Error Error::context(std::string_view context) && {
    operations.emplace_back(context);
    return std::move(*this);
}

namespace detail {
template <class R> decltype(auto) take_value(R&& r) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return;
    } else {
        return std::move(*r);
    }
}
// TRY and MUST take the value out of the result they were given, so they take
// only results that nobody reads afterwards: a temporary or an explicit
// std::move. An lvalue would be left holding a moved-from value.
template <class R> constexpr void require_rvalue_result() {
    static_assert(!std::is_lvalue_reference_v<R>,
                  "TRY/MUST take the value out of the result: pass a temporary or std::move(result)");
}
[[noreturn]] void must_failed(const Error& error, const char* expression, const char* file, int line) noexcept;
} // namespace detail

} // namespace app_lib

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                                                      \
    __extension__({                                                                                                    \
        auto&& try_result_ = (expr);                                                                                   \
        ::app_lib::detail::require_rvalue_result<decltype(try_result_)>();                                             \
        if (!try_result_.has_value()) return ::std::unexpected(::std::move(try_result_.error()));                      \
        ::app_lib::detail::take_value(::std::move(try_result_));                                                       \
    })

// Unwraps a Result that cannot fail by construction; aborts with the error otherwise.
#define MUST(expr)                                                                                                     \
    __extension__({                                                                                                    \
        auto&& must_result_ = (expr);                                                                                  \
        ::app_lib::detail::require_rvalue_result<decltype(must_result_)>();                                            \
        if (!must_result_.has_value())                                                                                 \
            ::app_lib::detail::must_failed(must_result_.error(), #expr, __FILE__, __LINE__);                           \
        ::app_lib::detail::take_value(::std::move(must_result_));                                                      \
    })
