// The product register's rules, which every door that stores a product
// holds it to: the register's own commands and the backup restore.
#pragma once

#include "db/models/registers.hpp"
#include "registers/store.hpp"
#include "util/result.hpp"

namespace app_lib::registers::products {

// The payload's first broken rule (name, texts, VAT rate, price, discount,
// exemption type, deposit), tested on the values as sent.
Result<void> validate_product_payload(const db::models::CreateProductPayload& payload);

// The payload's values as the register stores them: checked, the price and
// the discount rounded to the grosz, the quantity as given (six decimals, as
// an invoice line's), the currency defaulted.
Result<ProductWrite> checked_product_values(const db::models::CreateProductPayload& payload);

} // namespace app_lib::registers::products
