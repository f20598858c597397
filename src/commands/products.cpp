#include "commands/products.hpp"

#include <cmath>

#include <fmt/format.h>

#include "commands/active_company.hpp"
#include "commands/shared_checks.hpp"
#include "db/transactions.hpp"
#include "db/validation.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::commands::products {

namespace {

using db::Row;
using db::models::CreateProductPayload;
using OptText = std::optional<std::string>;
using OptReal = std::optional<double>;

constexpr const char* not_found = "Produkt nie istnieje lub nie należy do aktywnej firmy";

OptReal rounded(const OptReal& value) {
    if (!value) return std::nullopt;
    return util::round2(*value);
}

// The payload's values as written: checked, rounded and defaulted.
struct ProductValues {
    double unit_net_price = 0;
    OptReal quantity;
    OptReal discount_percent;
    std::string currency_code;
};

Result<ProductValues> product_values(const CreateProductPayload& p) {
    TRY(validate_product_payload(p));
    ProductValues v{util::round2(p.unit_net_price), rounded(p.quantity), rounded(p.discount_percent),
                    p.currency_code.value_or("PLN")};
    // Judged after rounding: a quantity that rounds to zero would be stored as zero.
    if (v.quantity && !(std::isfinite(*v.quantity) && *v.quantity > 0))
        return fail_field("quantity", "Ilość musi być liczbą dodatnią");
    return v;
}

} // namespace

const records::RecordDesc& describe(const Product*) {
    using R = Product;
    using records::field;
    using records::optional;
    static const records::RecordDesc desc(
        "Product", {
                       field<&R::id>("id"),
                       field<&R::company_id>("company_id", optional),
                       field<&R::name>("name"),
                       field<&R::unit>("unit", optional),
                       field<&R::unit_net_price>("unit_net_price"),
                       field<&R::quantity>("quantity", optional),
                       field<&R::vat_rate>("vat_rate"),
                       field<&R::pkwiu>("pkwiu", optional),
                       field<&R::gtu_code>("gtu_code", optional),
                       field<&R::cn_code>("cn_code", optional),
                       field<&R::currency_code>("currency_code"),
                       field<&R::discount_percent>("discount_percent", optional),
                       field<&R::description>("description", optional),
                       field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional),
                       field<&R::vat_exemption_reason>("vat_exemption_reason", optional),
                       field<&R::deposit_per_unit>("deposit_per_unit", optional),
                       field<&R::notes>("notes", optional),
                       field<&R::is_active>("is_active"),
                       field<&R::created_at>("created_at"),
                       field<&R::updated_at>("updated_at"),
                   });
    return desc;
}

Result<Product> read_product_row(const Row& row) {
    Product p;
    p.id = TRY(row.get<std::int64_t>("id"));
    p.company_id = TRY(row.get<std::optional<std::int64_t>>("company_id"));
    p.name = TRY(row.get<std::string>("name"));
    p.unit = TRY(row.get<OptText>("unit"));
    p.unit_net_price = TRY(row.get<double>("unit_net_price"));
    p.quantity = TRY(row.get<OptReal>("quantity"));
    p.vat_rate = TRY(row.get<std::string>("vat_rate"));
    p.pkwiu = TRY(row.get<OptText>("pkwiu"));
    p.gtu_code = TRY(row.get<OptText>("gtu_code"));
    p.cn_code = TRY(row.get<OptText>("cn_code"));
    p.currency_code = TRY(row.get<std::string>("currency_code"));
    p.discount_percent = TRY(row.get<OptReal>("discount_percent"));
    p.description = TRY(row.get<OptText>("description"));
    p.vat_exemption_reason_type = TRY(row.get<OptText>("vat_exemption_reason_type"));
    p.vat_exemption_reason = TRY(row.get<OptText>("vat_exemption_reason"));
    p.deposit_per_unit = TRY(row.get<OptReal>("deposit_per_unit"));
    p.notes = TRY(row.get<OptText>("notes"));
    p.is_active = TRY(row.get<bool>("is_active"));
    p.created_at = TRY(row.get<std::string>("created_at"));
    p.updated_at = TRY(row.get<std::string>("updated_at"));
    return p;
}

Result<void> validate_product_payload(const CreateProductPayload& p) {
    TRY(db::check_required_text("Nazwa produktu", "name", p.name, db::fa3_name_chars,
                                "Nazwa produktu nie może być pusta"));
    // The lengths of the invoice line fields a product's texts are copied into.
    TRY(db::check_text_fields({
        {"Jednostka miary produktu", "unit", p.unit, db::fa3_text_chars},
        {"Stawka VAT produktu", "vat_rate", p.vat_rate, db::fa3_code_chars},
        {"PKWiU produktu", "pkwiu", p.pkwiu, db::fa3_code_chars},
        {"Kod GTU produktu", "gtu_code", p.gtu_code, db::fa3_code_chars},
        {"Kod CN produktu", "cn_code", p.cn_code, db::fa3_code_chars},
        {"Waluta produktu", "currency_code", p.currency_code, db::fa3_code_chars},
        {"Opis produktu", "description", p.description, db::fa3_long_text_chars, db::Multiline::Yes},
        {"Rodzaj podstawy zwolnienia produktu", "vat_exemption_reason_type", p.vat_exemption_reason_type,
         db::fa3_code_chars},
        {"Podstawa zwolnienia produktu", "vat_exemption_reason", p.vat_exemption_reason, db::fa3_text_chars,
         db::Multiline::Yes},
        {"Notatki o produkcie", "notes", p.notes, db::fa3_long_text_chars, db::Multiline::Yes},
    }));
    if (auto checked = ksef::xml_parser::validate_vat_rate_code(p.vat_rate); !checked)
        return fail_field("vat_rate", std::move(checked.error().message));
    if (!std::isfinite(p.unit_net_price)) return fail_field("unit_net_price", "Cena netto musi być poprawną liczbą");
    // A price below zero belongs on a correction, never in the register.
    if (util::round2(p.unit_net_price) < 0)
        return fail_field("unit_net_price", "Cena netto produktu nie może być ujemna");
    if (p.discount_percent && !(*p.discount_percent >= 0 && *p.discount_percent <= 100))
        return fail_field("discount_percent", "Rabat musi być w zakresie 0–100%");
    TRY(check_vat_exemption_reason_type(
        p.vat_exemption_reason_type ? std::optional<std::string_view>(*p.vat_exemption_reason_type) : std::nullopt));
    if (p.deposit_per_unit)
        if (auto refused = db::deposit_refusal(std::string_view("Produkt"), *p.deposit_per_unit))
            return fail_field("deposit_per_unit", std::move(*refused));
    return {};
}

