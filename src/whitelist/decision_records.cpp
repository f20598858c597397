/*
 * Describes the decision and counter records and leaves reading and writing to the generic record
 * functions. The pointer parameters only select the overload and are never read. Each description
 * is a local static, built on first use, so the returned references stay valid for later calls.
 */
#include "whitelist/decision_records.hpp"

namespace app_lib::whitelist {

using records::field;
using records::RecordDesc;

const records::EnumDesc& describe_enum(const WhitelistDecision*) {
    // The description receives only these texts, so their order must follow the enumerators:
    // PayAnyway, then SplitPayment.
    static constexpr std::string_view texts[] = {"pay_anyway", "split_payment"};
    static const records::EnumDesc desc{"WhitelistDecision", texts};
    return desc;
}

const RecordDesc& describe(const InvoiceWhitelistDecision*) {
    using R = InvoiceWhitelistDecision;
    static const RecordDesc desc("InvoiceWhitelistDecision", {
                                                                 field<&R::invoice_id>("invoice_id"),
                                                                 field<&R::decision>("decision"),
                                                             });
    return desc;
}

const RecordDesc& describe(const Counters*) {
    using R = Counters;
    // No key is marked optional or defaulted; quota.cpp answers a failed read with zero counts for
    // the day.
    static const RecordDesc desc("Counters", {
                                                 field<&R::date>("date"),
                                                 field<&R::search>("search"),
                                                 field<&R::check>("check"),
                                             });
    return desc;
}

Result<std::optional<std::vector<InvoiceWhitelistDecision>>> read_decisions(const nlohmann::json& value) {
    return records::from_value<std::optional<std::vector<InvoiceWhitelistDecision>>>(value);
}

Result<Counters> read_counters(std::string_view bytes) { return ksef::read_body<Counters>(bytes); }

std::string write_counters(const Counters& counters) { return records::to_compact(counters); }

} // namespace app_lib::whitelist
