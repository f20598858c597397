/*
 * Reads who a certificate was issued to and turns a failed KSeF authentication into a Polish
 * message with advice. certificate_subject_identifier walks the subject's entries and hands each
 * candidate to parse_subject_identifier; the caller puts the result into a CertificateCredential,
 * which describe_auth_failure uses to name the holder. That function chooses its text by error
 * type, status code and kind of credential, and falls back to the error's own display text. A
 * PESEL is masked before it enters a message, while a NIP is shown in full.
 */
#include "ksef/auth_failure.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "util/text.hpp"

namespace app_lib::ksef {

namespace {

// Lets a unique_ptr own the X509 object, so that each return path of the subject lookup frees it.
struct SubjectCertificateFree {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

// The decoder gives U+FFFD for malformed bytes, but that character may also stand in the text
// properly. The consumed bytes tell the two apart: EF BF BD is the real character, anything else
// is an error.
bool valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (util::decode_utf8(text, pos) == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

bool ascii_digits(std::string_view text) { return util::is_ascii_digits(text); }

// Production leaves the switch for the return below it, so a value outside the enumeration also
// gets a text and the function cannot end without one.
std::string_view environment_phrase(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test: return "w środowisku testowym";
    case db::KsefEnvironment::Demo: return "w środowisku demo";
    case db::KsefEnvironment::Production: break;
    }
    return "w środowisku produkcyjnym";
}

std::string_view environment_short_name(db::KsefEnvironment environment) {
    switch (environment) {
    case db::KsefEnvironment::Test: return "test";
    case db::KsefEnvironment::Demo: return "demo";
    case db::KsefEnvironment::Production: break;
    }
    return "produkcja";
}

} // namespace

// "VATPL-5265877635" is 6 + 10 = 16 characters and gives the NIP 5265877635. A known prefix with a
// wrong length or a non-digit gives none. Only the form is tested, not the check digit.
std::optional<SubjectIdentifier> parse_subject_identifier(std::string_view value) {
    const std::string_view text = util::trim(value);
    if (text.size() < 6) return std::nullopt;
    if (text.starts_with("PNOPL-")) {
        if (text.size() == 17 && ascii_digits(text.substr(6)))
            return SubjectIdentifier{SubjectIdentifier::Kind::Pesel, std::string(text.substr(6))};
        return std::nullopt;
    }
    if (text.starts_with("VATPL-") || text.starts_with("TINPL-")) {
        if (text.size() == 16 && ascii_digits(text.substr(6)))
            return SubjectIdentifier{SubjectIdentifier::Kind::Nip, std::string(text.substr(6))};
        return std::nullopt;
    }
    return std::nullopt;
}

// The result holds its own copy of the digits, so it outlives both the certificate object and the
// DER bytes. Bytes that do not parse as a certificate give none, just as a subject without an
// identifier does.
std::optional<SubjectIdentifier> certificate_subject_identifier(std::string_view certificate_der) {
    // d2i_X509 advances the pointer it is given, hence a separate cursor.
    const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_der.data());
    std::unique_ptr<X509, SubjectCertificateFree> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
    if (!certificate) return std::nullopt;
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        if (nid != NID_serialNumber && nid != NID_organizationIdentifier) continue;
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        // The view borrows from the certificate and takes its length from OpenSSL, since an ASN.1
        // string need not end in a zero byte.
        const std::string_view value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                     static_cast<std::size_t>(ASN1_STRING_length(data)));
        // An entry in another encoding, or one that is no identifier, is passed over; a later
        // entry may still match.
        if (!valid_utf8(value)) continue;
        if (auto identifier = parse_subject_identifier(value)) return identifier;
    }
    return std::nullopt;
}

// "90010112345" becomes "9001…345". Four leading and three closing characters are shown, so 8 is
// the shortest length that hides at least one. Non-ASCII text is refused because a cut by bytes
// could split a character.
std::string mask_pesel(std::string_view pesel) {
    bool ascii = true;
    for (unsigned char c : pesel) ascii = ascii && c < 0x80;
    if (pesel.size() < 8 || !ascii) return "…";
    return fmt::format("{}…{}", pesel.substr(0, 4), pesel.substr(pesel.size() - 3));
}

// The specific texts cover 415 for both credentials, 450 for a token and 460 for a certificate.
// Other pairs, such as 450 with a certificate, reach the general text at the end.
std::string describe_auth_failure(const KsefError& error, const AuthCredential& credential, const AuthContext& context,
                                  db::KsefEnvironment environment) {
    const bool unit = context.kind == AuthContext::Kind::InternalId;
    const std::string context_phrase =
        unit ? fmt::format("jednostki IDWew {}", context.value) : fmt::format("firmy NIP {}", context.value);
    // Starts with a blank because it is appended straight after another sentence; for a company's
    // own NIP it is empty.
    const std::string_view idwew_hint = unit ? " Sprawdź, czy token/certyfikat został wygenerowany w kontekście IDWew "
                                               "(NIP-XXXXX), a nie dla głównego NIP."
                                             : "";
    const std::string application = fmt::format("Aplikacji Podatnika KSeF ({})", environment_short_name(environment));
    // Null when the credential is a token, so this pointer also serves as the test for which kind
    // failed.
    const auto* certificate = std::get_if<CertificateCredential>(&credential);
    const auto* failed = error.as<KsefError::AuthFailed>();
    if (!failed) {
        const std::string_view title = certificate ? "Uwierzytelnianie certyfikatem KSeF nie powiodło się"
                                                   : "Uwierzytelnianie KSeF nie powiodło się";
        return fmt::format("{}: {}{}", title, error.display(), idwew_hint);
    }
    if (failed->code == 415 && !certificate)
        return fmt::format("Token KSeF nie ma uprawnień do {} {} (kod 415). {} Wygeneruj token w kontekście {} w {} i "
                           "zapisz go na stronie KSeF albo nadaj uprawnienia osobie, która wygenerowała token. "
                           "Każde środowisko ma osobne uprawnienia.",
                           context_phrase, environment_phrase(environment),
                           unit ? "Może to być token głównego NIP zamiast jednostki albo z innego środowiska."
                                : "Może to być token innej firmy albo z innego środowiska.",
                           context_phrase, application);
    // The token case has returned above, so the certificate pointer is not null here. Its subject
    // may still be missing, and then the general "osoby z certyfikatu" stays.
    if (failed->code == 415) {
        std::string holder = "osoby z certyfikatu";
        if (certificate->subject)
            holder = certificate->subject->kind == SubjectIdentifier::Kind::Pesel
                         ? fmt::format("osoby PESEL {}", mask_pesel(certificate->subject->digits))
                         : fmt::format("podmiotu NIP {}", certificate->subject->digits);
        return fmt::format("KSeF nie znalazł uprawnień {} do {} {} (kod 415). Certyfikat jest poprawny, wymiana go nie "
                           "pomoże. Nadaj uprawnienia w {} i spróbuj ponownie. Każde środowisko ma osobne uprawnienia.",
                           holder, context_phrase, environment_phrase(environment), application);
    }
    if (failed->code == 450 && !certificate)
        return fmt::format("KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450). Wygeneruj nowy token w "
                           "kontekście {} w {} i zapisz go na stronie KSeF.",
                           context_phrase, application);
    if (failed->code == 460 && certificate)
        return fmt::format("KSeF odrzucił certyfikat jako nieważny, odwołany albo zawieszony (kod 460). Wygeneruj nowy "
                           "certyfikat uwierzytelniający w {} i wgraj go na stronie KSeF.",
                           application);
    return fmt::format("{}{}", error.display(), idwew_hint);
}

} // namespace app_lib::ksef
