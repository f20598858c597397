#include "crypto/wipe.hpp"

#include <openssl/crypto.h>

namespace app_lib::crypto {

void wipe(std::string& bytes) noexcept {
    // The whole capacity: a string that shrank keeps older bytes beyond its size.
    if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
    bytes.clear();
}

} // namespace app_lib::crypto
