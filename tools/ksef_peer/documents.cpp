/*
 * Parses KSeF XML with libxml2, validates it against compiled schemas, verifies signed
 * authentication requests with xmlsec, and writes receipts and sample invoices as text.
 * Schemas::load compiles the three schemas of a directory once and shares the result;
 * Schemas::errors then checks documents against it. A signed request passes through a fixed series
 * of checks, and the first that fails decides the refusal code. The libraries keep global state
 * that init_libraries must set up before any parsing, which is why the entry points that parse on
 * their own call it first, while Schemas::errors relies on load() having done so.
 */
#include "documents.hpp"

#include <libxml/catalog.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlschemas.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace ksef_peer {

namespace {

constexpr const char* dsig_ns = "http://www.w3.org/2000/09/xmldsig#";

// A real no-op function is needed here: passing null to xmlSetGenericErrorFunc would bring back
// the default handler that prints to stderr.
void ignore_message(void*, const char*, ...) {}

void ignore_xmlsec_error(const char*, int, const char*, const char*, const char*, int, const char*) {}

// call_once makes this cheap to repeat and lets concurrent first callers wait until the setup is
// complete. The entity loader and the xmlsec callback are process-wide, so they also affect other
// users of these libraries in the process.
void init_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlInitializeCatalog();
        // Schemas import their parts by web addresses; the catalog maps them
        // to the local copies and nothing is ever fetched.
        xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
        // Messages go to the callers through the structured handlers, never to stderr.
        xmlSetGenericErrorFunc(nullptr, ignore_message);
        // xmlsec wants this order: the core, then the application layer of the crypto library,
        // then the crypto library itself. The error callback is set after them because their
        // initialization installs callbacks of its own.
        xmlSecInit();
        xmlSecCryptoAppInit(nullptr);
        xmlSecCryptoInit();
        // A refused signature is answered to the client, not printed.
        xmlSecErrorsSetCallback(ignore_xmlsec_error);
    });
}

// Freeing a document frees its whole tree. The xmlNode pointers passed around below are borrowed
// from a Doc and must not outlive it.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Returns null for malformed text, as no recovery option is set, and also for text too long for
// the int length that xmlReadMemory takes. Callers treat both as unreadable.
Doc parse(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "document.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

void collect_error(void* user, xmlError* error) {
    auto* out = static_cast<std::string*>(user);
    if (!error || !error->message) return;
    if (!out->empty()) *out += "; ";
    std::string message = error->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (error->line > 0) *out += "line " + std::to_string(error->line) + ": ";
    *out += message;
}

// Compares the local name without looking at the namespace; find_descendant is the lookup that
// checks both. A null node simply does not match.
bool named(const xmlNode* node, const char* local) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST local);
}

// Looks at direct children and returns the first match. Accepting a null parent lets lookups be
// chained without a test at each step.
const xmlNode* child(const xmlNode* parent, const char* local) {
    if (!parent) return nullptr;
    for (const xmlNode* n = parent->children; n; n = n->next)
        if (named(n, local)) return n;
    return nullptr;
}

// Once a step is missing, `from` stays null through the remaining names, so the result is null
// rather than a partial match.
const xmlNode* path(const xmlNode* from, std::initializer_list<const char*> names) {
    for (const char* name : names) from = child(from, name);
    return from;
}

// A missing element and an empty one both give an empty string. The content includes the text of
// nested elements, and libxml2 allocates it, so it is released here after copying.
std::string text_of(const xmlNode* node) {
    if (!node) return {};
    xmlChar* content = xmlNodeGetContent(node);
    std::string out = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return out;
}

// Searches depth first in document order, covering `node`, its descendants and its following
// siblings. The starting point therefore sets the scope: a node's children search inside it, its
// next sibling searches what comes after it. Matching the namespace address makes the prefix used
// in the document irrelevant.
const xmlNode* find_descendant(const xmlNode* node, const char* local, const char* ns) {
    for (const xmlNode* n = node; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST local) && n->ns &&
            xmlStrEqual(n->ns->href, BAD_CAST ns))
            return n;
        if (const xmlNode* found = find_descendant(n->children, local, ns)) return found;
    }
    return nullptr;
}

