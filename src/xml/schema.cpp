/*
 * Validates XML documents with libxml2 against schemas compiled from the files embedded in the
 * program. The first call compiles every listed schema once; while that runs, a replacement entity
 * loader sends each imported address through the catalogue to an embedded file. Later calls reuse
 * the compiled schemas and only parse and validate the document. Errors from libxml2 reach a
 * Messages collector through callbacks, which must be detached before the collector goes out of
 * scope.
 */
#include "xml/schema.hpp"

#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <pugixml.hpp>

#include "util/text.hpp"
#include "xml/embedded_files.hpp"

namespace app_lib::xml {

namespace {

struct SchemaRow {
    Schema schema;
    std::string_view label;
    std::string_view path; // of the main schema file, relative to the catalogue
};

// compiled() indexes its vector by the enumerator's value, while row_of searches by it, so the
// rows must stand in the order of the Schema enumerators, counted from 0.
constexpr SchemaRow schema_rows[] = {
    {Schema::Fa3, "FA(3)", "fa3/schemat_FA(3)_v1-0E.xsd"},
};

const SchemaRow& row_of(Schema schema) {
    for (const auto& row : schema_rows)
        if (row.schema == schema) return row;
    return schema_rows[0];
}

std::optional<std::string_view> embedded(std::string_view path) {
    for (const auto& file : embedded_files())
        if (file.path == path) return file.bytes;
    return std::nullopt;
}

// The catalogue's rewrite rules: an address starting with `from` names the
// carried file `to` + the rest of the address.
struct Rewrite {
    std::string from;
    std::string to;
};

// A missing or unparsable catalogue gives no rules; then no address resolves and load_carried
// refuses every import.
std::vector<Rewrite> catalogue_rules() {
    std::vector<Rewrite> rules;
    auto text = embedded("catalog.xml");
    if (!text) return rules;
    pugi::xml_document document;
    if (!document.load_buffer(text->data(), text->size())) return rules;
    for (auto node : document.document_element().children()) {
        std::string_view name = node.name();
        const char* from = name == "rewriteURI"      ? node.attribute("uriStartString").value()
                           : name == "rewriteSystem" ? node.attribute("systemIdStartString").value()
                                                     : "";
        // Other elements, and rules without a start string, are skipped: an empty prefix would
        // match every address.
        if (*from != '\0') rules.push_back({from, node.attribute("rewritePrefix").value()});
    }
    return rules;
}

// The carried file an address names, through the catalogue.
std::optional<std::string_view> resolve(std::string_view url) {
    static const std::vector<Rewrite> rules = catalogue_rules();
    // The first matching prefix decides, even if its target is not carried. With a rule from
    // "a/b/" to "c/", the address "a/b/t.xsd" names the file "c/t.xsd".
    for (const auto& rule : rules)
        if (url.starts_with(rule.from)) return embedded(rule.to + std::string(url.substr(rule.from.size())));
    return std::nullopt;
}

xmlParserInputPtr load_carried(const char* url, const char*, xmlParserCtxtPtr context) {
    if (url == nullptr) return nullptr;
    auto bytes = resolve(url);
    if (!bytes) return nullptr; // refused rather than fetched: the schemas come from the program
    auto* buffer =
        xmlParserInputBufferCreateMem(bytes->data(), static_cast<int>(bytes->size()), XML_CHAR_ENCODING_NONE);
    if (buffer == nullptr) return nullptr;
    auto* input = xmlNewIOInputStream(context, buffer, XML_CHAR_ENCODING_NONE);
    if (input == nullptr) {
        // The stream takes over the buffer once it is created; on this path nobody has, so it is
        // freed here.
        xmlFreeParserInputBuffer(buffer);
        return nullptr;
    }
    // Relative references inside the file resolve against its own address.
    input->filename = reinterpret_cast<const char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(url)));
    return input;
}

// Where collect puts its texts and how many it may store; both pointers must stay valid while the
// callback is registered.
struct Messages {
    std::vector<std::string>* out;
    std::size_t max;
};

void collect(void* user, xmlErrorPtr error) {
    auto& messages = *static_cast<Messages*>(user);
    // Warnings are dropped, and so is everything past the limit; reaching it does not stop the
    // parsing or validation itself.
    if (error == nullptr || error->level < XML_ERR_ERROR || messages.out->size() >= messages.max) return;
    // libxml2 ends its messages with a line break, which would otherwise show up inside the joined
    // text.
    std::string text = error->message ? std::string(util::trim(error->message)) : "unknown error";
    messages.out->push_back(error->line > 0 ? fmt::format("wiersz {}: {}", error->line, text) : text);
}

// Compiled once and kept for the life of the process; freed at exit so that
// the leak checker sees nothing left behind.
struct CompiledSchema {
    xmlSchemaPtr schema = nullptr;
    std::vector<std::string> errors; // of the compilation, when it failed

