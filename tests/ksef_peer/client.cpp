/*
 * Sends HTTP requests with libcurl and does the cryptographic work a login or an export needs with
 * OpenSSL. The request methods of Client add their headers and meet in send(), which turns a
 * transfer into an Answer and reports transport failure as status 0 instead of throwing. Keys are
 * wrapped with the certificate that public_key_certificate() fetches, and content goes through one
 * AES routine for both directions. sign_request() builds its XML as text already in canonical
 * form, so what is hashed must match byte for byte what a verifier canonicalises. No state is kept
 * between calls apart from the client's base address.
 */
#include "client.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace peer_test {

// Parsing with exceptions off yields a discarded value for text that is not JSON, and at() throws
// on that just as on a missing key, an empty list or a wrong type. All of these end as -1, so a
// test can ask for the code of any answer, even an empty one.
int Answer::exception_code() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    try {
        return j.at("exception").at("exceptionDetailList").at(0).at("exceptionCode").get<int>();
    } catch (const std::exception&) {
        return -1;
    }
}

namespace {

// libcurl may deliver a body in several pieces, so they are appended. Returning any other count
// than the one received would abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Receives one header line per call. "Content-Type: text/xml" is stored as "content-type" with the
// value "text/xml"; splitting at the first colon keeps colons in the value. The status line and
// the closing blank line have no colon and are skipped. A repeated header keeps its last value.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * count;
}

} // namespace

// All requests pass through here. A null body means none was given, which differs from a pointer
// to an empty string. The headers are taken by value, so adding to them does not touch the
// caller's list.
Answer Client::send(const std::string& method, const std::string& url, const std::string* body,
                    std::vector<std::string> headers) const {
    Answer answer;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // This changes the method name on the wire and nothing else; whether a body is sent depends on
    // the POSTFIELDS options below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Seconds for the whole transfer, so a server that hangs fails the test instead of blocking
    // it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    if (body) {
        // libcurl keeps this pointer and does not copy the data, so the body must live until the
        // transfer is done. The explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "POST") {
        // Makes a POST without content send a length of 0. Without these options libcurl would
        // handle it as a request that has no body at all.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_slist* list = nullptr;
    // A header name with nothing after the colon removes that header. libcurl would otherwise add
    // "Expect: 100-continue" to larger uploads and wait for an interim answer.
    headers.push_back("Expect:");
    // Each string is copied into the list, but the list itself is only referenced by the handle
    // and is freed after the transfer.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(curl);
    // An HTTP error such as 401 still counts as a completed transfer and takes this branch; only
    // failures to connect, send or receive go to the other.
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        answer.status = 0;
        answer.transport_error = curl_easy_strerror(rc);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

namespace {
// An empty token means an anonymous request: no header is sent rather than an empty bearer value.
std::vector<std::string> auth_header(const std::string& token) {
    if (token.empty()) return {};
    return {"Authorization: Bearer " + token};
}
} // namespace

Answer Client::get(const std::string& path, const std::string& token,
                   const std::map<std::string, std::string>& headers) const {
    auto list = auth_header(token);
    for (const auto& [name, value] : headers) list.push_back(name + ": " + value);
    return send("GET", api_url_ + path, nullptr, list);
}

Answer Client::post_json(const std::string& path, const nlohmann::json& body, const std::string& token) const {
    // A named variable because send() passes on a pointer to the text, which must outlast the
    // transfer.
    std::string text = body.dump();
    auto list = auth_header(token);
    list.push_back("Content-Type: application/json");
    return send("POST", api_url_ + path, &text, list);
}

// Sends the text exactly as given, so a test can submit XML or broken JSON that post_json could
// not produce.
Answer Client::post_text(const std::string& path, const std::string& body, const std::string& content_type,
                         const std::string& token) const {
    auto list = auth_header(token);
    list.push_back("Content-Type: " + content_type);
    // The answer is asked for as JSON even when the request is XML, since exception_code() reads
    // JSON.
    list.push_back("Accept: application/json");
    return send("POST", api_url_ + path, &body, list);
}

Answer Client::post_empty(const std::string& path, const std::string& token) const {
    return send("POST", api_url_ + path, nullptr, auth_header(token));
}

// Takes the address as it stands, without the API's base, as needed for package parts that lie on
// another origin.
Answer Client::fetch(const std::string& url, const std::string& token) const {
    return send("GET", url, nullptr, auth_header(token));
}

// ---- crypto ----

std::string b64(const Bytes& data) {
    // Four characters for every started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock writes at the end. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44
    // and the resize drops the zero.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string b64(std::string_view data) { return b64(Bytes(data.begin(), data.end())); }

// Reads through a decoding filter placed on top of a memory source; BIO_free_all releases both.
// Input that does not decode, or is empty, gives an empty result.
Bytes unb64(std::string_view text) {
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
        BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))), BIO_free_all);
    // Tells the filter that the text is a single line; by default it expects line breaks.
    BIO_set_flags(bio.get(), BIO_FLAGS_BASE64_NO_NL);
    // Decoded data is shorter than its text, so this is always enough room.
    Bytes out(text.size());
    int n = BIO_read(bio.get(), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Bytes sha(std::string_view data) {
    // The length of a SHA-256 digest; EVP_Digest writes that much without being told the size of
    // the buffer.
    Bytes out(32);
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
    return out;
}

Bytes sha(const Bytes& data) { return sha(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())); }

