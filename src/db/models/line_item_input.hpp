// An invoice line as a person or an agent types it into the invoice JSON of
// the console tools: it may name a product of the active company, which then
// supplies what the line leaves without a value. Only `quantity` is required.
//
// The packaging deposit keeps three states apart: not given (the product's
// deposit applies), null (no deposit, even when the product has one) and an
// amount. The resolver turns each input into a `CreateInvoiceLinePayload`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace app_lib::db::models {

struct CliLineItemInput {
    std::optional<std::int64_t> product_id;
    double quantity = 0;
    std::optional<std::string> name;
    std::optional<double> unit_net_price;
    std::optional<double> unit_gross_price;
    std::optional<std::string> calc_mode;
    std::optional<std::string> vat_rate;
    std::optional<std::string> unit;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    records::ThreeState<double> deposit_per_unit;
    friend bool operator==(const CliLineItemInput&, const CliLineItemInput&) = default;
};
const records::RecordDesc& describe(const CliLineItemInput*);

} // namespace app_lib::db::models
