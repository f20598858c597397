// UPO look-up texts and the receipt file name.
#include <gtest/gtest.h>

#include "ksef/upo_messages.hpp"

using namespace app_lib::invoices;
using app_lib::ksef::KsefError;

namespace {

TEST(UpoMessages, LookupFailures) {
    // A 403 and a network failure have texts of their own. Other errors, such as the 404 below,
    // get the common opening followed by their own display text.
    EXPECT_EQ(upo_lookup_error_message(KsefError::Http{403, "Forbidden"}),
              "Nie udało się pobrać UPO: KSeF odmówił dostępu do sesji. Token Tolvki potrzebuje uprawnienia do "
              "wystawiania faktur albo \"Przeglądanie historii sesji\".");
    EXPECT_EQ(upo_lookup_error_message(KsefError::Network{app_lib::net::TransportFault::Timeout, "timeout"}),
              "Nie udało się pobrać UPO: brak połączenia z KSeF. Sprawdź internet i spróbuj ponownie.");
    for (const KsefError& other : {KsefError(KsefError::Http{404, "Not Found"}), KsefError(KsefError::Message{"x"})})
        EXPECT_EQ(upo_lookup_error_message(other), "Nie udało się pobrać UPO: " + other.display());
}

TEST(UpoMessages, SessionTexts) {
    // The flag tells whether unread sessions remain. With true the text gives the count and
    // advises another try; with false a retry would not help, so the text explains who can see the
    // session and leaves the count out.
    EXPECT_EQ(upo_sessions_exhausted_message(25, true),
              "Nie udało się pobrać UPO: przejrzano 25 sesji KSeF z dni wokół przyjęcia faktury, a są jeszcze kolejne. "
              "Spróbuj ponownie za minutę — przejrzane sesje aplikacja pamięta i zacznie od następnych.");
    EXPECT_EQ(
        upo_sessions_exhausted_message(25, false),
        "Nie udało się pobrać UPO: KSeF nie pokazał sesji, w której wysłano tę fakturę. Sesję otwartą przez inną "
        "osobę albo biuro rachunkowe KSeF pokazuje tylko tokenowi z uprawnieniem \"Przeglądanie historii sesji\". "
        "UPO jest też w narzędziu, którym fakturę wysłano.");
    EXPECT_EQ(
        upo_not_in_session_message("20250101-SE-1", 404),
        "Nie udało się pobrać UPO: KSeF nie udostępnia UPO tej faktury w sesji 20250101-SE-1 (HTTP 404). UPO jest "
        "też w narzędziu, którym fakturę wysłano.");
}

TEST(UpoMessages, FileName) {
    struct Case {
        std::optional<std::string> number;
        const char* name;
    };
    // Outer blanks are trimmed, then each unsuitable character becomes one underscore. In "FV/ż1"
    // the slash and the ż give two, although ż takes two bytes in UTF-8, so replacement goes by
    // character and not by byte. A blank or absent number leaves plain "UPO.xml", without a
    // trailing underscore.
    const Case cases[] = {
        {"5260250274-20250101-ABCDEF-12", "UPO_5260250274-20250101-ABCDEF-12.xml"},
        {"  A B  ", "UPO_A_B.xml"},
        {"FV/ż1", "UPO_FV__1.xml"},
        {"   ", "UPO.xml"},
        {std::nullopt, "UPO.xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(upo_file_name(c.number), c.name);
}

} // namespace
