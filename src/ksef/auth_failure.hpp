// Whom a KSeF authentication certificate was issued to (a PESEL or a NIP read
// from its subject), and the one Polish text a user sees for a failed KSeF
// authentication. Pure functions: no state, no logging, no failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/enums.hpp"
#include "ksef/client.hpp"
#include "ksef/types.hpp"

namespace app_lib::ksef {

struct SubjectIdentifier {
    enum class Kind : std::uint8_t { Pesel, Nip };
    Kind kind;
    std::string digits;
    friend bool operator==(const SubjectIdentifier&, const SubjectIdentifier&) = default;
};

// The credential of a failed attempt: a certificate (with whom it names, if anyone) or a KSeF token.
struct CertificateCredential {
    std::optional<SubjectIdentifier> subject;
};
struct TokenCredential {};
using AuthCredential = std::variant<CertificateCredential, TokenCredential>;

// The first serialNumber or organizationIdentifier of the subject that reads as an identifier.
std::optional<SubjectIdentifier> certificate_subject_identifier(std::string_view certificate_der);
// "PNOPL-" and 11 digits, or "VATPL-"/"TINPL-" and 10 digits, blanks around allowed.
std::optional<SubjectIdentifier> parse_subject_identifier(std::string_view value);
// "1234…678"; "…" for a text shorter than 8 bytes or not ASCII.
std::string mask_pesel(std::string_view pesel);

std::string describe_auth_failure(const KsefError& error, const AuthCredential& credential, const AuthContext& context,
                                  db::KsefEnvironment environment);

} // namespace app_lib::ksef