// An absent or empty amount counts as zero, so optional fields can be summed without checking for
// them.
double number_of(const xmlNode* node) {
    std::string t = text_of(node);
    return t.empty() ? 0.0 : std::strtod(t.c_str(), nullptr);
}

std::string money(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

} // namespace

// Owns the raw schema pointers, so a load() that fails on the second or third file still frees
// those already compiled. It must not be copied, or two destructors would free the same schemas.
struct Schemas::Compiled {
    std::map<SchemaKind, xmlSchema*> schemas;
    ~Compiled() {
        for (auto& [kind, schema] : schemas) xmlSchemaFree(schema);
    }
};

Schemas::Schemas(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
// Defined where Compiled is complete, as unique_ptr requires for destruction.
Schemas::~Schemas() = default;

// The lock is held while compiling, so concurrent first callers for a directory wait and then
// share one object. Successful results stay cached for the life of the process; failures are not
// cached, so a later call tries again.
app_lib::Result<std::shared_ptr<const Schemas>> Schemas::load(const std::filesystem::path& dir) {
    init_libraries();
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<const Schemas>> loaded;
    std::lock_guard lock(mutex);
    std::error_code ec;
    // Resolving the path makes spellings such as "schemas" and "x/../schemas" share one cache
    // entry.
    auto key = std::filesystem::weakly_canonical(dir, ec);
    if (auto it = loaded.find(key); it != loaded.end()) return it->second;

    const std::pair<SchemaKind, std::filesystem::path> files[] = {
        {SchemaKind::Fa3, dir / "fa3" / "schemat_FA(3)_v1-0E.xsd"},
        {SchemaKind::Auth, dir / "auth" / "schemat_auth_v2-0.xsd"},
        {SchemaKind::Upo, dir / "upo" / "upo-v4-3.xsd"},
    };
    auto catalog = dir / "catalog.xml";
    if (!std::filesystem::exists(catalog)) return app_lib::fail("no schema catalog at " + catalog.string());
    // The catalog has to be loaded before any schema is compiled: imports are resolved through it,
    // and the entity loader refuses the network.
    if (xmlLoadCatalog(catalog.c_str()) != 0)
        return app_lib::fail("cannot read the schema catalog " + catalog.string());

    auto compiled = std::make_unique<Compiled>();
    for (const auto& [kind, file] : files) {
        if (!std::filesystem::exists(file)) return app_lib::fail("schema missing: " + file.string());
        std::string errors;
        xmlSchemaParserCtxt* ctx = nullptr;
        // Declared outside the branch because the in-memory parser context refers to this buffer
        // without copying it; the text must survive until xmlSchemaParse has run.
        std::string text;
        if (kind == SchemaKind::Auth) {
            // The address patterns of the optional AllowedIps are written
            // for another regular-expression language ("\\b", "\\/") and do
            // not compile as XML Schema patterns; they are left out, which
            // leaves every other rule of the schema in force.
            std::ifstream in(file, std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            text = buffer.str();
            // After an erase `at` stays put, since the following text has moved up to that
            // position; otherwise the search goes on from the end of the element. For an element
            // starting at 100 with its "/>" at 150, 52 characters go, closing marks included.
            for (std::size_t at = 0; (at = text.find("<xsd:pattern", at)) != std::string::npos;) {
                std::size_t end = text.find("/>", at);
                if (end == std::string::npos) break;
                if (text.substr(at, end - at).find("\\b") != std::string::npos)
                    text.erase(at, end + 2 - at);
                else
                    at = end;
            }
            ctx = xmlSchemaNewMemParserCtxt(text.data(), static_cast<int>(text.size()));
        } else {
            ctx = xmlSchemaNewParserCtxt(file.c_str());
        }
        // Has to be registered before parsing, because the collected messages are the explanation
        // given when no schema results.
        xmlSchemaSetParserStructuredErrors(ctx, collect_error, &errors);
        xmlSchema* schema = xmlSchemaParse(ctx);
        xmlSchemaFreeParserCtxt(ctx);
        if (!schema) return app_lib::fail("schema " + file.string() + " does not compile: " + errors);
        compiled->schemas[kind] = schema;
    }
    auto schemas = std::make_shared<const Schemas>(std::move(compiled));
    // Reached only when all three schemas compiled, so a cached entry is always a full set and the
    // lookup by kind in errors() finds its schema.
    loaded[key] = schemas;
    return schemas;
}

namespace {
// Returns an empty string exactly when the document is valid. libxml2 gives a positive code for a
// mismatch and a negative one for an internal error; both count as failure here.
std::string validate(xmlSchema* schema, xmlDoc* doc) {
    std::string errors;
    xmlSchemaValidCtxt* ctx = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(ctx, collect_error, &errors);
    int rc = xmlSchemaValidateDoc(ctx, doc);
    xmlSchemaFreeValidCtxt(ctx);
    // Without this fallback, a failure that produced no message would read as success.
    if (rc != 0 && errors.empty()) errors = "the document does not match the schema";
    return rc == 0 ? std::string() : errors;
}
} // namespace

// An empty result means that the document conforms. Each call builds its own document and
// validation context, and the shared compiled schemas are just read.
std::string Schemas::errors(SchemaKind kind, std::string_view document) const {
    Doc doc = parse(document);
    if (!doc) return "the document is not well-formed XML";
    return validate(compiled_->schemas.at(kind), doc.get());
}

// Runs from the simplest check to the signature computation: readable XML, one signature, schema,
// certificate, reference to the document, then cryptographic validity. Success does not mean the
// signer is trusted; the caller still has to check certificate_der against the authority.
std::expected<SignedAuthRequest, RequestRefusal> check_signed_auth_request(const Schemas& schemas,
                                                                           std::string_view document) {
    init_libraries();
    Doc doc = parse(document);
    if (!doc) return std::unexpected(RequestRefusal{21001, "Nieczytelna treść.", ""});
    xmlNode* root = xmlDocGetRootElement(doc.get());
    const xmlNode* signature = find_descendant(root, "Signature", dsig_ns);
    if (!signature) return std::unexpected(RequestRefusal{9102, "Brak podpisu.", ""});
    // Starting at the next sibling skips the signature just found. When nothing follows it, the
    // search begins at null and finds nothing.
    if (find_descendant(signature->next, "Signature", dsig_ns))
        return std::unexpected(RequestRefusal{9103, "Przekroczona liczba dozwolonych podpisów.", ""});

    // The request without its signature must match the schema.
    Doc unsigned_copy(xmlCopyDoc(doc.get(), 1));
    // The signature is removed from a copy because the original tree is still needed: `signature`
    // points into it, and the digests are later computed over it.
    xmlNode* copy_signature =
        const_cast<xmlNode*>(find_descendant(xmlDocGetRootElement(unsigned_copy.get()), "Signature", dsig_ns));
    // xmlFreeNode does not detach a node, so it is unlinked first; otherwise the copy would keep a
    // pointer to freed memory.
    xmlUnlinkNode(copy_signature);
    xmlFreeNode(copy_signature);
    xmlChar* dumped = nullptr;
    int dumped_size = 0;
    // The copy goes back to text because Schemas::errors takes text and parses it again. The dump
    // buffer belongs to libxml2 and is released with xmlFree.
    xmlDocDumpMemoryEnc(unsigned_copy.get(), &dumped, &dumped_size, "UTF-8");
    std::string unsigned_text(reinterpret_cast<const char*>(dumped), static_cast<std::size_t>(dumped_size));
    xmlFree(dumped);
    if (std::string errors = schemas.errors(SchemaKind::Auth, unsigned_text); !errors.empty())
        return std::unexpected(RequestRefusal{21401, "Dokument nie jest zgodny ze schemą (xsd).", errors});

    SignedAuthRequest out;
    out.challenge = text_of(child(root, "Challenge"));
    if (const xmlNode* context = child(root, "ContextIdentifier")) {
        // The first child element carries both facts: its name is the context type and its text
        // the value, so a Nip element holding 123 gives "Nip" and "123". White space between
        // elements appears as text nodes, which are skipped.
        for (const xmlNode* n = context->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            out.context_type = reinterpret_cast<const char*>(n->name);
            out.context_value = text_of(n);
            break;
        }
    }
    // Hashes the request exactly as received, signature included, not the re-serialized copy. The
    // 32-byte digest becomes 44 Base64 characters.
    out.document_digest = base64_encode(sha256(document));

    // The certificate the signature carries.
    std::string certificate_text = text_of(find_descendant(signature->children, "X509Certificate", dsig_ns));
    // Base64 in XML is often wrapped over lines, and base64_decode refuses white space.
    std::erase_if(certificate_text, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
    auto certificate = base64_decode(certificate_text);
    // A certificate that does not parse also has an empty subject identifier, so this one
    // condition covers bad Base64, bad DER and a subject without an identifier.
    if (!certificate || certificate->empty() || certificate_subject_identifier(*certificate).empty())
        return std::unexpected(RequestRefusal{21115, "Nieprawidłowy certyfikat.", ""});
    out.certificate_der = std::move(*certificate);

    // The first reference must cover the whole document, or the signature
    // would vouch for its own properties only.
    const xmlNode* signed_info = child(signature, "SignedInfo");
    bool whole_document = false;
    for (const xmlNode* n = signed_info ? signed_info->children : nullptr; n; n = n->next) {
        if (!named(n, "Reference")) continue;
        xmlChar* uri = xmlGetProp(n, BAD_CAST "URI");
        // An empty URI attribute stands for the whole document, while a missing attribute gives
        // null and does not count. One such Reference is enough, wherever it stands in the list.
        whole_document = whole_document || (uri && *uri == 0);
        xmlFree(uri);
    }
    if (!whole_document)
        return std::unexpected(RequestRefusal{9105, "Nieprawidłowy podpis.", "no reference to the document"});

    // Verify with the key of the carried certificate; trust in it is judged
    // by the caller against the test authority.
    const xmlChar* ids[] = {BAD_CAST "Id", nullptr};
    // Without a DTD, libxml2 does not know which attributes are identifiers. Registering "Id" lets
    // references of the form "#name" find their elements, such as signed properties within the
    // signature.
    xmlSecAddIDs(doc.get(), root, ids);
    xmlSecKeysMngr* manager = xmlSecKeysMngrCreate();
    xmlSecCryptoAppDefaultKeysMngrInit(manager);
    xmlSecDSigCtx* ctx = xmlSecDSigCtxCreate(manager);
    ctx->keyInfoReadCtx.flags |= XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
    // Limits references to the empty URI and to fragments of this document, so verification does
    // not open files or addresses named by the request.
    ctx->enabledReferenceUris =
        static_cast<xmlSecTransformUriType>(xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument);
    // xmlsec treats a non-empty list as the full set of permitted transforms, so a reference using
    // anything else, such as XPath, fails. A new kind of client signature needs its transform
    // added here.
    for (xmlSecTransformId id :
         {xmlSecTransformEnvelopedId, xmlSecTransformInclC14NId, xmlSecTransformExclC14NId, xmlSecTransformSha256Id})
        xmlSecDSigCtxEnableReferenceTransform(ctx, id);
    // The same rule for the signature itself: canonicalization of SignedInfo plus the RSA and
    // ECDSA methods, which correspond to the two key kinds KeySet::issue can generate.
    for (xmlSecTransformId id : {xmlSecTransformInclC14NId, xmlSecTransformExclC14NId, xmlSecTransformSha256Id,
                                 xmlSecTransformRsaSha256Id, xmlSecTransformEcdsaSha256Id})
        xmlSecDSigCtxEnableSignatureTransform(ctx, id);
    int rc = xmlSecDSigCtxVerify(ctx, const_cast<xmlNode*>(signature));
    // Both parts are needed: a return code of 0 says that processing finished, even for a
    // signature that does not match, and the status holds the verdict. It is read before the
    // context is destroyed.
    bool valid = rc == 0 && ctx->status == xmlSecDSigStatusSucceeded;
    // The context refers to the key manager without owning it, so it is destroyed first.
    xmlSecDSigCtxDestroy(ctx);
    xmlSecKeysMngrDestroy(manager);
    if (!valid) return std::unexpected(RequestRefusal{9105, "Nieprawidłowy podpis.", ""});
    return out;
}

// Extracts fields without validating against the schema. A different root element, or a missing
// seller NIP or invoice number, gives nothing; other absent fields become empty strings or zero.
std::optional<InvoiceFacts> read_invoice_facts(std::string_view document) {
    init_libraries();
    Doc doc = parse(document);
    if (!doc) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!named(root, "Faktura")) return std::nullopt;
    InvoiceFacts facts;
    facts.seller_nip = text_of(path(root, {"Podmiot1", "DaneIdentyfikacyjne", "NIP"}));
    facts.buyer_nip = text_of(path(root, {"Podmiot2", "DaneIdentyfikacyjne", "NIP"}));
    // May be null when the element is missing. The lookups below then give empty values, and the
    // check on the invoice number rejects the document.
    const xmlNode* fa = child(root, "Fa");
    facts.invoice_number = text_of(child(fa, "P_2"));
    facts.issue_date = text_of(child(fa, "P_1"));
    facts.currency = text_of(child(fa, "KodWaluty"));
    // Net amounts are spread over one field per tax category, and an invoice fills in those it
    // uses. With 100.00 in P_13_1 and 50.00 in P_13_7, the net is 150.00.
    for (const char* net : {"P_13_1", "P_13_2", "P_13_3", "P_13_4", "P_13_5", "P_13_6_1", "P_13_6_2", "P_13_6_3",
                            "P_13_7", "P_13_8", "P_13_9", "P_13_10", "P_13_11"})
        facts.net += number_of(child(fa, net));
    for (const char* vat : {"P_14_1", "P_14_2", "P_14_3", "P_14_4", "P_14_5"}) facts.vat += number_of(child(fa, vat));
    // The total is taken as the document states it, not recomputed from net and VAT, so the three
    // need not add up.
    facts.gross = number_of(child(fa, "P_15"));
    if (facts.seller_nip.empty() || facts.invoice_number.empty()) return std::nullopt;
    return facts;
}

// Works in a single pass, so the ampersands it writes are not escaped again. Both kinds of quotes
// are replaced, which makes the result usable in attributes as well; the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Builds the receipt by concatenation, with each field value escaped on the way in. The context
// type does not reach the output itself: it selects one of two fixed element names, and everything
// except InternalId is written as Nip.
std::string write_upo(const UpoFields& f) {
    // The schema fixes the receiving party's name; the official examples
    // write a longer one that the schema refuses.
    std::string context_element = f.context_type == "InternalId" ? "IdWewnetrzny" : "Nip";
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?>)"
                      "\n<Potwierdzenie xmlns=\"http://upo.schematy.mf.gov.pl/KSeF/v4-3\">"
                      "<NazwaPodmiotuPrzyjmujacego>Ministerstwo Finansów</NazwaPodmiotuPrzyjmujacego>";
    out += "<NumerReferencyjnySesji>" + xml_escape(f.session_reference) + "</NumerReferencyjnySesji>";
    out += "<Uwierzytelnienie><IdKontekstu><" + context_element + ">" + xml_escape(f.context_value) + "</" +
           context_element + "></IdKontekstu>";
    out += "<SkrotDokumentuUwierzytelniajacego>" + xml_escape(f.authentication_digest) +
           "</SkrotDokumentuUwierzytelniajacego></Uwierzytelnienie>";
    out += "<NazwaStrukturyLogicznej>Schemat_FA(3)_v1-0E.xsd</NazwaStrukturyLogicznej>"
           "<KodFormularza>FA (3)</KodFormularza><Dokument>";
    out += "<NipSprzedawcy>" + xml_escape(f.seller_nip) + "</NipSprzedawcy>";
    out += "<NumerKSeFDokumentu>" + xml_escape(f.ksef_number) + "</NumerKSeFDokumentu>";
    out += "<NumerFaktury>" + xml_escape(f.invoice_number) + "</NumerFaktury>";
    out += "<DataWystawieniaFaktury>" + xml_escape(f.issue_date) + "</DataWystawieniaFaktury>";
    out += "<DataPrzeslaniaDokumentu>" + xml_escape(f.received_at) + "</DataPrzeslaniaDokumentu>";
    out += "<DataNadaniaNumeruKSeF>" + xml_escape(f.numbered_at) + "</DataNadaniaNumeruKSeF>";
    out += "<SkrotDokumentu>" + xml_escape(f.document_digest) + "</SkrotDokumentu>";
    out += "<TrybWysylki>Online</TrybWysylki></Dokument></Potwierdzenie>\n";
    return out;
}

// Line i has quantity i at the same unit price, so the totals are predictable: with unit_net 100
// and 3 lines, net is 100 + 200 + 300 = 600.00, VAT 138.00 and gross 738.00.
std::string generate_fa3(const GeneratedInvoice& in) {
    // Zero or a negative count still produces one line.
    int lines = in.lines < 1 ? 1 : in.lines;
    double net = 0;
    std::string rows;
    for (int i = 1; i <= lines; ++i) {
        double line_net = in.unit_net * i;
        net += line_net;
        rows += "<FaWiersz><NrWierszaFa>" + std::to_string(i) + "</NrWierszaFa><P_7>Usługa nr " + std::to_string(i) +
                "</P_7><P_8A>szt.</P_8A><P_8B>" + std::to_string(i) + "</P_8B><P_9A>" + money(in.unit_net) +
                "</P_9A><P_11>" + money(line_net) + "</P_11><P_12>23</P_12></FaWiersz>";
    }
    // At 23 percent, net * 23 is the tax in hundredths; adding 0.5 and truncating rounds it to a
    // whole one. A net of 10.55 gives 242.65, then 243, so 2.43. This rounds correctly for amounts
    // that are not negative.
    double vat = static_cast<double>(static_cast<long long>(net * 23.0 + 0.5)) / 100.0;
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      "\n<Faktura xmlns=\"http://crd.gov.pl/wzor/2025/06/25/13775/\">"
                      "<Naglowek><KodFormularza kodSystemowy=\"FA (3)\" wersjaSchemy=\"1-0E\">FA</KodFormularza>"
                      "<WariantFormularza>3</WariantFormularza>";
    // The date is inserted as it stands and gets a time appended, so the caller must pass a plain
    // date such as 2025-01-31.
    out += "<DataWytworzeniaFa>" + in.issue_date + "T08:00:00Z</DataWytworzeniaFa>";
    out += "<SystemInfo>KSeF peer</SystemInfo></Naglowek>";
    out += "<Podmiot1><DaneIdentyfikacyjne><NIP>" + xml_escape(in.seller_nip) + "</NIP><Nazwa>Sprzedawca " +
           xml_escape(in.seller_nip) +
           " sp. z o.o.</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju>"
           "<AdresL1>ul. Prosta 1, 00-001 Warszawa</AdresL1></Adres></Podmiot1>";
    out += "<Podmiot2><DaneIdentyfikacyjne><NIP>" + xml_escape(in.buyer_nip) + "</NIP><Nazwa>Nabywca " +
           xml_escape(in.buyer_nip) +
           " S.A.</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju>"
           "<AdresL1>ul. Długa 2, 30-001 Kraków</AdresL1></Adres><JST>2</JST><GV>2</GV></Podmiot2>";
    // The totals use the fields that read_invoice_facts reads, so a generated invoice gives back
    // its net, VAT and gross there.
    out += "<Fa><KodWaluty>PLN</KodWaluty><P_1>" + in.issue_date + "</P_1><P_2>" + xml_escape(in.invoice_number) +
           "</P_2><P_13_1>" + money(net) + "</P_13_1><P_14_1>" + money(vat) + "</P_14_1><P_15>" + money(net + vat) +
           "</P_15>";
    out += "<Adnotacje><P_16>2</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>2</P_18A><Zwolnienie><P_19N>1</P_19N>"
           "</Zwolnienie><NoweSrodkiTransportu><P_22N>1</P_22N></NoweSrodkiTransportu><P_23>2</P_23><PMarzy>"
           "<P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje><RodzajFaktury>VAT</RodzajFaktury>";
    // The rows were collected in a separate string because the totals, which depend on all of
    // them, come earlier in the document.
    out += rows;
    out += "</Fa></Faktura>\n";
    return out;
}

} // namespace ksef_peer
