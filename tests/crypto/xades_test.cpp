/*
 * Signs authentication requests with XAdES and checks the result from both ends: the peer
 * validates and verifies the signed request, and text searches look at the parts the signature
 * adds. signer() issues a certificate and unlocks its key, which the request tests pass to
 * crypto::sign_auth_token_request. The last test covers the certificate's serial number and
 * distinguished name as text, without signing anything.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "crypto/xades.hpp"
#include "ksef/types.hpp"
#include "ksef_peer/documents.hpp"
#include "ksef_peer/peer.hpp"
#include "util/time.hpp"

using namespace app_lib;
using namespace std::chrono_literals;

namespace {

// Keeps an issued certificate with its parsed key; certificate_der holds the same bytes as issued,
// as the string that the signing call takes.
struct Signer {
    ksef_peer::IssuedCertificate issued;
    std::string certificate_der;
    crypto::SigningPrivateKey key;
};

Signer signer(ksef_peer::KeyKind kind) {
    // The ampersand in "A&B" is special in XML, so a name that carries it has to be escaped
    // wherever it enters the signature.
    auto issued = ksef_peer::shared_keys().issue("VATPL-5265877635", kind, "Test", "A&B");
    const auto info = MUST(crypto::decrypt_encrypted_private_key(
        std::string(issued.encrypted_key_der.begin(), issued.encrypted_key_der.end()), issued.password));
    auto key = MUST(crypto::parse_signing_private_key(info));
    // Copied before issued is moved from in the return below.
    std::string der(issued.certificate_der.begin(), issued.certificate_der.end());
    return Signer{std::move(issued), std::move(der), std::move(key)};
}

// Returns what lies between the first open and the next close: "<a>x</a>" with "<a>" and "<" gives
// "x". Without open the result is empty; without close it runs to the end of the text.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const auto start = text.find(open);
    if (start == std::string::npos) return {};
    const auto end = text.find(close, start + open.size());
    return text.substr(start + open.size(), end - start - open.size());
}

std::string without_signature(const std::string& signed_request) {
    // The trailing space keeps the search from stopping at longer names such as ds:SignatureValue.
    // The text must contain a signature.
    const auto start = signed_request.find("<ds:Signature ");
    const auto end = signed_request.find("</ds:Signature>");
    return signed_request.substr(0, start) + signed_request.substr(end + std::string("</ds:Signature>").size());
}

TEST(XadesSignature, PeerAcceptsRsaAndP256SignedRequests) {
    // The clock is pinned because the signing time is part of what is signed. The 300 ms check
    // that the fraction is dropped: the expected SigningTime ends in 09Z.
    util::FixedClock clock(std::chrono::sys_days{std::chrono::December / 17 / 2026} + 14h + 5min + 9s + 300ms);
    util::ScopedClock pinned(clock);
    const auto schemas = MUST(ksef_peer::Schemas::load(ksef_peer::default_schemas_dir()));
    for (const ksef::AuthContext& context :
         {ksef::AuthContext{ksef::AuthContext::Kind::Nip, "5265877635"},
          ksef::AuthContext{ksef::AuthContext::Kind::InternalId, "5265877635-00001"}}) {
        const std::string request = ksef::build_auth_token_request("20250625-CR-20F5EE4000-DA48AE4124-46", context);
        for (auto kind : {ksef_peer::KeyKind::Rsa, ksef_peer::KeyKind::EcP256}) {
            const bool rsa = kind == ksef_peer::KeyKind::Rsa;
            const auto s = signer(kind);
            const auto signed_request = MUST(
                crypto::sign_auth_token_request(request, ksef::auth_token_request_namespace, s.key, s.certificate_der));

            // The peer checks the request against the authentication schema
            // without its signature, then verifies the signature.
            auto accepted = ksef_peer::check_signed_auth_request(*schemas, signed_request);
            ASSERT_TRUE(accepted) << accepted.error().description << ": " << accepted.error().detail;
            EXPECT_EQ(accepted->context_value, context.value);
            // Cutting the signature out must give back the request byte for byte, so signing
            // inserts text and changes nothing else.
            EXPECT_EQ(without_signature(signed_request), request);
            EXPECT_TRUE(signed_request.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><AuthTokenRequest"));
            EXPECT_TRUE(signed_request.ends_with("</ds:Signature></AuthTokenRequest>"));

            EXPECT_EQ(between(signed_request, "<ds:SignatureMethod Algorithm=\"", "\""),
                      rsa ? "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
                          : "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256");
            const auto value = MUST(crypto::base64_decode(between(signed_request, "<ds:SignatureValue>", "<")));
            // The same raw sizes as outside XML: 256 bytes for RSA, r and s of 32 bytes each for
            // P-256, not DER.
            EXPECT_EQ(value.size(), rsa ? 256u : 64u);
            EXPECT_EQ(between(signed_request, "<xades:SigningTime>", "<"), "2026-12-17T14:05:09Z");
            // Same key, same second: the same signature, also for P-256.
            EXPECT_EQ(MUST(crypto::sign_auth_token_request(request, ksef::auth_token_request_namespace, s.key,
                                                           s.certificate_der)),
                      signed_request);
        }
    }
}

TEST(XadesSignature, DocumentDigestIgnoresDeclarationAndLineEndings) {
    const auto s = signer(ksef_peer::KeyKind::EcP256);
    // Takes the first digest in the signed text. The clock runs freely here, so digests are
    // compared and not whole signatures.
    auto digest_of = [&](std::string_view request) {
        const auto signed_request = MUST(
            crypto::sign_auth_token_request(request, ksef::auth_token_request_namespace, s.key, s.certificate_der));
        return between(signed_request, "<ds:DigestValue>", "<");
    };
    const std::string lf = digest_of("<Root>\n<A>x</A>\n</Root>");
    // The declaration goes, CRLF and a lone CR both count as LF, and the line break after the root
    // is left out, so the digest equals that of the plain LF text.
    EXPECT_EQ(digest_of("<?xml version=\"1.0\"?>\r\n<Root>\r\n<A>x</A>\r</Root>\r\n"), lf);
    // The counter-check: one changed letter must change the digest.
    EXPECT_NE(digest_of("<Root>\n<A>y</A>\n</Root>"), lf);
    // The input keeps its own declaration and line endings.
    const auto kept = MUST(crypto::sign_auth_token_request(
        "<?xml version=\"1.0\"?>\r\n<R>\r\n</R>", ksef::auth_token_request_namespace, s.key, s.certificate_der));
    // The signature goes directly before the closing root tag, after the line break that precedes
    // it.
    EXPECT_TRUE(kept.starts_with("<?xml version=\"1.0\"?>\r\n<R>\r\n<ds:Signature Id=\"Signature-1\""));

    // A self-closing root has no closing tag, so there is no place to insert the signature.
    auto unclosed =
        crypto::sign_auth_token_request("<Root/>", ksef::auth_token_request_namespace, s.key, s.certificate_der);
    ASSERT_FALSE(unclosed);
    EXPECT_EQ(unclosed.error().text(), "XML document has no closing root element tag");
    auto bad_certificate =
        crypto::sign_auth_token_request("<R></R>", ksef::auth_token_request_namespace, s.key, "not DER");
    ASSERT_FALSE(bad_certificate);
    EXPECT_TRUE(bad_certificate.error().text().starts_with("Failed to parse certificate for issuer/serial: "));
}

TEST(XadesSignature, SerialNumbersAndDistinguishedNames) {
    // The bytes are read as one big-endian number: 01 00 is 1 * 256 + 0 = 256, and the leading
    // zero in 00 FF leaves 255. No bytes at all count as 0. Lengths are given explicitly because
    // the strings contain zero bytes.
    EXPECT_EQ(crypto::serial_number_decimal(std::string(1, '\0')), "0");
    EXPECT_EQ(crypto::serial_number_decimal(""), "0");
    EXPECT_EQ(crypto::serial_number_decimal(std::string("\x01\x00", 2)), "256");
    EXPECT_EQ(crypto::serial_number_decimal(std::string("\x00\xFF", 2)), "255");

    struct Entry {
        const char* type;
        std::string value;
        // The ASN.1 string type under which the value is stored.
        int type_of_value;
        int set; // 0: a new RDN; -1: added to the previous one
    };
    struct Case {
        std::vector<Entry> entries;
        std::string expected;
    };
    // Names are written last RDN first, so C, O, CN comes out as CN, O, C, while parts of one RDN
    // keep their order and are joined by "+". Special characters get a backslash, as do a leading
    // "#" or space and a trailing space; control characters become two hex digits. Some values
    // appear as OID and "#" with their DER in hex: 0c10 is a UTF8String of 16 bytes, 1e0a a
    // BMPString of 10, two for each of five letters.
    const Case cases[] = {
        {{{"C", "PL", V_ASN1_PRINTABLESTRING, 0},
          {"O", "Example", V_ASN1_UTF8STRING, 0},
          {"CN", "Test CA", V_ASN1_UTF8STRING, 0}},
         "CN=Test CA,O=Example,C=PL"},
        {{{"O", "A&B, \"Sp\" <x>;+\\", V_ASN1_UTF8STRING, 0}}, "O=A&B\\, \\\"Sp\\\" \\<x\\>\\;\\+\\\\"},
        {{{"CN", "#lead and trail ", V_ASN1_UTF8STRING, 0}}, "CN=\\#lead and trail\\ "},
        {{{"CN", " x", V_ASN1_UTF8STRING, 0}}, "CN=\\ x"},
        {{{"CN",
           std::string("a\x01\x7F"
                       "b"),
           V_ASN1_UTF8STRING, 0}},
         "CN=a\\01\\7fb"},
        {{{"serialNumber", "VATPL-5265877635", V_ASN1_PRINTABLESTRING, 0}, {"CN", "Jan", V_ASN1_UTF8STRING, -1}},
         "SERIALNUMBER=VATPL-5265877635+CN=Jan"},
        {{{"organizationIdentifier", "VATPL-5265877635", V_ASN1_UTF8STRING, 0}},
         "2.5.4.97=#0c10564154504c2d35323635383737363335"},
        {{{"CN", "Zofia", V_ASN1_BMPSTRING, 0}}, "2.5.4.3=#1e0a005a006f006600690061"},
    };
    for (const auto& c : cases) {
        X509_NAME* name = X509_NAME_new();
        for (const auto& e : c.entries) {
            std::string value = e.value;
            if (e.type_of_value == V_ASN1_BMPSTRING) { // UCS-2 big-endian
                value.clear();
                // These test values are ASCII, so a zero byte before each letter gives the
                // two-byte form.
                for (char ch : e.value) value += std::string{'\0', ch};
            }
            // The size is passed explicitly, since a BMPString value contains zero bytes; the -1
            // before set appends at the end of the name.
            X509_NAME_add_entry_by_txt(name, e.type, e.type_of_value,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, e.set);
        }
        EXPECT_EQ(crypto::distinguished_name_text(name), c.expected);
        X509_NAME_free(name);
    }
}

} // namespace
