// Validation of XML documents against the official schemas the program
// carries (src/xml/embedded_files.hpp), with libxml2.
//
// Each schema is compiled once, on first use, and then shared read-only by
// every thread; each validation has its own parser and validation context.
// Schema imports are resolved only through the carried catalogue to the
// carried copies: nothing is read from disk or the network, and a reference
// the catalogue does not map fails the schema's compilation. The document
// is parsed without network access, DTD loading or entity expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace app_lib::xml {

enum class Schema { Fa3 };

// How the schema is named in messages: "FA(3)".
std::string_view schema_label(Schema schema);

// At most `max_errors` messages of the first problems found ("wiersz {line}:
// {message}"); empty when the document is valid. Fails only when the carried
// schema itself cannot be compiled.
Result<std::vector<std::string>> schema_errors(Schema schema, std::string_view document, std::size_t max_errors = 3);

// Nothing when valid; otherwise "Dokument XML jest niezgodny ze schematem
// {label}: {errors joined by "; "}".
Result<void> require_schema_valid(Schema schema, std::string_view document);

} // namespace app_lib::xml
