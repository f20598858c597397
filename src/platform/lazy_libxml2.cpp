// libxml2, opened when a document is first checked against its schema or
// read with the pull parser: with it come ICU and liblzma.
#include <libxml/parserInternals.h>
#include <libxml/xmlschemas.h>

#include "platform/lazy_library.hpp"

namespace {
// One library object serves all the functions below, so they work on the same loaded copy of
// libxml2 and share its global state, such as the external entity loader. The unnamed namespace
// keeps the object private to this file.
app_lib::platform::LazyLibrary lazy_libxml2(TOLVKA_LIBRARY_SONAME);
} // namespace

// Each entry gives the library object, the return type, the function's name and then its parameter
// types, which have to agree with the headers included above. Creating and freeing functions go
// through the same library, so an object is released by the code that allocated it. A schema run
// passes through xmlSchemaNewMemParserCtxt, xmlSchemaParse, xmlSchemaNewValidCtxt and
// xmlSchemaValidateDoc, with the error handlers set on a context before it is used; a result of 0
// from the last means the document is valid.
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaFree, xmlSchemaPtr)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaFreeParserCtxt, xmlSchemaParserCtxtPtr)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlSchemaParserCtxtPtr, xmlSchemaNewMemParserCtxt, const char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlSchemaValidCtxtPtr, xmlSchemaNewValidCtxt, xmlSchemaPtr)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlSchemaPtr, xmlSchemaParse, xmlSchemaParserCtxtPtr)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaSetParserStructuredErrors, xmlSchemaParserCtxtPtr,
                     xmlStructuredErrorFunc, void*)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaSetValidStructuredErrors, xmlSchemaValidCtxtPtr,
                     xmlStructuredErrorFunc, void*)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, int, xmlSchemaValidateDoc, xmlSchemaValidCtxtPtr, xmlDocPtr)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSchemaFreeValidCtxt, xmlSchemaValidCtxtPtr)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlFreeParserInputBuffer, xmlParserInputBufferPtr)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlExternalEntityLoader, xmlGetExternalEntityLoader)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlInitParser)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlParserInputPtr, xmlNewIOInputStream, xmlParserCtxtPtr, xmlParserInputBufferPtr,
                     xmlCharEncoding)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlParserInputBufferPtr, xmlParserInputBufferCreateMem, const char*, int,
                     xmlCharEncoding)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlDocPtr, xmlReadMemory, const char*, int, const char*, const char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, int, xmlSAXUserParseMemory, xmlSAXHandlerPtr, void*, const char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSetExternalEntityLoader, xmlExternalEntityLoader)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlSetStructuredErrorFunc, void*, xmlStructuredErrorFunc)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, xmlChar*, xmlStrdup, const xmlChar*)
TOLVKA_LAZY_FUNCTION(lazy_libxml2, void, xmlFreeDoc, xmlDocPtr)
