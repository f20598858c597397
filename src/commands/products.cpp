/*
 * Carries out the product commands in three layers. The command handlers find the active company
 * through on_active_company and pass its id down with a pool; the pool overloads take a connection
 * or open a transaction; the connection overloads do the work through the registers functions. TRY
 * ends a function early with the error of the step that failed, so later steps can rely on the
 * earlier ones. Create and update finish by reading the row back, so the caller gets the product
 * as stored rather than the payload it sent.
 */
#include "commands/products.hpp"

#include <fmt/format.h>

#include "commands/active_company.hpp"
#include "db/transactions.hpp"
#include "util/text.hpp"

namespace app_lib::commands::products {

namespace {

using db::models::CreateProductPayload;

// Shared by fetch, update and delete, so a missing id and an id of another company give the same
// answer.
constexpr const char* not_found = "Produkt nie istnieje lub nie należy do aktywnej firmy";

} // namespace

Result<std::vector<Product>> list_products_for_company(const db::Pool& pool, std::int64_t company_id,
                                                       const std::optional<std::string>& search, bool active_only) {
    // A refused search text is reported against the "search" field before a connection is taken
    // from the pool.
    if (auto refused = util::search_text_refusal(search, "search")) return fail_field("search", std::move(*refused));
    auto connection = TRY(pool->acquire());
    return registers::select_products(*connection, company_id, search, active_only);
}

Result<Product> fetch_product_for_company(db::Connection& connection, std::int64_t company_id,
                                          std::int64_t product_id) {
    // Two outcomes are kept apart here: TRY returns a failed query as its own error, while a query
    // that worked but matched no row gives an empty value and becomes NotFound.
    auto found = TRY(registers::select_product(connection, company_id, product_id));
    if (!found) return fail(ErrorKind::NotFound, not_found);
    return std::move(*found);
}

Result<Product> fetch_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id) {
    auto connection = TRY(pool->acquire());
    return fetch_product_for_company(*connection, company_id, product_id);
}

Result<Product> create_product_for_company(const db::Pool& pool, std::int64_t company_id,
                                           const CreateProductPayload& p) {
    TRY(validate_product_payload(p)); // refused before the write lock is taken
    // The lambda's argument is a Connection, so this call picks the connection overload below and
    // does not recurse into this one.
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return create_product_for_company(connection, company_id, p); });
}

Result<Product> create_product_for_company(db::Connection& connection, std::int64_t company_id,
                                           const CreateProductPayload& p) {
    // The values to write come from this call, so a caller that enters with its own connection and
    // skipped validate_product_payload still gets its payload errors before the insert.
    const auto v = TRY(registers::products::checked_product_values(p));
    const auto id = TRY(registers::insert_product(connection, company_id, v));
    // The read must use the same connection: inside an open transaction the new row is not yet
    // committed, and another connection from the pool would not see it.
    return fetch_product_for_company(connection, company_id, id);
}

Result<Product> update_product_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t product_id,
                                           const CreateProductPayload& p) {
    const auto v = TRY(registers::products::checked_product_values(p));
    const auto changed = TRY(registers::update_product(connection, company_id, product_id, v));
    // A count of zero means no row matched both the id and the company. Without this test the
    // command would go on to the read-back as if something had been written.
    if (changed == 0) return fail(ErrorKind::NotFound, not_found);
    return fetch_product_for_company(connection, company_id, product_id);
}

Result<Product> update_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id,
                                           const CreateProductPayload& p) {
    // As in creation, a bad payload fails before a transaction is opened.
    TRY(validate_product_payload(p));
    return db::with_transaction(pool, [&](db::Connection& connection) {
        return update_product_for_company(connection, company_id, product_id, p);
    });
}

Result<void> delete_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id) {
    // A plain connection is enough here, since the deletion is a single write with no read-back to
    // keep together with it.
    auto connection = TRY(pool->acquire());
    return delete_product_for_company(*connection, company_id, product_id);
}

Result<void> delete_product_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t product_id) {
    const auto changed = TRY(registers::deactivate_product(connection, company_id, product_id));
    if (changed == 0) return fail(ErrorKind::NotFound, not_found);
    return {};
}

namespace {

Result<std::vector<Product>> list_products(const CommandContext& context, std::optional<std::string> search,
                                           std::optional<bool> active_only) {
    return on_active_company<std::vector<Product>>(context, [&](const db::Pool& pool, std::int64_t company) {
        // An omitted flag means active products only; inactive ones are included only when the
        // caller sends an explicit false.
        return list_products_for_company(pool, company, search, active_only.value_or(true));
    });
}

Result<Product> get_product(const CommandContext& context, std::int64_t id) {
    return on_active_company<Product>(context, [&](const db::Pool& pool, std::int64_t company) {
        return fetch_product_for_company(pool, company, id);
    });
}

Result<Product> create_product(const CommandContext& context, CreateProductPayload payload) {
    return on_active_company<Product>(context, [&](const db::Pool& pool, std::int64_t company) {
        return create_product_for_company(pool, company, payload);
    });
}

Result<Product> update_product(const CommandContext& context, std::int64_t id, CreateProductPayload payload) {
    // The lambda borrows id and payload by reference; both are parameters of this handler and
    // outlive the call that uses them.
    return on_active_company<Product>(context, [&](const db::Pool& pool, std::int64_t company) {
        return update_product_for_company(pool, company, id, payload);
    });
}

Result<void> delete_product(const CommandContext& context, std::int64_t id) {
    return on_active_company<void>(context, [&](const db::Pool& pool, std::int64_t company) {
        return delete_product_for_company(pool, company, id);
    });
}

} // namespace

// The param entries follow the order of each handler's arguments after the context, so a changed
// handler signature needs its row changed too.
std::vector<CommandRow> product_command_rows() {
    return {
        command("list_products", RunMode::Task, ErrorForm::Text, &list_products,
                param<std::optional<std::string>>("search"), param<std::optional<bool>>("activeOnly")),
        command("get_product", RunMode::Task, ErrorForm::Text, &get_product, param<std::int64_t>("id")),
        command("create_product", RunMode::Task, ErrorForm::Text, &create_product,
                param<CreateProductPayload>("payload")),
        command("update_product", RunMode::Task, ErrorForm::Text, &update_product, param<std::int64_t>("id"),
                param<CreateProductPayload>("payload")),
        command("delete_product", RunMode::Task, ErrorForm::Text, &delete_product, param<std::int64_t>("id")),
    };
}

} // namespace app_lib::commands::products
