// ZIP archives of export packages, written in memory.
#pragma once

#include "crypto.hpp"

#include <string>
#include <vector>

namespace ksef_peer {

struct ArchiveMember {
    std::string name;
    std::string content;
};

// A ZIP archive of the members in the order given (deflated).
Bytes write_zip(const std::vector<ArchiveMember>& members);

} // namespace ksef_peer
