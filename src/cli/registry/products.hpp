// The product tools: parameter records and bodies over the product
// register. The bodies add no checks of their own beyond the exemption type;
// every rule of a product's values is the register's. An update reads,
// merges and writes inside one write transaction, so a change made by
// another writer in between is never overwritten with stale values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cli/registry/params.hpp"
#include "cli/registry/registry.hpp"

namespace tolvka_cli::cli::registry::products {

struct GetProductParams {
    std::int64_t id = 0;
    friend bool operator==(const GetProductParams&, const GetProductParams&) = default;
};
const records::RecordDesc& describe(const GetProductParams*);

struct DeleteProductParams {
    std::int64_t id = 0;
    friend bool operator==(const DeleteProductParams&, const DeleteProductParams&) = default;
};
const records::RecordDesc& describe(const DeleteProductParams*);

struct ListProductsParams {
    std::optional<std::string> search;
    friend bool operator==(const ListProductsParams&, const ListProductsParams&) = default;
};
const records::RecordDesc& describe(const ListProductsParams*);

// The currency's default "PLN" is the tool's: the record leaves it not given.
struct CreateProductParams {
    std::string name;
    std::optional<std::string> unit;
    std::string vat_rate;
    double unit_net_price = 0;
    std::optional<double> quantity;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::optional<std::string> currency_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    std::optional<std::string> notes;
    friend bool operator==(const CreateProductParams&, const CreateProductParams&) = default;
};
const records::RecordDesc& describe(const CreateProductParams*);

// Fields given replace the product's; `clear_deposit` removes its deposit.
struct UpdateProductParams {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> unit;
    std::optional<std::string> vat_rate;
    std::optional<double> unit_net_price;
    std::optional<double> quantity;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> cn_code;
    std::optional<std::string> currency_code;
    std::optional<double> discount_percent;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    bool clear_deposit = false;
    std::optional<std::string> notes;
    friend bool operator==(const UpdateProductParams&, const UpdateProductParams&) = default;
};
const records::RecordDesc& describe(const UpdateProductParams*);

// The bodies; the two JSON forms are the command line's `--from-json`.
ToolResult list_products(ToolContext& context, const ListProductsParams& params);
ToolResult get_product(ToolContext& context, const GetProductParams& params);
ToolResult create_product(ToolContext& context, const CreateProductParams& params);
ToolResult create_product_from_json(ToolContext& context, const nlohmann::json& document);
ToolResult update_product(ToolContext& context, const UpdateProductParams& params);
ToolResult update_product_from_json(ToolContext& context, const nlohmann::json& document);
ToolResult delete_product(ToolContext& context, const DeleteProductParams& params);

// The member `id` of an object as a signed 64-bit integer, else `missing`.
Result<std::int64_t> read_required_json_id(const nlohmann::json& document, std::string_view missing);

} // namespace tolvka_cli::cli::registry::products