    CompiledSchema() = default;
    CompiledSchema(const CompiledSchema&) = delete;
    CompiledSchema& operator=(const CompiledSchema&) = delete;
    // Leaves the source empty, so only one object frees the schema when the vector in compiled()
    // moves its elements.
    CompiledSchema(CompiledSchema&& other) noexcept
        : schema(std::exchange(other.schema, nullptr)), errors(std::move(other.errors)) {}
    CompiledSchema& operator=(CompiledSchema&&) = delete;
    ~CompiledSchema() {
        if (schema != nullptr) xmlSchemaFree(schema);
    }
};

// The entity loader is a process-wide setting, so it is swapped only for the compilation and then
// put back. compiled() calls this inside call_once, which keeps two compilations from swapping it
// at the same time.
CompiledSchema compile(const SchemaRow& row) {
    CompiledSchema compiled;
    auto main = embedded(row.path);
    if (!main) {
        compiled.errors.push_back(fmt::format("brak pliku {}", row.path));
        return compiled;
    }
    Messages messages{&compiled.errors, 3};
    auto previous_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(load_carried);
    xmlSetStructuredErrorFunc(&messages, collect);
    auto* parser = xmlSchemaNewMemParserCtxt(main->data(), static_cast<int>(main->size()));
    if (parser != nullptr) {
        // Schema errors go to the same collector as the XML errors of the files being read, so
        // together they fill at most three places.
        xmlSchemaSetParserStructuredErrors(parser, collect, &messages);
        compiled.schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
    }
    // The handler points at a local object, so it must be removed before returning.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    xmlSetExternalEntityLoader(previous_loader);
    if (compiled.schema == nullptr && compiled.errors.empty()) compiled.errors.push_back("nieznany błąd");
    return compiled;
}

const CompiledSchema& compiled(Schema schema) {
    // The vector is filled once and not changed afterwards, so the returned references stay valid.
    // A failed compilation is kept with its errors and not tried again.
    static std::once_flag once;
    static std::vector<CompiledSchema> schemas;
    std::call_once(once, [] {
        xmlInitParser();
        for (const auto& row : schema_rows) schemas.push_back(compile(row));
    });
    return schemas[static_cast<std::size_t>(schema)];
}

} // namespace

std::string_view schema_label(Schema schema) { return row_of(schema).label; }

// The Result fails when the validation could not be carried out; faults of the document come back
// as texts, and an empty list means it is valid.
Result<std::vector<std::string>> schema_errors(Schema schema, std::string_view document, std::size_t max_errors) {
    const auto& carried = compiled(schema);
    if (carried.schema == nullptr)
        return fail(fmt::format("Nie udało się wczytać schematu {}: {}", schema_label(schema),
                                fmt::join(carried.errors, "; ")));
    std::vector<std::string> errors;
    // libxml2 takes the length as an int, so a larger size would not survive the cast below.
    if (document.size() > static_cast<std::size_t>(INT_MAX)) {
        errors.emplace_back("dokument jest za duży");
        return errors;
    }
    // A limit of 0 is raised to 1, since collect would otherwise drop every message and only the
    // general texts below would remain.
    Messages messages{&errors, max_errors == 0 ? 1 : max_errors};
    // The structured handler is per thread, so parallel validations keep their messages apart.
    xmlSetStructuredErrorFunc(&messages, collect);
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> parsed(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), "document.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (!parsed) {
        // An empty list would read as valid, so a document that did not parse must leave at least
        // one text.
        if (errors.empty()) errors.emplace_back("dokument nie jest poprawnym XML");
        return errors;
    }
    // Declared after the document, so it is destroyed before it.
    std::unique_ptr<xmlSchemaValidCtxt, decltype(&xmlSchemaFreeValidCtxt)> validator(
        xmlSchemaNewValidCtxt(carried.schema), &xmlSchemaFreeValidCtxt);
    if (!validator) return fail("Nie udało się przygotować walidacji XML");
    xmlSchemaSetValidStructuredErrors(validator.get(), collect, &messages);
    int outcome = xmlSchemaValidateDoc(validator.get(), parsed.get());
    // libxml2 returns 0 only for a valid document; any other code without a collected message
    // still has to produce an error.
    if (outcome != 0 && errors.empty()) errors.push_back(fmt::format("walidacja zakończona kodem {}", outcome));
    return errors;
}

// Fails both when the schema is unavailable and when the document breaks it; the second case joins
// all collected errors into one text.
Result<void> require_schema_valid(Schema schema, std::string_view document) {
    auto errors = TRY(schema_errors(schema, document));
    if (errors.empty()) return {};
    return fail(
        fmt::format("Dokument XML jest niezgodny ze schematem {}: {}", schema_label(schema), fmt::join(errors, "; ")));
}

} // namespace app_lib::xml
