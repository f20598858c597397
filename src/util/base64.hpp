// Base64 (RFC 4648) in the two forms the program uses: the standard alphabet
// with "=" padding, and the URL-safe alphabet without padding (KSeF links).
//
// The decoder takes the standard form only and only in its canonical shape:
// padding to a multiple of four, no white space, no stray bits in the last
// character.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::util {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_unpadded(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

} // namespace app_lib::util
