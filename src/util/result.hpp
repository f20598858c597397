// Result<T>: how every fallible operation of the back-end reports failure.
//
// An Error carries the text that the user or the caller sees, and optionally
// a code that the front-end or a tool matches on ("NO_ACTIVE_COMPANY", ...).
// Context is added on the way up as "context: cause". Result is [[nodiscard]]
// so that a dropped failure is a compile error, which std::expected alone is
// not on GCC 12.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace app_lib {

struct Error {
    std::string message;
    std::optional<std::string> code;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string code_text, std::string text) : message(std::move(text)), code(std::move(code_text)) {}

    // "context: cause"; the code, if any, is kept.
    [[nodiscard]] Error with_context(std::string_view context) const&;
    [[nodiscard]] Error with_context(std::string_view context) &&;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    using Base = std::expected<T, Error>;

    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}

    // Prefixes the error text with a context; a success passes through.
    Result context(std::string_view ctx) && {
        if (!this->has_value()) return std::unexpected(std::move(this->error()).with_context(ctx));
        return std::move(*this);
    }
};

// Builds a failure: `return fail("Nie znaleziono faktury");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail_with_code(std::string code, std::string message) {
    return std::unexpected(Error(std::move(code), std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

inline Error Error::with_context(std::string_view context) const& {
    Error e = *this;
    return std::move(e).with_context(context);
}
inline Error Error::with_context(std::string_view context) && {
    std::string text;
    text.reserve(context.size() + 2 + message.size());
    text.append(context).append(": ").append(message);
    message = std::move(text);
    return std::move(*this);
}

namespace detail {
template <class R>
decltype(auto) take_value(R&& r) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return;
    } else {
        return std::move(*r);
    }
}
[[noreturn]] void must_failed(const Error& error, const char* expression, const char* file, int line) noexcept;
} // namespace detail

} // namespace app_lib

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                                                      \
    __extension__({                                                                                                    \
        auto&& try_result_ = (expr);                                                                                   \
        if (!try_result_.has_value()) return ::std::unexpected(::std::move(try_result_.error()));                      \
        ::app_lib::detail::take_value(::std::move(try_result_));                                                       \
    })

// Unwraps a Result that cannot fail by construction; aborts with the error otherwise.
#define MUST(expr)                                                                                                     \
    __extension__({                                                                                                    \
        auto&& must_result_ = (expr);                                                                                  \
        if (!must_result_.has_value())                                                                                 \
            ::app_lib::detail::must_failed(must_result_.error(), #expr, __FILE__, __LINE__);                           \
        ::app_lib::detail::take_value(::std::move(must_result_));                                                      \
    })
