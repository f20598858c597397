/*
 * Puts the result of a UPO look-up into Polish sentences for the user and derives the file name of
 * a saved receipt. A look-up that failed goes through `upo_lookup_error_message`, one that KSeF
 * answered through `upo_missing_message`, which unpacks the outcome and passes its plain values to
 * the two functions after it. Those can also be called without an outcome. The functions share no
 * state but the constant opening words.
 */
#include "ksef/upo_messages.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::invoices {

namespace {
constexpr std::string_view context = "Nie udało się pobrać UPO";
}

// Only status 403 gets advice of its own among the HTTP errors; a 500, say, falls through to the
// error's own text.
std::string upo_lookup_error_message(const ksef::KsefError& error) {
    const auto* http = error.as<ksef::KsefError::Http>();
    if (http && http->status == 403)
        return fmt::format("{}: KSeF odmówił dostępu do sesji. Token Tolvki potrzebuje uprawnienia do wystawiania "
                           "faktur albo \"Przeglądanie historii sesji\".",
                           context);
    if (error.is<ksef::KsefError::Network>())
        return fmt::format("{}: brak połączenia z KSeF. Sprawdź internet i spróbuj ponownie.", context);
    return fmt::format("{}: {}", context, error.display());
}

std::optional<std::string> upo_missing_message(const ksef::UpoLookupOutcome& outcome) {
    if (std::holds_alternative<ksef::UpoNotYetAvailable>(outcome))
        return fmt::format("{}: KSeF nie udostępnił jeszcze UPO tej faktury. Spróbuj ponownie za kilka minut.",
                           context);
    if (const auto* absent = std::get_if<ksef::UpoNotInSession>(&outcome))
        return upo_not_in_session_message(absent->session_reference_number, absent->status);
    if (const auto* missing = std::get_if<ksef::UpoNotFound>(&outcome))
        return upo_sessions_exhausted_message(missing->checked, missing->budget_exhausted);
    // Only `UpoFound` is left here. An alternative added to the variant needs a branch above, or
    // it would pass for a UPO that was found.
    return std::nullopt;
}

std::string upo_sessions_exhausted_message(std::uint64_t sessions_scanned, bool more_remaining) {
    if (more_remaining)
        return fmt::format("{}: przejrzano {} sesji KSeF z dni wokół przyjęcia faktury, a są jeszcze kolejne. Spróbuj "
                           "ponownie za minutę — przejrzane sesje aplikacja pamięta i zacznie od następnych.",
                           context, sessions_scanned);
    return fmt::format("{}: KSeF nie pokazał sesji, w której wysłano tę fakturę. Sesję otwartą przez inną osobę albo "
                       "biuro rachunkowe KSeF pokazuje tylko tokenowi z uprawnieniem \"Przeglądanie historii sesji\". "
                       "UPO jest też w narzędziu, którym fakturę wysłano.",
                       context);
}

std::string upo_not_in_session_message(std::string_view session_reference, std::uint16_t http_status) {
    return fmt::format("{}: KSeF nie udostępnia UPO tej faktury w sesji {} (HTTP {}). UPO jest też w narzędziu, którym "
                       "fakturę wysłano.",
                       context, session_reference, http_status);
}

std::string upo_file_name(const std::optional<std::string>& document_number) {
    const std::string number = document_number.value_or("");
    const std::string_view trimmed = util::trim(number);
    std::string safe;
    // Steps by whole characters, not bytes: `decode_utf8` moves `pos` past one character, so a
    // two-byte letter gives one underscore. "FV/Ż1" becomes "UPO_FV__1.xml".
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const std::size_t start = pos;
        util::decode_utf8(trimmed, pos);
        const char c = trimmed[start];
        const bool keep = pos - start == 1 &&
                          ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
        safe += keep ? c : '_';
    }
    // Empty both for an absent number and for one of blanks alone, since trimming comes first.
    return safe.empty() ? "UPO.xml" : fmt::format("UPO_{}.xml", safe);
}

} // namespace app_lib::invoices
