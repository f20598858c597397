/*
 * Extracts an RSA modulus and exponent from a certificate, makes RSA and deterministic P-256
 * signatures, and builds an enveloped XML signature by formatting strings. In
 * sign_auth_token_request the digests of the request, the certificate and the signed properties
 * flow into SignedInfo, compute_signature_value signs that text, and the finished element is
 * spliced into the request. The hashed texts are written by hand, so their bytes have to equal the
 * canonical form of what a verifier reads back: a changed space, attribute order or namespace
 * breaks verification. No state is kept between calls.
 */
#include "crypto/xades.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/wipe.hpp"
#include "util/time.hpp"
#include "xml/writer.hpp"

namespace app_lib::crypto {

namespace {

struct CertificateFree {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct CertificateKeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateBignumFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};

// Big-endian magnitude without leading zeros: 65537 becomes the three bytes 01 00 01, and zero
// becomes an empty string.
std::string bignum_bytes(const BIGNUM* number) {
    std::string out(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

} // namespace

Result<RsaPublicKey> parse_mf_public_key(std::string_view certificate_der) {
    // Errors left in the thread's OpenSSL queue by earlier calls would otherwise still be there
    // when a failure below is turned into text.
    ERR_clear_error();
    const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_der.data());
    std::unique_ptr<X509, CertificateFree> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
    if (!certificate) return fail(fmt::format("Failed to parse X.509 DER: {}", openssl_error_text()));

    // A null output pointer makes i2d_X509_PUBKEY allocate the buffer, which is then ours to
    // release with OPENSSL_free.
    unsigned char* spki = nullptr;
    const int spki_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &spki);
    if (spki_length <= 0) return fail(fmt::format("Failed to encode SPKI to DER: {}", openssl_error_text()));
    // d2i_PUBKEY advances the pointer it is given, so it works on a copy and `spki` still holds
    // the start of the buffer for the free below.
    const unsigned char* spki_cursor = spki;
    std::unique_ptr<EVP_PKEY, CertificateKeyFree> key(d2i_PUBKEY(nullptr, &spki_cursor, spki_length));
    OPENSSL_free(spki);

    auto not_rsa = [](std::string reason) {
        return fail(fmt::format("Failed to parse RSA public key from SPKI: {}", reason));
    };
    if (!key) return not_rsa(openssl_error_text());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return not_rsa(fmt::format("the key is {}, not RSA", OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()))));
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Each successful call allocates a new BIGNUM. When the modulus is read but the exponent is
    // not, `n` has no owner yet and is freed by hand; when the modulus itself fails, `n` is still
    // null, which BN_free accepts.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        return not_rsa(openssl_error_text());
    }
    std::unique_ptr<BIGNUM, CertificateBignumFree> modulus(n);
    std::unique_ptr<BIGNUM, CertificateBignumFree> exponent(e);
    return RsaPublicKey{bignum_bytes(modulus.get()), bignum_bytes(exponent.get())};
}

} // namespace app_lib::crypto

namespace app_lib::crypto {

namespace {

// Zeroes the number before releasing it, unlike CertificateBignumFree above, because Bn also holds
// the private scalar and the nonce.
struct BnFree {
    void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
struct BnCtxFree {
    void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const noexcept { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const noexcept { EC_POINT_free(point); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Width of a P-256 scalar, and so of r and s in the signature: 256 bits.
constexpr std::size_t p256_bytes = 32;

// Returns a new string, so a caller can write `v = hmac_sha256(k, v)`: the old value is read in
// full before it is replaced. The buffer of 32 bytes is exactly one SHA-256 output.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), reinterpret_cast<unsigned char*>(out.data()), &length);
    return out;
}

// Left-pads with zeros to 32 bytes, so the number 1 becomes 31 zero bytes and then 01. The fixed
// width matters twice: RFC 6979 hashes the scalar and digest at full length, and a reader of the
// signature splits r from s at byte 32. A number that needs more than 32 bytes is an error, not a
// truncation.
Result<std::string> fixed_bytes(const BIGNUM* number) {
    std::string out(p256_bytes, '\0');
    if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0)
        return fail(signature_failed_text);
    return out;
}

// Reads the bytes as an unsigned big-endian number; an empty input gives zero, and a failed
// allocation gives a null pointer that callers test.
Bn bn_from(std::string_view bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// ECDSA on P-256 over a SHA-256 digest with the nonce of RFC 6979, section 3.2.
// The digest and the order are both 256 bits, so bits2int is the plain
// big-endian reading and bits2octets a single reduction.
Result<std::string> ecdsa_p256_deterministic(EVP_PKEY* key, std::string_view digest) {
    BIGNUM* raw_scalar = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) return fail(signature_failed_text);
    // The getter allocated this copy of the private scalar; taking ownership at once means every
    // later return clears it.
    Bn x(raw_scalar);
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_new());
    if (!group || !context) return fail(signature_failed_text);
    const BIGNUM* order = EC_GROUP_get0_order(group.get());

