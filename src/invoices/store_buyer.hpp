// The buyer columns of `invoices` (`contractor_*`): the party as the document
// names it, frozen when the document is saved, as one column table. Without
// a buyer every column is NULL except the two flags, which are NOT NULL
// columns and get 0.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "db/columns.hpp"
#include "db/models/invoice.hpp"

namespace app_lib::invoices::store {

using Buyer = std::optional<db::models::ContractorSnapshot>;

// The 15 columns in the order of `ContractorSnapshot`.
inline constexpr std::size_t buyer_column_count = 15;
std::span<const db::Column<Buyer>> buyer_columns();

} // namespace app_lib::invoices::store