Bytes random_data(std::size_t size) {
    Bytes out(size);
    RAND_bytes(out.data(), static_cast<int>(size));
    return out;
}

namespace {
// Does both directions of AES-256-CBC. The key must be 32 bytes and the IV 16, because OpenSSL
// reads those amounts without seeing a length.
Bytes aes(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so one extra block is enough. 20 bytes encrypt to 32: 16 from
    // the update and 16 from the final step. 32 bytes become 48.
    Bytes out(data.size() + 16);
    int a = 0, b = 0;
    // The chain stops at the first step that fails. On decryption the final step checks the
    // padding, so a wrong key or damaged data usually shows there.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) &&
              EVP_CipherUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size())) &&
              EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    // Freed before the check, so the exception does not leak the context.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES failed");
    out.resize(static_cast<size_t>(a + b));
    return out;
}

// The caller owns the result and must free it with X509_free. The pointer is a copy because
// d2i_X509 advances it.
X509* read_certificate(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) throw std::runtime_error("not a certificate");
    return cert;
}
} // namespace

Bytes aes_encrypt(const Bytes& key, const Bytes& iv, const Bytes& data) { return aes(true, key, iv, data); }
Bytes aes_decrypt(const Bytes& key, const Bytes& iv, const Bytes& data) { return aes(false, key, iv, data); }

// The message must fit in one RSA block: with a 2048-bit key that is 256 - 2 * 32 - 2 = 190 bytes,
// ample for an AES key or a token with its timestamp.
Bytes oaep_encrypt(const Bytes& certificate_der, const Bytes& message) {
    X509* cert = read_certificate(certificate_der);
    EVP_PKEY* key = X509_get_pubkey(cert);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    // OpenSSL's default for OAEP is SHA-1. Both the label digest and the mask digest are set,
    // because the receiver cannot decrypt unless both agree with its own.
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    size_t len = 0;
    // With no output buffer the call only reports the size needed; the second call encrypts and
    // sets the real length.
    EVP_PKEY_encrypt(ctx, nullptr, &len, message.data(), message.size());
    Bytes out(len);
    EVP_PKEY_encrypt(ctx, out.data(), &len, message.data(), message.size());
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    return out;
}

// Asks the server on every call and keeps nothing. A certificate may list several usages, and the
// first one listing the wanted usage is returned as DER.
Bytes public_key_certificate(const Client& client, const std::string& usage) {
    auto answer = client.get("/security/public-key-certificates");
    for (const auto& item : answer.json())
        for (const auto& u : item.at("usage"))
            if (u == usage) return unb64(item.at("certificate").get<std::string>());
    throw std::runtime_error("no certificate for " + usage);
}