    Bn h = bn_from(digest);
    Bn h_reduced(BN_new());
    // The P-256 order is slightly below 2^256, so a digest can be equal to or above it. RFC 6979
    // feeds the reduced value to the HMAC, and the same value serves as h in the signature
    // equation.
    if (!h || !h_reduced || BN_nnmod(h_reduced.get(), h.get(), order, context.get()) != 1)
        return fail(signature_failed_text);
    std::string x_octets = TRY(fixed_bytes(x.get()));
    // The guards hold references, so they wipe whatever the strings contain when the function
    // ends, including on the early error returns.
    WipeOnExit wiped_x(x_octets);
    const std::string h_octets = TRY(fixed_bytes(h_reduced.get()));

    std::string v(32, '\x01');
    std::string k(32, '\0');
    WipeOnExit wiped_v(v);
    WipeOnExit wiped_k(k);
    // Seeding of the RFC 6979 generator: the separator bytes 00 and 01 distinguish the two rounds,
    // and both mix in the private scalar and the digest. The order of these four steps fixes the
    // nonce, so a change here changes every P-256 signature produced.
    k = hmac_sha256(k, v + '\x00' + x_octets + h_octets);
    v = hmac_sha256(k, v);
    k = hmac_sha256(k, v + '\x01' + x_octets + h_octets);
    v = hmac_sha256(k, v);

    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    Bn r(BN_new()), s(BN_new()), k_inverse(BN_new()), product(BN_new());
    if (!point || !r || !s || !k_inverse || !product) return fail(signature_failed_text);
    for (;;) {
        v = hmac_sha256(k, v); // one HMAC output is exactly the 256 bits needed
        Bn nonce = bn_from(v);
        if (!nonce) return fail(signature_failed_text);
        // Makes the modular inverse below take OpenSSL's constant-time path, since its timing
        // could otherwise depend on the secret nonce.
        BN_set_flags(nonce.get(), BN_FLG_CONSTTIME);
        // A candidate must lie between 1 and order - 1. One outside that range is dropped rather
        // than reduced, because reduction would favour small nonces and depart from the RFC.
        if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), order) < 0) {
            // r is the x coordinate of nonce times the generator, reduced by the order; y is not
            // needed, hence the null argument.
            if (EC_POINT_mul(group.get(), point.get(), nonce.get(), nullptr, nullptr, context.get()) != 1 ||
                EC_POINT_get_affine_coordinates(group.get(), point.get(), r.get(), nullptr, context.get()) != 1 ||
                BN_nnmod(r.get(), r.get(), order, context.get()) != 1)
                return fail(signature_failed_text);
            // s = k^-1 (h + r x) mod n
            if (!BN_is_zero(r.get())) {
                if (BN_mod_inverse(k_inverse.get(), nonce.get(), order, context.get()) == nullptr ||
                    BN_mod_mul(product.get(), r.get(), x.get(), order, context.get()) != 1 ||
                    BN_mod_add(product.get(), product.get(), h_reduced.get(), order, context.get()) != 1 ||
                    BN_mod_mul(s.get(), k_inverse.get(), product.get(), order, context.get()) != 1)
                    return fail(signature_failed_text);
                // Only a signature whose r and s are both nonzero leaves the loop. In any other
                // case control falls through to the update below and a new candidate is drawn.
                if (!BN_is_zero(s.get())) return TRY(fixed_bytes(r.get())) + TRY(fixed_bytes(s.get()));
            }
        }
        // Rejection step of the RFC: key and value are both advanced before the next candidate, so
        // a retry stays as reproducible as the first attempt.
        k = hmac_sha256(k, v + '\x00');
        v = hmac_sha256(k, v);
    }
}

