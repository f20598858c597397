// The product register: each company's catalogue of ready-made invoice
// lines. Every operation is bound to one company and never sees another's
// products; rows are never removed (deleting clears `is_active`), and an
// inactive product can still be read and changed. Each write is one
// statement; a database failure is the database layer's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "db/connection_pool.hpp"
#include "db/models/registers.hpp"
#include "records/record.hpp"
#include "registers/products.hpp"
#include "registers/store.hpp"
#include "util/result.hpp"

namespace app_lib::commands::products {

using registers::Product;
using registers::read_product_row;

using registers::products::validate_product_payload;

Result<std::vector<Product>> list_products_for_company(const db::Pool& pool, std::int64_t company_id,
                                                       const std::optional<std::string>& search, bool active_only);
// Active or not; another company's product or none:
// "Produkt nie istnieje lub nie należy do aktywnej firmy".
Result<Product> fetch_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id);
Result<Product> fetch_product_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t product_id);
Result<Product> create_product_for_company(const db::Pool& pool, std::int64_t company_id,
                                           const db::models::CreateProductPayload& payload);
Result<Product> update_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id,
                                           const db::models::CreateProductPayload& payload);
// The same on the caller's connection, inside the caller's transaction when
// it holds one (a read-merge-write that must not lose a concurrent change).
Result<Product> update_product_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t product_id,
                                           const db::models::CreateProductPayload& payload);
Result<void> delete_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id);
// Creation and deletion on the caller's connection, inside the caller's transaction.
Result<Product> create_product_for_company(db::Connection& connection, std::int64_t company_id,
                                           const db::models::CreateProductPayload& payload);
Result<void> delete_product_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t product_id);

// list_products, get_product, create_product, update_product, delete_product.
std::vector<CommandRow> product_command_rows();

} // namespace app_lib::commands::products
