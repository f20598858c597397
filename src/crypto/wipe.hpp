// Overwriting secret material (passwords, key bytes, derived keys) with zeros
// when it is released, on success and on failure alike.
#pragma once

#include <string>

namespace app_lib::crypto {

// Zeros every byte of the string's buffer (a write the compiler keeps) and empties it.
void wipe(std::string& bytes) noexcept;

// Wipes the watched string when the guard goes.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& bytes) noexcept : bytes_(bytes) {}
    ~WipeOnExit() { wipe(bytes_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& bytes_;
};

} // namespace app_lib::crypto