// ---- XAdES ----

std::string auth_token_request(const std::string& challenge, const std::string& context_type,
                               const std::string& context_value) {
    // The context type becomes the element's name: "Nip" gives <Nip>value</Nip>. Values are
    // inserted as they are, so they must not contain markup. There is no white space between
    // elements and the text after the declaration is already canonical, which sign_request()
    // relies on.
    return R"(<?xml version="1.0" encoding="utf-8"?><AuthTokenRequest xmlns="http://ksef.mf.gov.pl/auth/token/2.0">)"
           "<Challenge>" +
           challenge + "</Challenge><ContextIdentifier><" + context_type + ">" + context_value + "</" + context_type +
           "></ContextIdentifier><SubjectIdentifierType>certificateSubject</SubjectIdentifierType></AuthTokenRequest>";
}

namespace {

// The namespaces in scope inside the signature, in canonical order: the default one first, then by
// prefix. Inclusive canonicalisation writes inherited namespaces on the top element of the part
// being hashed, so they must appear in the hashed text though the document declares them further
// up. The leading space separates them from the element name.
constexpr const char* ns_decls = R"( xmlns="http://ksef.mf.gov.pl/auth/token/2.0")"
                                 R"( xmlns:ds="http://www.w3.org/2000/09/xmldsig#")"
                                 R"( xmlns:xades="http://uri.etsi.org/01903/v1.3.2#")";
constexpr const char* sha256_uri = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr const char* c14n_uri = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

// Gives the issuer in RFC 2253 form. The memory belongs to the BIO, so it is copied into the
// string before the BIO is freed.
std::string issuer_text(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

// Goes through a big number because a serial can be longer than any built-in integer holds.
std::string serial_text(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    char* dec = BN_bn2dec(bn);
    std::string out(dec);
    OPENSSL_free(dec);
    BN_free(bn);
    return out;
}

// Signs with SHA-256 and returns the bytes in the form XML Signature expects for the key's type.
Bytes sign(EVP_PKEY* key, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // The first call gives an upper limit. An ECDSA signature in DER varies in length, so the
    // result is cut to what the second call wrote.
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    Bytes out(len);
    EVP_DigestSign(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    out.resize(len);
    EVP_MD_CTX_free(ctx);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        // XML Signature wants r and s as two 32-byte numbers, not DER.
        const unsigned char* p = out.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
        // Each number is padded on the left to 32 bytes, the width for P-256. An r of 31 bytes
        // gets one leading zero, so s always starts at offset 32.
        Bytes raw(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return raw;
    }
    return out;
}

} // namespace

// Works from the inside out: the digests of the document and of the signed properties go into
// SignedInfo, which is then signed, and the finished signature is inserted into the request.
// Changing any hashed text after its digest is taken makes the signature invalid.
std::string sign_request(const std::string& request, const Bytes& certificate_der, const Bytes& encrypted_key_der,
                         const std::string& password) {
    BIO* key_bio = BIO_new_mem_buf(encrypted_key_der.data(), static_cast<int>(encrypted_key_der.size()));
    // Without a callback OpenSSL takes the last argument as a zero-terminated password. A wrong
    // password gives null, reported below.
    EVP_PKEY* key = d2i_PKCS8PrivateKey_bio(key_bio, nullptr, nullptr, const_cast<char*>(password.c_str()));
    BIO_free(key_bio);
    if (!key) throw std::runtime_error("the private key does not decrypt");
    X509* cert = read_certificate(certificate_der);

    // Canonical XML has no declaration, so it is left out of the hash. The request must therefore
    // begin with one, and the rest must already be canonical.
    std::string document = request.substr(request.find("?>") + 2);
    std::string document_digest = b64(sha(document));
    char when[32];
    std::time_t now = std::time(nullptr);
    // The trailing Z claims UTC, hence gmtime and not local time.
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    // Everything after the opening SignedProperties tag, closing tag included. It is used twice:
    // for the digest, behind a tag with the namespaces, and in the document, behind one without.
    // Empty elements are written as a start and an end tag because canonical XML has no short
    // form.
    std::string properties_body =
        std::string("<xades:SignedSignatureProperties><xades:SigningTime>") + when +
        "</xades:SigningTime><xades:SigningCertificate><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"" +
        sha256_uri + "\"></ds:DigestMethod><ds:DigestValue>" + b64(sha(certificate_der)) +
        "</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>" + issuer_text(cert) +
        "</ds:X509IssuerName><ds:X509SerialNumber>" + serial_text(cert) +
        "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert></xades:SigningCertificate>"
        "</xades:SignedSignatureProperties></xades:SignedProperties>";
    // Canonical order puts namespace declarations before attributes, so Id comes last here.
    std::string properties_digest =
        b64(sha(std::string("<xades:SignedProperties") + ns_decls + " Id=\"SignedProperties-1\">" + properties_body));
    // Must match what sign() does with the same key: raw r and s for an EC key, the plain
    // signature for RSA.
    std::string method = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC
                             ? "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256"
                             : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    // Holds two references. The empty URI means the whole document, with the enveloped transform
    // taking the signature out again before hashing; the other points to the signed properties by
    // their Id. As with the properties, the opening tag is left off because it differs between the
    // hashed text and the document.
    std::string info_body =
        std::string("<ds:CanonicalizationMethod Algorithm=\"") + c14n_uri +
        "\"></ds:CanonicalizationMethod><ds:SignatureMethod Algorithm=\"" + method +
        "\"></ds:SignatureMethod><ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
        "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></ds:Transform><ds:Transform "
        "Algorithm=\"" +
        c14n_uri + "\"></ds:Transform></ds:Transforms><ds:DigestMethod Algorithm=\"" + sha256_uri +
        "\"></ds:DigestMethod><ds:DigestValue>" + document_digest +
        "</ds:DigestValue></ds:Reference><ds:Reference Type=\"http://uri.etsi.org/01903#SignedProperties\" "
        "URI=\"#SignedProperties-1\"><ds:DigestMethod Algorithm=\"" +
        sha256_uri + "\"></ds:DigestMethod><ds:DigestValue>" + properties_digest +
        "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
    std::string signature_value = b64(sign(key, std::string("<ds:SignedInfo") + ns_decls + ">" + info_body));
    // Declares ds and xades here, while the default namespace comes from the request's root.
    // Together they give the scope that ns_decls spells out for hashing.
    std::string signature = "<ds:Signature Id=\"Signature-1\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                            "xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\"><ds:SignedInfo>" +
                            info_body + "<ds:SignatureValue>" + signature_value +
                            "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + b64(certificate_der) +
                            "</ds:X509Certificate></ds:X509Data></ds:KeyInfo><ds:Object><xades:QualifyingProperties "
                            "Target=\"#Signature-1\"><xades:SignedProperties Id=\"SignedProperties-1\">" +
                            properties_body + "</xades:QualifyingProperties></ds:Object></ds:Signature>";
    EVP_PKEY_free(key);
    X509_free(cert);
    std::string out = request;
    // The last closing tag is that of the root, so the signature becomes its last child. Removing
    // it yields the very text that was hashed.
    out.insert(out.rfind("</"), signature);
    return out;
}

// Returns pairs in a list rather than a map, so the archive's order and any repeated names are
// kept.
std::vector<std::pair<std::string, std::string>> unzip(const Bytes& data) {
    std::vector<std::pair<std::string, std::string>> out;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
        archive_read_free(a);
        throw std::runtime_error("not a ZIP archive");
    }
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string content;
        // Contents are read in pieces of this size, so a larger member takes several rounds.
        char buffer[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
        out.emplace_back(archive_entry_pathname(entry), std::move(content));
    }
    archive_read_free(a);
    return out;
}

} // namespace peer_test
