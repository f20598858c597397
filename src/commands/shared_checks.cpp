/*
 * Holds the VAT exemption rules and the skipped-payment entry that several commands share. The
 * check refuses a bad legal-basis type, whereas the normalisation never fails and replaces it.
 */
#include "commands/shared_checks.hpp"

#include "invoice_rules/payment_checks.hpp"
#include "util/text.hpp"

namespace app_lib::commands {

Result<void> check_vat_exemption_reason_type(std::optional<std::string_view> reason_type) {
    return ksef::xml_parser::validate_vat_exemption_basis(reason_type);
}

// For rate "zw", type "Statute" and reason " art. 43 ", the result is "statute" and "art. 43": the
// capital letter makes the type unknown, so the default applies.
VatExemption normalize_vat_exemption(std::string_view vat_rate, const std::optional<std::string>& reason_type,
                                     const std::optional<std::string>& reason) {
    // Both fields are dropped together, so a type never remains without its reason.
    if (vat_rate != "zw" || !reason || util::is_blank(*reason)) return {};
    const bool known =
        reason_type && (*reason_type == "statute" || *reason_type == "directive" || *reason_type == "other");
    return {known ? *reason_type : std::string("statute"), std::string(util::trim(*reason))};
}

const records::RecordDesc& describe(const SkippedPayment*) {
    static const records::RecordDesc desc("SkippedPayment",
                                          {
                                              records::field<&SkippedPayment::invoice_id>("invoice_id"),
                                              records::field<&SkippedPayment::invoice_number>("invoice_number"),
                                              records::field<&SkippedPayment::reason>("reason"),
                                          });
    return desc;
}

// Copies both views, so the entry does not depend on the caller's strings.
SkippedPayment skipped_payment_entry(std::int64_t invoice_id, std::string_view invoice_number,
                                     std::string_view reason) {
    return SkippedPayment{invoice_id, std::string(invoice_number), std::string(reason)};
}

} // namespace app_lib::commands
