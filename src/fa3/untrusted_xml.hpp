// Loading of XML documents that come from outside (KSeF, imported files) and
// the low-level text rules the FA(3) and UPO readers share.
//
// Invariants: a document larger than `max_document_bytes` is never parsed; a
// document with a DOCTYPE is refused, so no DTD, internal entity or external
// entity is ever processed (pugixml resolves none by itself, and we do not
// let one through to a later reader either). Character references and the
// five predefined entities are decoded by `unescape_text`, never by pugixml,
// so that an undecodable reference is reported instead of kept as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace app_lib::ksef::xml_parser {

// KSeF takes invoices of a few MiB at most; ten leaves room for attachments
// while keeping a hostile input from costing unbounded memory.
inline constexpr std::size_t max_document_bytes = 10 * 1024 * 1024;

enum class LoadFailureKind { TooLarge, Doctype, Malformed };

struct LoadFailure {
    LoadFailureKind kind;
    std::size_t position = 0; // byte offset of the parser at a malformed spot
    std::string description;  // the parser's own wording of the fault
};

// Parses `xml` into `document` keeping comments, processing instructions,
// CDATA and white-space text as nodes, so that a walk over the tree sees the
// same pieces as a pull reader. An empty document (no root) is no failure.
std::optional<LoadFailure> load_untrusted(pugi::xml_document& document, std::string_view xml);

// Whether an element was written as one empty tag ("<P_16/>"); the tree alone
// cannot tell it from "<P_16></P_16>".
bool is_self_closing(const pugi::xml_node& element, std::string_view xml);

// Decodes "&lt;", "&gt;", "&amp;", "&apos;", "&quot;" and numeric references;
// anything else after "&" is an error whose text names the reference.
std::optional<std::string> unescape_text(std::string_view raw, std::string& error);

} // namespace app_lib::ksef::xml_parser
