// The tolerant scan behind `invoice_parties_from_xml` (ksef/client.hpp): one
// forward pass of libxml2's SAX parser over the text, no tree, no network, no
// DTD. The parser stops at the first well-formedness fault (an end tag that
// does not match, an unknown entity); what the callbacks saw before it stays.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <string>
#include <vector>

#include "ksef/client.hpp"
#include "util/text.hpp"

namespace app_lib::ksef {

namespace {

struct Scan {
    InvoiceXmlParties parties;
    std::vector<std::string> open;
    std::string text; // character data since the last tag

    void fill(std::optional<std::string>& field, std::string_view value) {
        if (!field) field = std::string(value);
    }

    // The text up to a tag, judged by the innermost open elements.
    void flush() {
        const std::string_view value = util::trim(text);
        if (!value.empty() && !open.empty()) {
            const std::size_t depth = open.size();
            const std::string_view name = open[depth - 1];
            if (depth >= 2 && name == "P_2" && open[depth - 2] == "Fa") fill(parties.invoice_number, value);
            if (depth >= 3 && open[depth - 2] == "DaneIdentyfikacyjne") {
                const std::string_view party = open[depth - 3];
                if (name == "Nazwa" && party == "Podmiot1") fill(parties.seller_name, value);
                if (name == "Nazwa" && party == "Podmiot2") fill(parties.buyer_name, value);
                if (name == "NIP" && party == "Podmiot1") fill(parties.seller_nip, value);
            }
        }
        text.clear();
    }
};

Scan& scan_of(void* context) { return *static_cast<Scan*>(context); }

// SAX2 hands over the local name: the prefix is already gone.
void on_start(void* context, const xmlChar* local_name, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
              const xmlChar**) {
    auto& scan = scan_of(context);
    scan.flush();
    scan.open.emplace_back(reinterpret_cast<const char*>(local_name));
}

void on_end(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto& scan = scan_of(context);
    scan.flush();
    if (!scan.open.empty()) scan.open.pop_back();
}

void on_characters(void* context, const xmlChar* characters, int length) {
    scan_of(context).text.append(reinterpret_cast<const char*>(characters), static_cast<std::size_t>(length));
}

void ignore_cdata(void*, const xmlChar*, int) {}
void ignore_error(void*, xmlErrorPtr) {}

} // namespace

InvoiceXmlParties invoice_parties_from_xml(std::string_view xml) {
    Scan scan;
    if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX)) return scan.parties;
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = &on_start;
    handler.endElementNs = &on_end;
    handler.characters = &on_characters;
    handler.ignorableWhitespace = &on_characters;
    handler.cdataBlock = &ignore_cdata;
    handler.serror = &ignore_error;
    (void)xmlSAXUserParseMemory(&handler, &scan, xml.data(), static_cast<int>(xml.size()));
    return scan.parties;
}

} // namespace app_lib::ksef
