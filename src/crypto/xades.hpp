// Certificates and signatures of the KSeF authentication: reading the public
// keys that the Ministry of Finance publishes in its certificates, and
// signing with the private key of a company's certificate.
//
// ECDSA signatures on P-256 take their nonce from the key and the digest
// (RFC 6979 with HMAC-SHA256), so signing the same bytes twice gives the same
// signature, and are written as r and s, 32 bytes each, not as DER.
//
// Everything here is synchronous, stateless and logs nothing; failures are
// error texts.
#pragma once

#include <string>
#include <string_view>

#include "crypto/pkcs8_decrypt.hpp"
#include "crypto/primitives.hpp"
#include "util/result.hpp"

namespace app_lib::crypto {

// The RSA public key of a DER X.509 certificate's subject public key info.
// Fails with "Failed to parse X.509 DER: {}", "Failed to encode SPKI to DER: {}"
// or, for a key that is not RSA, "Failed to parse RSA public key from SPKI: {}".
Result<RsaPublicKey> parse_mf_public_key(std::string_view certificate_der);

inline constexpr const char* signature_failed_text = "signature operation failed";

// RSA: PKCS#1 v1.5 over SHA-256, as long as the modulus. P-256: deterministic
// ECDSA over SHA-256, 64 bytes r followed by s. Fails with signature_failed_text.
Result<std::string> compute_signature_value(const SigningPrivateKey& key, std::string_view bytes);

// The enveloped XAdES-BES signature of an AuthTokenRequest, inserted as the
// last child of the root element, whose default namespace is
// `request_namespace`. The request must be written in canonical form already
// (as build_auth_token_request writes it); the signature's own elements are
// written in canonical form, so the texts hashed are their Canonical XML 1.0
// forms.
Result<std::string> sign_auth_token_request(std::string_view unsigned_request, std::string_view request_namespace,
                                            const SigningPrivateKey& key, std::string_view certificate_der);

// The RFC 4514 text of a certificate's issuer or subject: RDNs last first,
// upper-case short names, other attributes as OID=#hex of the value's DER.
std::string distinguished_name_text(const struct X509_name_st* name);
// The serial number's content bytes as one unsigned number, in decimal.
std::string serial_number_decimal(std::string_view content_bytes);

// Signs with a PrivateKeyInfo DER: RSA keys with RSA-PSS (SHA-256, MGF1-SHA-256,
// 32 random bytes of salt), P-256 keys as compute_signature_value does.
Result<std::string> sign_with_private_key(std::string_view private_key_info, std::string_view message);

} // namespace app_lib::crypto
