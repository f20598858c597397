// OpenSSL's libssl, reached only inside libcurl's TLS set-up.
#include <openssl/ssl.h>

#include "platform/lazy_library.hpp"

namespace {
app_lib::platform::LazyLibrary lazy_libssl(TOLVKA_LIBRARY_SONAME);
} // namespace

TOLVKA_LAZY_FUNCTION(lazy_libssl, X509_STORE*, SSL_CTX_get_cert_store, const SSL_CTX*)
