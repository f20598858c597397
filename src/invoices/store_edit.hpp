// The writes of an edited invoice and the few reads around them: the edited
// row itself, bound through its column table (the buyer's columns included,
// so the two cannot fall out of order), the NBP rate columns, and the checks
// that numbering and finalising read. Everything runs on the caller's
// connection, inside its transaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/columns.hpp"
#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "db/sqlite.hpp"
#include "invoices/store.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// ---- the buyer's columns of an invoice row

namespace detail {
// A buyer column of a row whose buyer is the member `Buyer`: NULL without a
// buyer, except the two flags, which are NOT NULL and 0.
template <auto Buyer, auto Member, class Row>
Result<void> bind_buyer_member(db::Statement& statement, int index, const Row& row) {
    using T = std::decay_t<decltype(std::declval<const db::models::ContractorSnapshot&>().*Member)>;
    const auto& buyer = row.*Buyer;
    if (buyer) return statement.bind(index, (*buyer).*Member);
    if constexpr (std::is_same_v<T, bool>)
        return statement.bind(index, false);
    else
        return statement.bind(index, db::null);
}
} // namespace detail

// The fifteen contractor_* columns in their table order, bound from the
// row's optional buyer snapshot `Buyer`.
template <auto Buyer> constexpr auto buyer_columns() {
    using Row = typename db::detail::MemberOf<decltype(Buyer)>::row;
    using B = db::models::ContractorSnapshot;
    auto column = [](std::string_view name, auto bind) { return db::Column<Row>{name, bind}; };
    using detail::bind_buyer_member;
    return std::array{
        column("contractor_name", &bind_buyer_member<Buyer, &B::name, Row>),
        column("contractor_short_name", &bind_buyer_member<Buyer, &B::short_name, Row>),
        column("contractor_nip", &bind_buyer_member<Buyer, &B::nip, Row>),
        column("contractor_tax_id_type", &bind_buyer_member<Buyer, &B::tax_id_type, Row>),
        column("contractor_tax_id_value", &bind_buyer_member<Buyer, &B::tax_id_value, Row>),
        column("contractor_street", &bind_buyer_member<Buyer, &B::street, Row>),
        column("contractor_building_number", &bind_buyer_member<Buyer, &B::building_number, Row>),
        column("contractor_apartment_number", &bind_buyer_member<Buyer, &B::apartment_number, Row>),
        column("contractor_postal_code", &bind_buyer_member<Buyer, &B::postal_code, Row>),
        column("contractor_city", &bind_buyer_member<Buyer, &B::city, Row>),
        column("contractor_country_code", &bind_buyer_member<Buyer, &B::country_code, Row>),
        column("contractor_is_jst", &bind_buyer_member<Buyer, &B::is_jst, Row>),
        column("contractor_is_gv", &bind_buyer_member<Buyer, &B::is_gv, Row>),
        column("contractor_address_line1", &bind_buyer_member<Buyer, &B::address_line1, Row>),
        column("contractor_address_line2", &bind_buyer_member<Buyer, &B::address_line2, Row>),
    };
}

// ---- an edited invoice

// An edit writes the columns of a new row but the service period, the
// company, the status and the kind; the stored XML is dropped with it.
using InvoiceEdit = NewInvoiceRow;
std::span<const db::Column<InvoiceEdit>> invoice_edit_columns();

// What an edit does to the KSeF columns beside the row's own.
enum class EditedStatus {
    Kept,
    // A draft's last send error goes.
    SendErrorCleared,
    // A rejected document starts again as a draft (issued) or an outside one
    // (received), without its send error and reference number.
    ResetToDraft,
    ResetToLocal,
};
// Writes the edit while the document still has the status it was read in
// (compare-and-set against a finalise or a send in between); stamps
// `updated_at`. Answers the rows changed.
Result<std::int64_t> update_edited_invoice(db::Connection& connection, std::int64_t id, std::int64_t company_id,
                                           db::KsefStatus read_status, const InvoiceEdit& edit, EditedStatus status);
// Drops the document's NBP rate, its date and table.
Result<std::int64_t> clear_nbp_rate(db::Connection& connection, std::int64_t id, std::int64_t company_id);

// ---- the NBP rate of a document, written where the caller found it

// The document of that id, whichever company's; answers the rows changed.
Result<std::int64_t> set_nbp_rate_by_id(db::Connection& connection, std::int64_t id,
                                        const db::models::ExchangeRateInfo& rate);
// The company's document of that KSeF number.
Result<std::int64_t> set_nbp_rate_by_ksef_number(db::Connection& connection, std::string_view ksef_number,
                                                 std::int64_t company_id, const db::models::ExchangeRateInfo& rate);

// ---- checks on a stored document

// The stored type text of the document (any company); none without it.
Result<std::optional<std::string>> invoice_type_text(db::Connection& connection, std::int64_t id);
Result<std::int64_t> count_line_items(db::Connection& connection, std::int64_t invoice_id);

} // namespace app_lib::invoices::store