// Takes the message itself, not a digest: the EVP signing context applies SHA-256. `padding`
// selects between PKCS#1 v1.5 and PSS.
Result<std::string> rsa_sign(EVP_PKEY* key, std::string_view message, int padding) {
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    // Set by EVP_DigestSignInit and owned by `context`, so it must not be freed separately.
    EVP_PKEY_CTX* key_context = nullptr;
    if (!context || EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key) != 1)
        return fail(openssl_error_text());
    if (EVP_PKEY_CTX_set_rsa_padding(key_context, padding) != 1) return fail(openssl_error_text());
    // The salt is as long as the SHA-256 digest. The option exists only for PSS, so it is not set
    // for PKCS#1 v1.5.
    if (padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 32) != 1)
        return fail(openssl_error_text());
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // The call with a null buffer only reports the largest possible length; the second call signs
    // and stores the length actually written, to which the string is then cut.
    if (EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) != 1) return fail(openssl_error_text());
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       message.size()) != 1)
        return fail(openssl_error_text());
    signature.resize(length);
    return signature;
}

} // namespace

Result<std::string> compute_signature_value(const SigningPrivateKey& key, std::string_view bytes) {
    if (key.kind() == SigningPrivateKey::Kind::Rsa) {
        auto signature = rsa_sign(key.get(), bytes, RSA_PKCS1_PADDING);
        // The OpenSSL detail is replaced by the fixed text, so RSA and P-256 failures read the
        // same to the caller.
        if (!signature) return fail(signature_failed_text);
        return signature;
    }
    // The ECDSA routine expects a finished digest, while rsa_sign hashes for itself; hashing
    // before the RSA call as well would sign a digest of a digest.
    return ecdsa_p256_deterministic(key.get(), sha256(bytes));
}

// The key type is found by trying: first as RSA, then as P-256. Once the key reads as RSA the
// result is final, so a signing failure is reported and P-256 is not attempted. If neither reader
// accepts the key, both reasons go into the message.
Result<std::string> sign_with_private_key(std::string_view private_key_info, std::string_view message) {
    auto rsa = read_rsa_private_key(private_key_info);
    if (rsa) {
        auto signature = rsa_sign(rsa->get(), message, RSA_PKCS1_PSS_PADDING);
        if (!signature) return fail(fmt::format("RSA-PSS signing error: {}", signature.error().text()));
        return signature;
    }
    auto ec = read_p256_private_key(private_key_info);
    if (ec) return ecdsa_p256_deterministic(ec->get(), sha256(message));
    return fail(fmt::format("Nieobsługiwany typ klucza prywatnego (nie RSA ani ECDSA P-256). Błąd RSA: {}. Błąd "
                            "ECDSA P-256: {}.",
                            rsa.error().text(), ec.error().text()));
}

} // namespace app_lib::crypto

