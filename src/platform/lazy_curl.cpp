// libcurl, opened on the first network call: with it come its TLS, GSSAPI,
// LDAP and SSH libraries, which no plain command needs.
#include <curl/curl.h>

#include <cstdarg>

#include "platform/lazy_library.hpp"

namespace {
// One object serves every forwarder below, so whichever curl call comes first opens the library
// for all of them. The constructor is constexpr and its argument a constant, so the object is
// ready before any dynamic initializer runs, and a static object in another source file can call
// curl while it is being constructed.
app_lib::platform::LazyLibrary lazy_curl(TOLVKA_LIBRARY_SONAME);
} // namespace

// Each line defines a real C function under curl's own name. Its first call looks the address up
// and keeps it in a function-local static, whose initialization is thread-safe; later calls only
// jump through the pointer. The types after the name are counted to make the parameters:
// curl_easy_init has none and becomes (void), curl_easy_recv has four and passes on a1 to a4.
// Results, null pointers and error codes go back to the caller unchanged. Variadic functions
// cannot be written this way and are spelled out further down.
TOLVKA_LAZY_FUNCTION(lazy_curl, void, curl_easy_cleanup, CURL*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURL*, curl_easy_init)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_easy_perform, CURL*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_easy_recv, CURL*, void*, size_t, size_t*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_easy_send, CURL*, const void*, size_t, size_t*)
TOLVKA_LAZY_FUNCTION(lazy_curl, const char*, curl_easy_strerror, CURLcode)
TOLVKA_LAZY_FUNCTION(lazy_curl, void, curl_free, void*)
TOLVKA_LAZY_FUNCTION(lazy_curl, void, curl_global_cleanup)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_global_init, long)
TOLVKA_LAZY_FUNCTION(lazy_curl, curl_mimepart*, curl_mime_addpart, curl_mime*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_mime_data, curl_mimepart*, const char*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_mime_encoder, curl_mimepart*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_mime_filename, curl_mimepart*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_curl, void, curl_mime_free, curl_mime*)
TOLVKA_LAZY_FUNCTION(lazy_curl, curl_mime*, curl_mime_init, CURL*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLcode, curl_mime_type, curl_mimepart*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLMcode, curl_multi_add_handle, CURLM*, CURL*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLMcode, curl_multi_cleanup, CURLM*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLMsg*, curl_multi_info_read, CURLM*, int*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLM*, curl_multi_init)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLMcode, curl_multi_perform, CURLM*, int*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLMcode, curl_multi_poll, CURLM*, struct curl_waitfd*, unsigned int, int, int*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLMcode, curl_multi_remove_handle, CURLM*, CURL*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLMcode, curl_multi_wakeup, CURLM*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLSHcode, curl_share_cleanup, CURLSH*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLSH*, curl_share_init)
TOLVKA_LAZY_FUNCTION(lazy_curl, const char*, curl_share_strerror, CURLSHcode)
TOLVKA_LAZY_FUNCTION(lazy_curl, struct curl_slist*, curl_slist_append, struct curl_slist*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_curl, void, curl_slist_free_all, struct curl_slist*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLU*, curl_url)
TOLVKA_LAZY_FUNCTION(lazy_curl, void, curl_url_cleanup, CURLU*)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLUcode, curl_url_get, CURLU*, CURLUPart, char**, unsigned int)
TOLVKA_LAZY_FUNCTION(lazy_curl, CURLUcode, curl_url_set, CURLU*, CURLUPart, const char*, unsigned int)

// The option-setting calls take one value after the option, of the type the
// option's number range gives: long, a pointer (data or function) or
// curl_off_t.
extern "C" CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    // A variadic call cannot be forwarded as it stands, so the one value is read here with its
    // exact type and passed again. The pointer type keeps its "..." because the library's function
    // is variadic too and expects that calling convention. The parentheses around the name in the
    // definition keep a function-like macro of the same name from expanding there.
    static const auto function =
        reinterpret_cast<CURLcode (*)(CURL*, CURLoption, ...)>(lazy_curl.symbol("curl_easy_setopt"));
    va_list values;
    va_start(values, option);
    CURLcode code;
    // Worked through curl's numbering: CURLOPT_TIMEOUT is 13, below 10000, so a long is read;
    // CURLOPT_URL is 10002 and CURLOPT_WRITEFUNCTION 20011, and both reach the last branch as
    // pointers; CURLOPT_POSTFIELDSIZE_LARGE is 30120 and is read as curl_off_t;
    // CURLOPT_SSLCERT_BLOB is 40291 and is a pointer again. Without the upper bound in the second
    // test, blob options would be read as numbers. The caller has to pass precisely these types, a
    // long and not an int for instance, since va_arg does not convert.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = function(handle, option, va_arg(values, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        code = function(handle, option, va_arg(values, curl_off_t));
    else
        code = function(handle, option, va_arg(values, void*));
    // The result waits in a variable so that va_end runs on every branch before the return.
    va_end(values);
    return code;
}

// Every piece of information is written through a pointer.
extern "C" CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
    // One void* covers every kind of result, be it a long*, a double* or a char**: only the
    // address is passed on, and the library decides from the info value what to write there. The
    // caller must therefore supply a pointer to the type that belongs to that value.
    static const auto function =
        reinterpret_cast<CURLcode (*)(CURL*, CURLINFO, ...)>(lazy_curl.symbol("curl_easy_getinfo"));
    va_list values;
    va_start(values, info);
    const CURLcode code = function(handle, info, va_arg(values, void*));
    va_end(values);
    return code;
}

// What to share is an int; the rest are pointers.
extern "C" CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
    static const auto function =
        reinterpret_cast<CURLSHcode (*)(CURLSH*, CURLSHoption, ...)>(lazy_curl.symbol("curl_share_setopt"));
    va_list values;
    va_start(values, option);
    CURLSHcode code;
    // These two options carry a curl_lock_data value, passed as an int. The lock and unlock
    // callbacks and their user data take the other branch as pointers, where reading an int could
    // cut an address short.
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
        code = function(share, option, va_arg(values, int));
    else
        code = function(share, option, va_arg(values, void*));
    va_end(values);
    return code;
}
