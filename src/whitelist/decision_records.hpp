// Two small white-list records that no remote service sends: the user's
// decisions on paying invoices whose account the white list does not confirm
// (the `decisions` argument of `export_payment_file`), and the day's query
// counts kept in "whitelist-quota.json".
//
// The decisions are only read; the counters are read and written whole as
// one compact object (`date`, `search`, `check`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/wire_records.hpp"

namespace app_lib::whitelist {

enum class WhitelistDecision : std::uint8_t { PayAnyway, SplitPayment };

struct InvoiceWhitelistDecision {
    std::int64_t invoice_id = 0;
    WhitelistDecision decision = WhitelistDecision::PayAnyway;
    friend bool operator==(const InvoiceWhitelistDecision&, const InvoiceWhitelistDecision&) = default;
};

struct Counters {
    std::string date; // the day the counts belong to, compared as whole text
    std::uint32_t search;
    std::uint32_t check;
    friend bool operator==(const Counters&, const Counters&) = default;
};

const records::EnumDesc& describe_enum(const WhitelistDecision*);
const records::RecordDesc& describe(const InvoiceWhitelistDecision*);
const records::RecordDesc& describe(const Counters*);

// The parsed `decisions` argument: none when absent (pass null) or null.
Result<std::optional<std::vector<InvoiceWhitelistDecision>>> read_decisions(const nlohmann::json& value);

Result<Counters> read_counters(std::string_view bytes);
std::string write_counters(const Counters& counters);

} // namespace app_lib::whitelist
