// What the KSeF client writes towards KSeF: the JSON request bodies (compact,
// keys in the service's order, absent optional keys left out), the unsigned
// XML authentication request, and a company's authentication context (its
// NIP or its internal identifier, IDWew) from which both are addressed.
//
// The writers cannot fail; `check_auth_context_nip` is the one check here and
// runs before any request is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ksef/session_records.hpp"
#include "util/result.hpp"

namespace app_lib::ksef {

inline constexpr std::string_view auth_token_request_namespace = "http://ksef.mf.gov.pl/auth/token/2.0";

struct AuthContext {
    enum class Kind : std::uint8_t { Nip, InternalId };
    Kind kind = Kind::Nip;
    std::string value;
    friend bool operator==(const AuthContext&, const AuthContext&) = default;
};

// No stored IDWew (or a blank one): the company's NIP. Otherwise the trimmed
// IDWew, which must be well formed and begin with the company's NIP.
Result<AuthContext> check_auth_context_nip(std::string_view company_nip,
                                           const std::optional<std::string>& stored_idwew);

struct ContextIdentifier {
    std::string type; // "Nip" or "InternalId"
    std::string value;
    friend bool operator==(const ContextIdentifier&, const ContextIdentifier&) = default;
};
ContextIdentifier context_identifier(const AuthContext& context);

// POST /auth/ksef-token
struct KsefTokenAuthRequest {
    std::string challenge;
    ContextIdentifier context_identifier;
    std::string encrypted_token; // Base64
    friend bool operator==(const KsefTokenAuthRequest&, const KsefTokenAuthRequest&) = default;
};

struct FormCode {
    std::string system_code;
    std::string schema_version;
    std::string value;
    friend bool operator==(const FormCode&, const FormCode&) = default;
};
// FA(3) invoices: "FA (3)", "1-0E", "FA".
FormCode fa3_form_code();

// POST /sessions/online
struct OpenOnlineSessionRequest {
    FormCode form_code;
    EncryptionInfo encryption;
    friend bool operator==(const OpenOnlineSessionRequest&, const OpenOnlineSessionRequest&) = default;
};

// POST /sessions/online/{reference}/invoices; hashes and content Base64, sizes in bytes.
struct SendInvoiceRequest {
    std::string invoice_hash;
    std::uint64_t invoice_size = 0;
    std::string encrypted_invoice_hash;
    std::uint64_t encrypted_invoice_size = 0;
    std::string encrypted_invoice_content;
    friend bool operator==(const SendInvoiceRequest&, const SendInvoiceRequest&) = default;
};

std::string ksef_token_request_to_json(const KsefTokenAuthRequest& request);
std::string context_identifier_to_json(const ContextIdentifier& identifier);
std::string open_online_session_request_to_json(const OpenOnlineSessionRequest& request);
std::string send_invoice_request_to_json(const SendInvoiceRequest& request);
std::string export_request_to_json(const ExportRequest& request);
std::string export_date_range_to_json(const ExportDateRange& range);
std::string subject_type_to_json(SubjectType subject_type);

// The unsigned AuthTokenRequest on one line, values escaped; the caller signs it.
std::string build_auth_token_request(std::string_view challenge, const AuthContext& context);

const records::RecordDesc& describe(const ContextIdentifier*);
const records::RecordDesc& describe(const KsefTokenAuthRequest*);
const records::RecordDesc& describe(const FormCode*);
const records::RecordDesc& describe(const OpenOnlineSessionRequest*);
const records::RecordDesc& describe(const SendInvoiceRequest*);

} // namespace app_lib::ksef
