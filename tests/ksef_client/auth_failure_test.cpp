/*
 * Checks how a failed KSeF login is explained to the user: reading a PESEL or NIP out of a
 * certificate subject, masking a PESEL, and choosing the sentence to show. The first test feeds
 * raw values to parse_subject_identifier and certificates issued by the test peer's keys to
 * certificate_subject_identifier. The second hands an error, the credential used, the login
 * context and the environment to describe_auth_failure and compares the whole text. Both work on
 * values made in place, with no login behind them.
 */
#include <gtest/gtest.h>

#include "ksef/auth_failure.hpp"
#include "ksef_peer/crypto.hpp"

using namespace app_lib;
using namespace app_lib::ksef;
using Kind = SubjectIdentifier::Kind;

TEST(AuthFailureSubjects, IdentifiersFromValuesAndCertificates) {
    // The prefix decides the kind: PNOPL gives Pesel, VATPL and TINPL give Nip. Outer spaces and
    // tabs are trimmed first. Nine or eleven digits after VATPL, a letter among the digits, a
    // lower-case prefix, another country or a bare number give no identifier.
    const std::vector<std::pair<std::string, std::optional<SubjectIdentifier>>> values = {
        {"PNOPL-80010112345", SubjectIdentifier{Kind::Pesel, "80010112345"}},
        {" PNOPL-80010112345\t", SubjectIdentifier{Kind::Pesel, "80010112345"}},
        {"VATPL-5265877635", SubjectIdentifier{Kind::Nip, "5265877635"}},
        {"TINPL-5265877635", SubjectIdentifier{Kind::Nip, "5265877635"}},
        {"VATPL-526587763", std::nullopt},
        {"VATPL-52658776351", std::nullopt},
        {"VATPL-52658A7635", std::nullopt},
        {"vatpl-5265877635", std::nullopt},
        {"VATDE-5265877635", std::nullopt},
        {"12345", std::nullopt},
    };
    for (const auto& [value, expected] : values) EXPECT_EQ(parse_subject_identifier(value), expected) << value;

    const auto& keys = ksef_peer::shared_keys();
    // The reader takes the DER as a std::string; building it from an iterator pair keeps the zero
    // bytes that DER may hold.
    auto der = [](const ksef_peer::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    EXPECT_EQ(certificate_subject_identifier(
                  der(keys.issue("PNOPL-80010112345", ksef_peer::KeyKind::EcP256, "Jan").certificate_der)),
              (SubjectIdentifier{Kind::Pesel, "80010112345"}));
    EXPECT_EQ(certificate_subject_identifier(
                  der(keys.issue("VATPL-5265877635", ksef_peer::KeyKind::Rsa, "Firma").certificate_der)),
              (SubjectIdentifier{Kind::Nip, "5265877635"}));
    EXPECT_EQ(certificate_subject_identifier(der(keys.issue("12345", ksef_peer::KeyKind::EcP256, "X").certificate_der)),
              std::nullopt);
    // Bytes that are no certificate end like a certificate with an unknown number: no identifier,
    // and no error to handle.
    EXPECT_EQ(certificate_subject_identifier("not a certificate"), std::nullopt);

    // Four leading and three trailing characters stay visible, so there must be at least eight for
    // one to be hidden: 12345678 loses its 5. Seven characters would be shown whole, so the
    // ellipsis replaces them all.
    EXPECT_EQ(mask_pesel("1234567"), "…");
    EXPECT_EQ(mask_pesel("12345678"), "1234…678");
    EXPECT_EQ(mask_pesel("80010112345"), "8001…345");
}

TEST(AuthFailureTexts, RulesByCodeCredentialAndContext) {
    const AuthContext nip{AuthContext::Kind::Nip, "1234567890"};
    const AuthContext unit{AuthContext::Kind::InternalId, "1234567890-00001"};
    // Ends the general text when the login context is an InternalId; the same general text for a
    // NIP context goes without it.
    const std::string hint =
        " Sprawdź, czy token/certyfikat został wygenerowany w kontekście IDWew (NIP-XXXXX), a nie dla głównego NIP.";
    auto refused = [](std::uint32_t code) { return KsefError(KsefError::AuthFailed{"Odmowa", {}, code}); };
    const AuthCredential token = TokenCredential{};
    // No identifier was read from this certificate, so its text speaks of the person in general,
    // where a known PESEL is shown masked.
    const AuthCredential anonymous = CertificateCredential{};
    const AuthCredential person = CertificateCredential{SubjectIdentifier{Kind::Pesel, "80010112345"}};
    struct Case {
        KsefError error;
        AuthCredential credential;
        AuthContext context;
        db::KsefEnvironment environment;
        std::string text;
    };
    // Code and credential choose the text together. Code 415 has one wording for tokens and one
    // for certificates, 450 has its own for a token and 460 for a certificate. The crossed pairs,
    // 450 with a certificate and 460 with a token, fall back to the general text, as network
    // failures do.
    const std::vector<Case> cases = {
        {refused(415), token, nip, db::KsefEnvironment::Test,
         "Token KSeF nie ma uprawnień do firmy NIP 1234567890 w środowisku testowym (kod 415). Może to być token innej "
         "firmy albo z innego środowiska. Wygeneruj token w kontekście firmy NIP 1234567890 w Aplikacji Podatnika KSeF "
         "(test) i zapisz go na stronie KSeF albo nadaj uprawnienia osobie, która wygenerowała token. Każde "
         "środowisko ma osobne uprawnienia."},
        {refused(415), anonymous, nip, db::KsefEnvironment::Production,
         "KSeF nie znalazł uprawnień osoby z certyfikatu do firmy NIP 1234567890 w środowisku produkcyjnym (kod 415). "
         "Certyfikat jest poprawny, wymiana go nie pomoże. Nadaj uprawnienia w Aplikacji Podatnika KSeF (produkcja) i "
         "spróbuj ponownie. Każde środowisko ma osobne uprawnienia."},
        {refused(415), person, unit, db::KsefEnvironment::Demo,
         "KSeF nie znalazł uprawnień osoby PESEL 8001…345 do jednostki IDWew 1234567890-00001 w środowisku demo (kod "
         "415). Certyfikat jest poprawny, wymiana go nie pomoże. Nadaj uprawnienia w Aplikacji Podatnika KSeF (demo) i "
         "spróbuj ponownie. Każde środowisko ma osobne uprawnienia."},
        {refused(450), token, unit, db::KsefEnvironment::Test,
         "KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450). Wygeneruj nowy token w kontekście "
         "jednostki IDWew 1234567890-00001 w Aplikacji Podatnika KSeF (test) i zapisz go na stronie KSeF."},
        {refused(460), person, nip, db::KsefEnvironment::Test,
         "KSeF odrzucił certyfikat jako nieważny, odwołany albo zawieszony (kod 460). Wygeneruj nowy certyfikat "
         "uwierzytelniający w Aplikacji Podatnika KSeF (test) i wgraj go na stronie KSeF."},
        {refused(450), person, unit, db::KsefEnvironment::Test,
         "Uwierzytelnianie KSeF nie powiodło się (kod 450): Odmowa." + hint},
        {refused(460), token, nip, db::KsefEnvironment::Test,
         "Uwierzytelnianie KSeF nie powiodło się (kod 460): Odmowa."},
        {KsefError(KsefError::Network{net::TransportFault::Connect, "x"}), token, unit, db::KsefEnvironment::Test,
         "Uwierzytelnianie KSeF nie powiodło się: Brak połączenia z KSeF." + hint},
        {KsefError(KsefError::Network{net::TransportFault::Timeout, "x"}), anonymous, nip, db::KsefEnvironment::Test,
         "Uwierzytelnianie certyfikatem KSeF nie powiodło się: KSeF nie odpowiedział na czas."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_auth_failure(c.error, c.credential, c.context, c.environment), c.text) << c.text;
}
