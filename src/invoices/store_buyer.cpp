/*
 * Builds the constant table that pairs each `contractor_*` column with a function binding the
 * matching snapshot member. The member is a template argument, so every entry is a plain function
 * pointer without state, and the buyer is supplied only at binding time.
 */
#include "invoices/store_buyer.hpp"

#include <array>
#include <type_traits>

namespace app_lib::invoices::store {

namespace {

using Snapshot = db::models::ContractorSnapshot;

template <auto Member> Result<void> bind_buyer_member(db::Statement& statement, int index, const Buyer& buyer) {
    using T = std::decay_t<decltype(std::declval<const Snapshot&>().*Member)>;
    if (buyer) return statement.bind(index, (*buyer).*Member);
    // Decided at compile time by the member's exact type: a plain bool gets false, while anything
    // else, an optional bool included, would get NULL.
    if constexpr (std::is_same_v<T, bool>)
        return statement.bind(index, false);
    else
        return statement.bind(index, db::null);
}

template <auto Member> constexpr db::Column<Buyer> buyer_column(std::string_view name) {
    return {name, &bind_buyer_member<Member>};
}

} // namespace

std::span<const db::Column<Buyer>> buyer_columns() {
    // Static because the returned span points into this array and must outlive the call.
    static constexpr std::array columns{
        buyer_column<&Snapshot::name>("contractor_name"),
        buyer_column<&Snapshot::short_name>("contractor_short_name"),
        buyer_column<&Snapshot::nip>("contractor_nip"),
        buyer_column<&Snapshot::tax_id_type>("contractor_tax_id_type"),
        buyer_column<&Snapshot::tax_id_value>("contractor_tax_id_value"),
        buyer_column<&Snapshot::street>("contractor_street"),
        buyer_column<&Snapshot::building_number>("contractor_building_number"),
        buyer_column<&Snapshot::apartment_number>("contractor_apartment_number"),
        buyer_column<&Snapshot::postal_code>("contractor_postal_code"),
        buyer_column<&Snapshot::city>("contractor_city"),
        buyer_column<&Snapshot::country_code>("contractor_country_code"),
        buyer_column<&Snapshot::is_jst>("contractor_is_jst"),
        buyer_column<&Snapshot::is_gv>("contractor_is_gv"),
        buyer_column<&Snapshot::address_line1>("contractor_address_line1"),
        buyer_column<&Snapshot::address_line2>("contractor_address_line2"),
    };
    // The array takes its size from its entries, so adding or dropping one without changing
    // buyer_column_count stops the build.
    static_assert(columns.size() == buyer_column_count);
    return columns;
}

} // namespace app_lib::invoices::store
