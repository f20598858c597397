// A small KSeF client of the tests' own, on libcurl and OpenSSL, written
// apart from the product's client so that a mistake in one is not mirrored
// in the other: requests, the encryption steps and the XAdES signature.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer_test {

using Bytes = std::vector<unsigned char>;

struct Answer {
    long status = 0; // 0: no answer (transport failure)
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case
    std::string transport_error;

    nlohmann::json json() const { return nlohmann::json::parse(body); }
    // The first exception code of an API error body, or -1.
    int exception_code() const;
};

class Client {
  public:
    explicit Client(std::string api_url) : api_url_(std::move(api_url)) {}

    Answer get(const std::string& path, const std::string& token = {},
               const std::map<std::string, std::string>& headers = {}) const;
    Answer post_json(const std::string& path, const nlohmann::json& body, const std::string& token = {}) const;
    Answer post_text(const std::string& path, const std::string& body, const std::string& content_type,
                     const std::string& token = {}) const;
    Answer post_empty(const std::string& path, const std::string& token = {}) const;
    // GET of an absolute address.
    Answer fetch(const std::string& url, const std::string& token = {}) const;

    const std::string& api_url() const { return api_url_; }

  private:
    Answer send(const std::string& method, const std::string& url, const std::string* body,
                std::vector<std::string> headers) const;
    std::string api_url_;
};

std::string b64(const Bytes& data);
std::string b64(std::string_view data);
Bytes unb64(std::string_view text);
Bytes sha(std::string_view data);
Bytes sha(const Bytes& data);
Bytes random_data(std::size_t size);
Bytes aes_encrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes aes_decrypt(const Bytes& key, const Bytes& iv, const Bytes& data); // throws on bad padding
// RSA-OAEP with SHA-256 under the public key of a DER certificate.
Bytes oaep_encrypt(const Bytes& certificate_der, const Bytes& message);

// The certificate of the usage from GET /security/public-key-certificates.
Bytes public_key_certificate(const Client& client, const std::string& usage);

// "<?xml ...?><AuthTokenRequest ...>" for a challenge and a context ("Nip", "InternalId").
std::string auth_token_request(const std::string& challenge, const std::string& context_type,
                               const std::string& context_value);
// Signs the request with an enveloped XAdES-BES signature using the private
// key (PKCS#8 DER encrypted under `password`) of the certificate.
std::string sign_request(const std::string& request, const Bytes& certificate_der, const Bytes& encrypted_key_der,
                         const std::string& password);

// The names and contents of a ZIP archive's members, in archive order.
std::vector<std::pair<std::string, std::string>> unzip(const Bytes& archive);

} // namespace peer_test
