// The UPO reader: the three values of KSeF's official receipt that the send
// path completes an accepted invoice with.
//
// Lenient about shape: only element names count, wherever they stand, and
// each value has a current and an older element name (the older one fills a
// value only while it is empty). Values are kept exactly as the document
// holds them after unescaping. Untrusted input: size-limited, no DOCTYPE.
// Nothing is logged; the caller decides what a failure means.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::invoice_xml {

struct UpoSummary {
    std::string ksef_number;
    std::string document_hash;
    std::string submitted_at;
    friend bool operator==(const UpoSummary&, const UpoSummary&) = default;
};

Result<UpoSummary> parse_upo_xml(std::string_view xml);

} // namespace app_lib::invoice_xml
