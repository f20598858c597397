// OpenSSL's libssl, reached only inside libcurl's TLS set-up.
#include "platform/lazy_stubs.hpp"

namespace {
app_lib::platform::LazyLibrary lazy_libssl("libssl.so.3");
} // namespace

// clang-format off
#define TOLVKA_LIBSSL_FUNCTIONS(p, X) \
    X(p, 0, SSL_CTX_get_cert_store)
// clang-format on

TOLVKA_LAZY_STUBS(tolvka_libssl, lazy_libssl, TOLVKA_LIBSSL_FUNCTIONS)
