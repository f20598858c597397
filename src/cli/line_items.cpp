/*
 * Completes the line items of an invoice given as JSON, so that a line built from a catalog
 * product and one typed by hand leave here in the same shape. The entry point settles the invoice
 * currency, bounds the number of lines and reads the entries into typed inputs, then sends an
 * entry down the product path or the manual path according to whether it has a product id. The
 * first entry refused in that loop ends the run, with its zero-based index in the message. The
 * invoice is assigned only after the last line succeeds, so a failure leaves it unchanged.
 */
#include "cli/line_items.hpp"

#include <set>

#include <fmt/core.h>

#include "commands/products.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/line_item_input.hpp"
#include "db/validation.hpp"
#include "invoices/payload_rules.hpp"
#include "records/record.hpp"
#include "registers/store.hpp"
#include "util/text.hpp"

namespace tolvka_cli::cli {

using app_lib::fail;
using app_lib::Result;
using app_lib::commands::products::Product;
using app_lib::db::models::CliLineItemInput;
using app_lib::db::models::CreateInvoiceLinePayload;

namespace {

// The entry's own value wins, and two empty optionals give an empty one. An optional has no third
// state, so an entry cannot use it to clear a value the product has; the deposit is handled apart
// for that reason.
template <class T> std::optional<T> either(const std::optional<T>& given, const std::optional<T>& fallback) {
    return given ? given : fallback;
}

Result<std::optional<Product>> product_of(const app_lib::db::Pool& pool, std::int64_t product_id,
                                          std::int64_t company_id) {
    // The connection is a local of this lookup, so it is not held while the other lines are worked
    // on.
    auto connection = TRY(pool->acquire());
    return app_lib::registers::select_product(*connection, company_id, product_id);
}

Result<CreateInvoiceLinePayload> line_from_product(const CliLineItemInput& in, std::size_t i,
                                                   const app_lib::db::Pool& pool, std::int64_t company_id,
                                                   const std::string& currency) {
    auto found = product_of(pool, *in.product_id, company_id);
    if (!found) return fail(fmt::format("line_items[{}]: {}", i, found.error().text()));
    if (!*found)
        return fail(app_lib::ErrorKind::NotFound,
                    fmt::format("line_items[{}]: Produkt nie istnieje lub nie należy do aktywnej firmy", i));
    const Product& product = **found;
    if (!product.is_active) return fail(fmt::format("line_items[{}]: produkt id={} jest nieaktywny", i, product.id));
    // Only the product's code is upper-cased here; `currency` must arrive in upper case, as
    // resolve_cli_line_items passes it. A product in "eur" thus fits an invoice in "EUR", while
    // one in "USD" is refused, since its price would be taken over without conversion.
    if (app_lib::util::to_upper_ascii(product.currency_code) != currency)
        return fail(fmt::format("line_items[{}]: waluta produktu id={} ({}) nie zgadza się z walutą faktury ({})", i,
                                product.id, product.currency_code, currency));
    CreateInvoiceLinePayload line;
    line.name = in.name.value_or(product.name);
    line.vat_rate = in.vat_rate.value_or(product.vat_rate);
    line.unit = either(in.unit, product.unit);
    line.pkwiu = either(in.pkwiu, product.pkwiu);
    line.gtu_code = either(in.gtu_code, product.gtu_code);
    line.cn_code = either(in.cn_code, product.cn_code);
    line.description = either(in.description, product.description);
    line.vat_exemption_reason_type = either(in.vat_exemption_reason_type, product.vat_exemption_reason_type);
    line.vat_exemption_reason = either(in.vat_exemption_reason, product.vat_exemption_reason);
    line.discount_percent = either(in.discount_percent, product.discount_percent);
    // Three states: a deposit left out takes the product's, a given one replaces it, and an
    // explicit null matches neither branch, so the line stays without a deposit although the
    // product has one.
    if (in.deposit_per_unit.is_absent())
        line.deposit_per_unit = product.deposit_per_unit;
    else if (in.deposit_per_unit.has_value())
        line.deposit_per_unit = in.deposit_per_unit.value();
    line.calc_mode = in.calc_mode;
    line.quantity = in.quantity;
    // A gross price beats both net prices. With gross 123 given and a product net price of 100,
    // the line carries gross 123 and net 0, not 100, so two prices from different sources never
    // meet in one line.
    if (in.unit_gross_price) {
        line.unit_gross_price = in.unit_gross_price;
        line.unit_net_price = 0;
    } else {
        line.unit_net_price = in.unit_net_price.value_or(product.unit_net_price);
    }
    return line;
}

// With no product to fall back on, the name, the VAT rate and one of the two prices must be in the
// entry. Unlike the product path, this one keeps both prices when both are given; net becomes 0
// only when it is absent.
Result<CreateInvoiceLinePayload> manual_line(const CliLineItemInput& in, std::size_t i) {
    if (!in.name) return fail(fmt::format("line_items[{}]: brak pola 'name' (wymagane gdy brak product_id)", i));
    if (!in.unit_net_price && !in.unit_gross_price)
        return fail(fmt::format("line_items[{}]: brak pola 'unit_net_price' lub 'unit_gross_price' (jedno z nich "
                                "wymagane gdy brak product_id)",
                                i));
    if (!in.vat_rate)
        return fail(fmt::format("line_items[{}]: brak pola 'vat_rate' (wymagane gdy brak product_id)", i));
    CreateInvoiceLinePayload line;
    line.name = *in.name;
    line.pkwiu = in.pkwiu;
    line.gtu_code = in.gtu_code;
    line.unit = in.unit;
    line.quantity = in.quantity;
    line.unit_net_price = in.unit_net_price.value_or(0);
    line.calc_mode = in.calc_mode;
    line.unit_gross_price = in.unit_gross_price;
    line.vat_rate = *in.vat_rate;
    line.discount_percent = in.discount_percent;
    line.cn_code = in.cn_code;
    line.description = in.description;
    line.vat_exemption_reason_type = in.vat_exemption_reason_type;
    line.vat_exemption_reason = in.vat_exemption_reason;
    if (in.deposit_per_unit.has_value()) line.deposit_per_unit = in.deposit_per_unit.value();
    return line;
}

// The line as the invoice-creation path reads it: every key of the console's
// line form, null where a value is absent.
nlohmann::json line_value(const CreateInvoiceLinePayload& line) {
    nlohmann::json out = nlohmann::json::parse(app_lib::records::to_compact(line));
    // These two keys may be missing from the serialised line, and the reader expects them even
    // when they have no value.
    for (const char* key : {"deposit_per_unit", "is_before_correction"})
        if (!out.contains(key)) out[key] = nullptr;
    return out;
}

} // namespace

Result<void> resolve_cli_line_items(nlohmann::json& invoice, std::int64_t company_id, const app_lib::db::Pool& pool,
                                    std::FILE* warnings) {
    if (!invoice.is_object() || !invoice.contains("line_items") || invoice["line_items"].is_null())
        return fail("Brak pola 'line_items' w danych faktury");
    std::string currency = "PLN";
    if (auto it = invoice.find("currency_code"); it != invoice.end() && !it->is_null()) {
        if (!it->is_string()) return fail("Pole 'currency_code' musi być tekstem (np. \"PLN\", \"EUR\")");
        currency = app_lib::util::to_upper_ascii(it->get_ref<const std::string&>());
    }
    const nlohmann::json& items = invoice["line_items"];
    // Refused before a single entry is read or a product looked up.
    if (items.is_array()) TRY(app_lib::invoices::validate_line_count(items.size()));
    const auto inputs = TRY(app_lib::records::from_door<std::vector<CliLineItemInput>>(items, "line_items"));

    // insert reports false for an id already in the set, so an id named three times warns twice.
    // The warning comes before the lines are checked and stands even if one of them is refused
    // later.
    std::set<std::int64_t> seen;
    for (const CliLineItemInput& in : inputs)
        if (in.product_id && !seen.insert(*in.product_id).second)
            std::fputs(
                fmt::format("Uwaga: product_id={} pojawia się więcej niż raz w line_items — czy to zamierzone?\n",
                            *in.product_id)
                    .c_str(),
                warnings);

    nlohmann::json lines = nlohmann::json::array();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const CliLineItemInput& in = (inputs)[i];
        // The negated comparison also refuses a value that compares false with everything, such as
        // a floating-point NaN, which `<= 0` would let through.
        if (!(in.quantity > 0))
            return fail(fmt::format("line_items[{}]: quantity musi być większa od zera (podano: {})", i,
                                    app_lib::db::plain_decimal(in.quantity)));
        auto line = in.product_id ? line_from_product(in, i, pool, company_id, currency) : manual_line(in, i);
        if (!line) return fail(line.error());
        lines.push_back(line_value(*line));
    }
    invoice["line_items"] = std::move(lines);
    return {};
}

} // namespace tolvka_cli::cli
