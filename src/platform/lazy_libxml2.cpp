// libxml2, opened when a document is first checked against its schema or
// read with the pull parser: with it come ICU and liblzma.
#include <libxml/parserInternals.h>
#include <libxml/xmlschemas.h>

#include "platform/lazy_library.hpp"

namespace {
app_lib::platform::LazyLibrary lazy_libxml2("libxml2.so.2");
} // namespace

TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaFree, (xmlSchemaPtr schema), (schema))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaFreeParserCtxt, (xmlSchemaParserCtxtPtr ctxt), (ctxt))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlSchemaParserCtxtPtr, xmlSchemaNewMemParserCtxt, (const char* buffer, int size),
                     (buffer, size))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlSchemaValidCtxtPtr, xmlSchemaNewValidCtxt, (xmlSchemaPtr schema), (schema))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlSchemaPtr, xmlSchemaParse, (xmlSchemaParserCtxtPtr ctxt), (ctxt))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaSetParserStructuredErrors,
                     (xmlSchemaParserCtxtPtr ctxt, xmlStructuredErrorFunc serror, void* ctx), (ctxt, serror, ctx))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaSetValidStructuredErrors,
                     (xmlSchemaValidCtxtPtr ctxt, xmlStructuredErrorFunc serror, void* ctx), (ctxt, serror, ctx))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, int, xmlSchemaValidateDoc, (xmlSchemaValidCtxtPtr ctxt, xmlDocPtr instance),
                     (ctxt, instance))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaFreeValidCtxt, (xmlSchemaValidCtxtPtr ctxt), (ctxt))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlFreeParserInputBuffer, (xmlParserInputBufferPtr in), (in))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlExternalEntityLoader, xmlGetExternalEntityLoader, (void), ())
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlInitParser, (void), ())
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlParserInputPtr, xmlNewIOInputStream,
                     (xmlParserCtxtPtr ctxt, xmlParserInputBufferPtr input, xmlCharEncoding enc), (ctxt, input, enc))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlParserInputBufferPtr, xmlParserInputBufferCreateMem,
                     (const char* mem, int size, xmlCharEncoding enc), (mem, size, enc))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlDocPtr, xmlReadMemory,
                     (const char* buffer, int size, const char* URL, const char* encoding, int options),
                     (buffer, size, URL, encoding, options))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, int, xmlSAXUserParseMemory,
                     (xmlSAXHandlerPtr sax, void* user_data, const char* buffer, int size),
                     (sax, user_data, buffer, size))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSetExternalEntityLoader, (xmlExternalEntityLoader f), (f))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSetStructuredErrorFunc, (void* ctx, xmlStructuredErrorFunc handler),
                     (ctx, handler))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlChar*, xmlStrdup, (const xmlChar* cur), (cur))
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlFreeDoc, (xmlDocPtr cur), (cur))
