// The KSeF API (version 2) records of authentication, error bodies, status
// blocks and public-key certificates, as the client reads them from replies.
//
// All of them are only read, with `read_body` (token replies with
// `read_token_reply`); none is written. Keys are the service's camelCase
// names, matched exactly. Token values are `Secret`s so that a record that
// holds one never shows it when formatted or logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/wire_records.hpp"

namespace app_lib::ksef {

// ---- status block and error body

struct StatusInfo {
    std::uint32_t code;
    std::string description;
    std::optional<std::vector<std::string>> details; // null and absent alike; not an empty list
    // Later members of the same name replace earlier ones; null members are kept as none.
    std::optional<std::map<std::string, std::optional<std::string>>> extensions;
    friend bool operator==(const StatusInfo&, const StatusInfo&) = default;
};

struct KsefExceptionDetail {
    std::optional<std::uint32_t> exception_code;
    std::optional<std::string> exception_description;
    std::optional<std::vector<std::string>> details; // null and absent alike
    friend bool operator==(const KsefExceptionDetail&, const KsefExceptionDetail&) = default;
};

struct KsefExceptionWrapper {
    std::optional<std::vector<KsefExceptionDetail>> exception_detail_list; // null and absent alike
    std::optional<std::string> service_code;
    friend bool operator==(const KsefExceptionWrapper&, const KsefExceptionWrapper&) = default;
};

struct KsefApiErrorBody {
    std::optional<KsefExceptionWrapper> exception;
    friend bool operator==(const KsefApiErrorBody&, const KsefApiErrorBody&) = default;
};

// ---- authentication

struct TokenInfo {
    Secret token;
    std::optional<std::string> valid_until; // a date-time text as sent
    friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// POST /auth/challenge
struct ChallengeResponse {
    std::string challenge;
    std::string timestamp;
    std::uint64_t timestamp_ms = 0; // milliseconds since 1970-01-01 00:00 UTC
    friend bool operator==(const ChallengeResponse&, const ChallengeResponse&) = default;
};

// POST /auth/ksef-token and /auth/xades-signature
struct AuthTokenResponse {
    TokenInfo authentication_token;
    std::string reference_number;
    friend bool operator==(const AuthTokenResponse&, const AuthTokenResponse&) = default;
};

// GET /auth/{referenceNumber}: 100 in progress, 200 done, anything else rejected.
struct AuthStatusResponse {
    StatusInfo status;
    friend bool operator==(const AuthStatusResponse&, const AuthStatusResponse&) = default;
};

// POST /auth/token/redeem
struct TokenRedeemResponse {
    TokenInfo access_token;
    TokenInfo refresh_token;
    friend bool operator==(const TokenRedeemResponse&, const TokenRedeemResponse&) = default;
};

// POST /auth/token/refresh
struct TokenRefreshResponse {
    TokenInfo access_token;
    friend bool operator==(const TokenRefreshResponse&, const TokenRefreshResponse&) = default;
};

// ---- public-key certificates (GET /security/public-key-certificates, a JSON array of these)

inline constexpr std::string_view usage_ksef_token_encryption = "KsefTokenEncryption";
inline constexpr std::string_view usage_symmetric_key_encryption = "SymmetricKeyEncryption";

struct PublicKeyCertificateItem {
    std::string certificate; // Base64 of a DER X.509 certificate; checked by the client, not here
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_to;
    std::vector<std::string> usage; // absent: empty; null fails; unknown texts kept
    friend bool operator==(const PublicKeyCertificateItem&, const PublicKeyCertificateItem&) = default;
};
using PublicKeyCertificates = std::vector<PublicKeyCertificateItem>;

const records::RecordDesc& describe(const StatusInfo*);
const records::RecordDesc& describe(const KsefExceptionDetail*);
const records::RecordDesc& describe(const KsefExceptionWrapper*);
const records::RecordDesc& describe(const KsefApiErrorBody*);
const records::RecordDesc& describe(const TokenInfo*);
const records::RecordDesc& describe(const ChallengeResponse*);
const records::RecordDesc& describe(const AuthTokenResponse*);
const records::RecordDesc& describe(const AuthStatusResponse*);
const records::RecordDesc& describe(const TokenRedeemResponse*);
const records::RecordDesc& describe(const TokenRefreshResponse*);
const records::RecordDesc& describe(const PublicKeyCertificateItem*);

} // namespace app_lib::ksef
