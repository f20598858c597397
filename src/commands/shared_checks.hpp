// Two small helpers that several areas' commands share: the check of a VAT
// exemption's legal-basis type, and the entry by which the payment-file
// export reports an invoice it leaves out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands {

// Absent, "statute", "directive" or "other", exactly.
Result<void> check_vat_exemption_reason_type(std::optional<std::string_view> reason_type);

// A product's exemption as stored: kept only for rate "zw" with a reason
// that is not blank; the reason trimmed, a missing or unknown type "statute".
struct VatExemption {
    std::optional<std::string> reason_type;
    std::optional<std::string> reason;
    friend bool operator==(const VatExemption&, const VatExemption&) = default;
};
VatExemption normalize_vat_exemption(std::string_view vat_rate, const std::optional<std::string>& reason_type,
                                     const std::optional<std::string>& reason);

struct SkippedPayment {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string reason;
    friend bool operator==(const SkippedPayment&, const SkippedPayment&) = default;
};
const records::RecordDesc& describe(const SkippedPayment*);

SkippedPayment skipped_payment_entry(std::int64_t invoice_id, std::string_view invoice_number, std::string_view reason);

} // namespace app_lib::commands
