/*
 * Extracts the KSeF number, the document hash and the submission time from a UPO, the receipt KSeF
 * issues for an invoice. The XML is loaded first, then walked once in document order, each
 * element's local name being looked up in a table that says which value it fills and whether it
 * may replace one already found. Success requires all three values.
 */
#include "ksef/upo.hpp"

#include <array>

#include <fmt/core.h>

#include "fa3/untrusted_xml.hpp"
#include "util/log.hpp"

namespace app_lib::invoice_xml {

namespace {

using ksef::xml_parser::LoadFailureKind;

constexpr std::string_view log_target = "app_lib::invoice_xml::upo";

enum class Slot { KsefNumber, DocumentHash, SubmittedAt };
// `Always` overwrites what the slot holds, so the last such element wins; `WhileEmpty` only fills
// a gap.
enum class Rule { Always, WhileEmpty };

struct WantedElement {
    std::string_view name;
    Slot slot;
    Rule rule;
};
// Each slot has a main name and a fallback, and their order in the document does not matter. A
// `KsefReferenceNumber` read first is replaced by a later `NumerKSeFDokumentu`; one read after it
// is ignored.
constexpr std::array<WantedElement, 6> wanted = {{
    {"NumerKSeFDokumentu", Slot::KsefNumber, Rule::Always},
    {"KsefReferenceNumber", Slot::KsefNumber, Rule::WhileEmpty},
    {"SkrotDokumentu", Slot::DocumentHash, Rule::Always},
    {"VerificationCode", Slot::DocumentHash, Rule::WhileEmpty},
    {"DataPrzeslaniaDokumentu", Slot::SubmittedAt, Rule::Always},
    {"Timestamp", Slot::SubmittedAt, Rule::WhileEmpty},
}};

// The prefix ends at the first ":" here, unlike in the FA(3) reader.
std::string_view local_name(std::string_view name) {
    // "upo:Timestamp" gives "Timestamp", and "a:b:c" gives "b:c".
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string& slot_of(UpoSummary& summary, Slot slot) {
    switch (slot) {
    case Slot::KsefNumber: return summary.ksef_number;
    case Slot::DocumentHash: return summary.document_hash;
    case Slot::SubmittedAt: return summary.submitted_at;
    }
    return summary.ksef_number;
}

// The text right after the start tag, up to the first node of another kind
// (which is consumed with it); an empty text stands for none.
Result<std::string> read_element_text(const pugi::xml_node& element, pugi::xml_node& consumed) {
    std::string raw;
    auto child = element.first_child();
    for (; child && child.type() == pugi::node_pcdata; child = child.next_sibling()) raw += child.value();
    // Null when the text runs up to the end tag, and a null node matches no element of the walk.
    consumed = child;
    std::string error;
    auto text = ksef::xml_parser::unescape_text(raw, error);
    if (!text) return fail(fmt::format("Niepoprawny tekst w UPO: {}", error));
    return std::move(*text);
}

} // namespace

Result<UpoSummary> parse_upo_xml(std::string_view xml) {
    pugi::xml_document document;
    if (auto failure = ksef::xml_parser::load_untrusted(document, xml)) {
        // `position` depends on the kind: the document's size for `TooLarge`, the byte of the
        // error for `Malformed`. Every case returns, so the walk only sees a loaded document.
        switch (failure->kind) {
        case LoadFailureKind::TooLarge:
            return fail(fmt::format("UPO jest za duże ({} bajtów, limit {} bajtów)", failure->position,
                                    ksef::xml_parser::max_document_bytes));
        case LoadFailureKind::Doctype: return fail("UPO zawiera deklarację DOCTYPE — DTD i encje nie są obsługiwane");
        case LoadFailureKind::Malformed:
            log::warn(log_target, "UPO XML does not read at byte {}: {}", failure->position, failure->description);
            return fail(fmt::format("UPO nie jest poprawnym dokumentem XML (błąd w bajcie {})", failure->position));
        }
    }
    UpoSummary summary;
    pugi::xml_node consumed; // a start tag eaten by the text read before it is not examined
    pugi::xml_node node = document.first_child();
    while (node) {
        // The source text is passed along because pugixml's tree does not tell <a/> from <a></a>.
        // A self-closing element therefore leaves its slot untouched. A skipped element still has
        // its children visited below.
        if (node.type() == pugi::node_element && node != consumed && !ksef::xml_parser::is_self_closing(node, xml)) {
            auto name = local_name(node.name());
            for (const auto& w : wanted) {
                if (w.name != name) continue;
                auto& value = slot_of(summary, w.slot);
                if (w.rule == Rule::WhileEmpty && !value.empty()) break;
                value = TRY(read_element_text(node, consumed));
                break;
            }
        }
        // Document order: first the children, then the next sibling up the tree.
        if (node.first_child()) {
            // Stepping by links instead of recursing keeps deep nesting off the call stack.
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) node = node.parent();
        // The climb stops at the nearest node with a next sibling. Past the document node the
        // parent is null, which ends the walk.
        if (node) node = node.next_sibling();
    }
    // An absent element and an empty one are reported alike, by the main name even though the
    // fallback would have served.
    if (summary.ksef_number.empty()) return fail("UPO nie zawiera pola NumerKSeFDokumentu");
    if (summary.document_hash.empty()) return fail("UPO nie zawiera pola SkrotDokumentu");
    if (summary.submitted_at.empty()) return fail("UPO nie zawiera pola DataPrzeslaniaDokumentu");
    return summary;
}

} // namespace app_lib::invoice_xml