Result<std::vector<Product>> list_products_for_company(const db::Pool& pool, std::int64_t company_id,
                                                       const std::optional<std::string>& search, bool active_only) {
    const std::string sql =
        fmt::format("SELECT * FROM products WHERE {}company_id = ? {}ORDER BY name",
                    active_only ? "is_active = 1 AND " : "", search ? "AND (name LIKE ? OR pkwiu LIKE ?) " : "");
    auto connection = TRY(pool->acquire());
    if (search) {
        const std::string pattern = fmt::format("%{}%", *search);
        return connection->query_all(sql, read_product_row, company_id, pattern, pattern);
    }
    return connection->query_all(sql, read_product_row, company_id);
}

Result<Product> fetch_product_for_company(db::Connection& connection, std::int64_t company_id,
                                          std::int64_t product_id) {
    auto found = TRY(connection.query_optional("SELECT * FROM products WHERE id = ? AND company_id = ?",
                                               read_product_row, product_id, company_id));
    if (!found) return fail(not_found);
    return std::move(*found);
}

Result<Product> fetch_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id) {
    auto connection = TRY(pool->acquire());
    return fetch_product_for_company(*connection, company_id, product_id);
}

Result<Product> create_product_for_company(const db::Pool& pool, std::int64_t company_id,
                                           const CreateProductPayload& p) {
    TRY(product_values(p)); // refused before the write lock is taken
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return create_product_for_company(connection, company_id, p); });
}

Result<Product> create_product_for_company(db::Connection& connection, std::int64_t company_id,
                                           const CreateProductPayload& p) {
    const auto v = TRY(product_values(p));
    TRY(connection.execute(
        "INSERT INTO products (company_id, name, unit, unit_net_price, quantity, vat_rate, pkwiu, gtu_code, "
        "cn_code, currency_code, discount_percent, description, vat_exemption_reason_type, vat_exemption_reason, "
        "deposit_per_unit, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        company_id, p.name, p.unit, v.unit_net_price, v.quantity, p.vat_rate, p.pkwiu, p.gtu_code, p.cn_code,
        v.currency_code, v.discount_percent, p.description, p.vat_exemption_reason_type, p.vat_exemption_reason,
        p.deposit_per_unit, p.notes));
    return fetch_product_for_company(connection, company_id, connection.last_insert_rowid());
}

Result<Product> update_product_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t product_id,
                                           const CreateProductPayload& p) {
    const auto v = TRY(product_values(p));
    const auto changed = TRY(connection.execute(
        "UPDATE products SET name=?, unit=?, unit_net_price=?, quantity=?, vat_rate=?, pkwiu=?, gtu_code=?, "
        "cn_code=?, currency_code=?, discount_percent=?, description=?, vat_exemption_reason_type=?, "
        "vat_exemption_reason=?, deposit_per_unit=?, notes=?, updated_at=datetime('now') WHERE id=? AND "
        "company_id=?",
        p.name, p.unit, v.unit_net_price, v.quantity, p.vat_rate, p.pkwiu, p.gtu_code, p.cn_code, v.currency_code,
        v.discount_percent, p.description, p.vat_exemption_reason_type, p.vat_exemption_reason, p.deposit_per_unit,
        p.notes, product_id, company_id));
    if (changed == 0) return fail(not_found);
    return fetch_product_for_company(connection, company_id, product_id);
}

Result<Product> update_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id,
                                           const CreateProductPayload& p) {
    TRY(product_values(p));
    return db::with_transaction(pool, [&](db::Connection& connection) {
        return update_product_for_company(connection, company_id, product_id, p);
    });
}

Result<void> delete_product_for_company(const db::Pool& pool, std::int64_t company_id, std::int64_t product_id) {
    auto connection = TRY(pool->acquire());
    return delete_product_for_company(*connection, company_id, product_id);
}

Result<void> delete_product_for_company(db::Connection& connection, std::int64_t company_id, std::int64_t product_id) {
    const auto changed = TRY(connection.execute(
        "UPDATE products SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND company_id = ?", product_id,
        company_id));
    if (changed == 0) return fail(not_found);
    return {};
}

namespace {

Result<std::vector<Product>> list_products(const CommandContext& context, std::optional<std::string> search,
                                           std::optional<bool> active_only) {
    return on_active_company<std::vector<Product>>(context, [&](const db::Pool& pool, std::int64_t company) {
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
