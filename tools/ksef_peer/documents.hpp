// The XML documents the peer reads and writes: schema validation of FA(3)
// invoices, authentication requests and UPOs against the official schemas
// (resolved offline through their catalog), the check of an XAdES-signed
// authentication request, the few facts of an invoice that the peer needs,
// the UPO it issues and the FA(3) documents it generates for seeding.
#pragma once

#include "crypto.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ksef_peer {

enum class SchemaKind { Fa3, Auth, Upo };

// The compiled official schemas of one folder (fa3/, auth/, upo/ and
// catalog.xml). Loaded once per folder and process; validation is safe from
// several threads.
class Schemas {
  public:
    static app_lib::Result<std::shared_ptr<const Schemas>> load(const std::filesystem::path& dir);
    ~Schemas();
    // Empty when the document is valid, else the validator's messages.
    std::string errors(SchemaKind kind, std::string_view document) const;

    struct Compiled;
    explicit Schemas(std::unique_ptr<Compiled> compiled);

  private:
    std::unique_ptr<Compiled> compiled_;
};

// What an accepted XAdES-signed AuthTokenRequest says.
struct SignedAuthRequest {
    std::string challenge;
    std::string context_type; // "Nip", "InternalId", ...
    std::string context_value;
    Bytes certificate_der;
    std::string document_digest; // Base64 SHA-256 of the request as received
};

// A refusal of the request itself (answered 400): the API's exception code,
// its description and a detail.
struct RequestRefusal {
    int code;
    std::string description;
    std::string detail;
};

// Checks the document: well-formed, carries exactly one ds:Signature, valid
// against the authentication schema without it, and the signature verifies
// under the public key of the certificate that it carries. Whether that
// certificate is trusted is the caller's question.
std::expected<SignedAuthRequest, RequestRefusal> check_signed_auth_request(const Schemas& schemas,
                                                                           std::string_view document);

struct InvoiceFacts {
    std::string seller_nip;
    std::string buyer_nip; // empty when the buyer has no Polish NIP
    std::string invoice_number;
    std::string issue_date;
    std::string currency;
    double net = 0, vat = 0, gross = 0;
};

// The facts of an FA(3) document; nothing when it is not XML or lacks the
// seller's NIP or the invoice number.
std::optional<InvoiceFacts> read_invoice_facts(std::string_view document);

struct UpoFields {
    std::string session_reference;
    std::string context_type;
    std::string context_value;
    std::string authentication_digest; // Base64 SHA-256 of the authenticating document
    std::string seller_nip;
    std::string ksef_number;
    std::string invoice_number;
    std::string issue_date;
    std::string received_at;     // date and time with offset
    std::string numbered_at;     // date and time with offset
    std::string document_digest; // Base64 SHA-256 of the invoice as received
};

// A UPO 4-3 document for one invoice.
std::string write_upo(const UpoFields& fields);

struct GeneratedInvoice {
    std::string seller_nip;
    std::string buyer_nip;
    std::string invoice_number;
    std::string issue_date; // YYYY-MM-DD
    int lines = 1;
    double unit_net = 100.0;
};

// A plain VAT invoice at 23% in PLN that passes the FA(3) schema.
std::string generate_fa3(const GeneratedInvoice& invoice);

// Escapes text for element content and attribute values.
std::string xml_escape(std::string_view text);

} // namespace ksef_peer