namespace app_lib::crypto {

namespace {

// These identifiers are written into the signed XML and compared as exact strings by a verifier,
// so none may be normalised or shortened.
constexpr std::string_view ds_namespace = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view xades_namespace = "http://uri.etsi.org/01903/v1.3.2#";
constexpr std::string_view c14n_method = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr std::string_view enveloped_transform = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr std::string_view sha256_method = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr std::string_view rsa_sha256_method = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view ecdsa_sha256_method = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
// Unlike the XAdES namespace above, this type identifier carries no version segment.
constexpr std::string_view signed_properties_type = "http://uri.etsi.org/01903#SignedProperties";

struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

// Registered short names of the attribute types, upper case.
std::optional<std::string_view> attribute_type_name(const ASN1_OBJECT* type) {
    switch (OBJ_obj2nid(type)) {
    case NID_commonName: return "CN";
    case NID_countryName: return "C";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_streetAddress: return "STREET";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_serialNumber: return "SERIALNUMBER";
    // SN stands for the surname here; the serialNumber attribute is spelled out in full.
    case NID_surname: return "SN";
    case NID_givenName: return "GIVENNAME";
    case NID_title: return "TITLE";
    case NID_domainComponent: return "DC";
    case NID_userId: return "UID";
    // Any other type makes attribute_text fall back to the dotted OID and hex form.
    default: return std::nullopt;
    }
}

// Escapes one attribute value for RFC 4514. A leading # or space, a trailing space and the listed
// punctuation get a backslash, and control bytes become a backslash with two hex digits, so a line
// feed turns into \0a. For example "#1 A, B" becomes "\#1 A\, B". A value of one single space is
// both first and last but is escaped once. Bytes from 0x80 up pass through, which keeps UTF-8
// sequences whole.
void append_escaped_value(std::string& out, std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if ((i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ') ||
            std::string_view("\"+,;<>\\").find(static_cast<char>(c)) != std::string_view::npos) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Gives type=value when the type has a short name and the value is one of the four string kinds
// tested; otherwise the dotted OID, "=#" and the DER in hex. An e-mail address attribute holding
// the IA5String "a" becomes 1.2.840.113549.1.9.1=#160161: tag 16, length 01, byte 61.
std::string attribute_text(const X509_NAME_ENTRY* entry) {
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const int value_type = ASN1_STRING_type(value);
    const auto name = attribute_type_name(type);
    const bool text = value_type == V_ASN1_PRINTABLESTRING || value_type == V_ASN1_UTF8STRING ||
                      value_type == V_ASN1_IA5STRING || value_type == V_ASN1_T61STRING;
    std::string out;
    if (name && text) {
        out.append(*name).push_back('=');
        append_escaped_value(out, std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                                   static_cast<std::size_t>(ASN1_STRING_length(value))));
        return out;
    }
    std::array<char, 128> dotted{};
    // The final 1 forces the numeric form even for types OpenSSL knows by name.
    OBJ_obj2txt(dotted.data(), static_cast<int>(dotted.size()), type, 1);
    out.append(dotted.data()).append("=#");
    ASN1_TYPE* wrapped = ASN1_TYPE_new();
    unsigned char* der = nullptr;
    int length = -1;
    // Wrapping the value in an ASN1_TYPE makes the encoder write tag and length as well as the
    // content. The wrapper holds its own copy, so freeing it leaves the certificate's value alone.
    if (wrapped && ASN1_TYPE_set1(wrapped, value_type, value) == 1) length = i2d_ASN1_TYPE(wrapped, &der);
    if (length > 0)
        out += hex_lower(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    ASN1_TYPE_free(wrapped);
    return out;
}

// Hashes the request as a verifier sees it after parsing, removing the signature and
// canonicalising: line ends are unified, and the XML declaration and the whitespace around the
// root are gone. A declaration, CR LF, <a>x</a> and a final CR LF hash as just <a>x</a>.
// Whitespace inside the root is kept, since it is content.
std::string document_digest(std::string_view request) {
    std::string text;
    text.reserve(request.size());
    for (std::size_t i = 0; i < request.size(); ++i) {
        // An XML parser turns both CR LF and a lone CR into LF. Skipping the LF of a pair keeps it
        // from counting as two line ends.
        if (request[i] == '\r') {
            text += '\n';
            if (i + 1 < request.size() && request[i + 1] == '\n') ++i;
        } else {
            text += request[i];
        }
    }
    if (const auto declaration = text.find("<?xml"); declaration != std::string::npos) {
        if (const auto end = text.find("?>", declaration); end != std::string::npos) text.erase(0, end + 2);
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    return sha256_base64(text);
}

// The namespace declarations in scope at SignedInfo and SignedProperties once
// the signature sits inside the request, in canonical order.
std::string in_scope_namespaces(std::string_view request_namespace) {
    // Canonical order puts the default namespace first and then sorts by prefix, ds before xades.
    // The leading space lets the result follow an element name directly.
    return fmt::format(R"( xmlns="{}" xmlns:ds="{}" xmlns:xades="{}")", request_namespace, ds_namespace,
                       xades_namespace);
}

} // namespace

// The bytes 01 00 give "256". Empty content gives "0", and so does a failed conversion.
std::string serial_number_decimal(std::string_view content_bytes) {
    Bn number = bn_from(content_bytes);
    char* text = number ? BN_bn2dec(number.get()) : nullptr;
    std::string out = text ? text : "0";
    OPENSSL_free(text);
    return out;
}

// Entries sharing a set number form one multi-valued RDN and are joined with "+" in stored order;
// only the RDNs themselves are reversed. Stored C=PL, O=A, CN=B comes out as CN=B,O=A,C=PL.
std::string distinguished_name_text(const X509_NAME* name) {
    std::vector<std::string> rdns;
    int current_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set != current_set || rdns.empty()) {
            rdns.push_back(attribute_text(entry));
            current_set = set;
        } else {
            rdns.back().append("+").append(attribute_text(entry));
        }
    }
    std::string out;
    for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
        if (!out.empty()) out += ',';
        out += *rdn;
    }
    return out;
}

Result<std::string> sign_auth_token_request(std::string_view unsigned_request, std::string_view request_namespace,
                                            const SigningPrivateKey& key, std::string_view certificate_der) {
    const std::string_view method =
        key.kind() == SigningPrivateKey::Kind::Rsa ? rsa_sha256_method : ecdsa_sha256_method;
    const std::string request_digest = document_digest(unsigned_request);
    const std::string certificate_digest = sha256_base64(certificate_der);
    const std::string certificate_text = base64_encode(certificate_der);

    const auto* data = reinterpret_cast<const unsigned char*>(certificate_der.data());
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &data, static_cast<long>(certificate_der.size())));
    if (!certificate)
        return fail(fmt::format("Failed to parse certificate for issuer/serial: {}", openssl_error_text()));
    // Escaped before formatting, because an issuer may contain & or <, and so that the hashed text
    // and the emitted text carry the same characters.
    const std::string issuer = xml::xml_escape(distinguished_name_text(X509_get_issuer_name(certificate.get())));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
    const std::string serial_text = xml::xml_escape(
        serial_number_decimal(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                                               static_cast<std::size_t>(ASN1_STRING_length(serial)))));
    // Read once and kept in the shared body below; a second reading could put one time into the
    // digest and another into the document.
    const std::string signing_time = util::rfc3339(util::now(), util::SecondsFormat::Secs, util::UtcSuffix::Z);

    // Everything after the opening tag of SignedProperties, its closing tag included. The two
    // forms below differ only in that opening tag. Elements without content are written with
    // separate start and end tags, as canonical XML requires.
    const std::string properties_body = fmt::format(
        R"(<xades:SignedSignatureProperties><xades:SigningTime>{}</xades:SigningTime><xades:SigningCertificate>)"
        R"(<xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm="{}"></ds:DigestMethod><ds:DigestValue>{})"
        R"(</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>{}</ds:X509IssuerName>)"
        R"(<ds:X509SerialNumber>{}</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>)"
        R"(</xades:SigningCertificate></xades:SignedSignatureProperties></xades:SignedProperties>)",
        signing_time, sha256_method, certificate_digest, issuer, serial_text);
    // Inclusive canonicalisation of a subtree writes all inherited namespaces on its top element,
    // so the hashed form declares three of them. The emitted form omits them, since it inherits
    // the same three from the root and from ds:Signature.
    const std::string properties_digest =
        sha256_base64(fmt::format(R"(<xades:SignedProperties{} Id="SignedProperties-1">{})",
                                  in_scope_namespaces(request_namespace), properties_body));
    const std::string properties =
        fmt::format(R"(<xades:SignedProperties Id="SignedProperties-1">{})", properties_body);

    // The first reference, with an empty URI, covers the whole document without the signature; the
    // second covers the signed properties by their Id. Changing either Id or URI alone would leave
    // a reference pointing at nothing.
    const std::string info_body = fmt::format(
        R"(<ds:CanonicalizationMethod Algorithm="{0}"></ds:CanonicalizationMethod>)"
        R"(<ds:SignatureMethod Algorithm="{1}"></ds:SignatureMethod>)"
        R"(<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm="{2}"></ds:Transform>)"
        R"(<ds:Transform Algorithm="{0}"></ds:Transform></ds:Transforms>)"
        R"(<ds:DigestMethod Algorithm="{3}"></ds:DigestMethod><ds:DigestValue>{4}</ds:DigestValue></ds:Reference>)"
        R"(<ds:Reference Type="{5}" URI="#SignedProperties-1"><ds:DigestMethod Algorithm="{3}"></ds:DigestMethod>)"
        R"(<ds:DigestValue>{6}</ds:DigestValue></ds:Reference></ds:SignedInfo>)",
        c14n_method, method, enveloped_transform, sha256_method, request_digest, signed_properties_type,
        properties_digest);
    // The signed text carries the inherited namespaces on its opening tag, while the document
    // below has a bare ds:SignedInfo, for the same reason as with SignedProperties.
    const std::string signature_value = base64_encode(TRY(compute_signature_value(
        key, fmt::format("<ds:SignedInfo{}>{}", in_scope_namespaces(request_namespace), info_body))));

    const std::string signature = fmt::format(
        R"(<ds:Signature Id="Signature-1" xmlns:ds="{}" xmlns:xades="{}"><ds:SignedInfo>{})"
        R"(<ds:SignatureValue>{}</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>{})"
        R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo><ds:Object>)"
        R"(<xades:QualifyingProperties Target="#Signature-1">{}</xades:QualifyingProperties></ds:Object></ds:Signature>)",
        ds_namespace, xades_namespace, info_body, signature_value, certificate_text, properties);

    // The last "</" opens the root's end tag, so <A><B>x</B></A> receives the signature between
    // </B> and </A>. The bytes on both sides are copied unchanged, which is what keeps the request
    // digest valid once the signature is taken out. A self-closing root such as <A/> has no end
    // tag and is refused.
    const auto closing = unsigned_request.rfind("</");
    if (closing == std::string_view::npos) return fail("XML document has no closing root element tag");
    std::string out;
    out.reserve(unsigned_request.size() + signature.size());
    out.append(unsigned_request.substr(0, closing)).append(signature).append(unsigned_request.substr(closing));
    return out;
}

} // namespace app_lib::crypto
