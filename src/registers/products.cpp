/*
 * Turns a product payload into the values the register stores, refusing it at the first rule it
 * breaks. The build step runs the checks itself before it reads any value, so a ProductWrite that
 * comes from here has passed them. Nothing here touches the database or keeps state between calls;
 * the finished row is what insert_product and update_product bind to their columns.
 */
#include "registers/products.hpp"

#include <cmath>

#include "db/validation.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "registers/store.hpp"
#include "util/money.hpp"

namespace app_lib::registers::products {

// TRY returns the first error, so the order of the checks decides which message a payload with
// several faults gets.
Result<void> validate_product_payload(const db::models::CreateProductPayload& p) {
    TRY(db::check_required_text("Nazwa produktu", "name", p.name, db::fa3_name_chars,
                                "Nazwa produktu nie może być pusta"));
    // The lengths of the invoice line fields a product's texts are copied into.
    TRY(db::check_text_fields({
        {"Jednostka miary produktu", "unit", p.unit, db::fa3_text_chars},
        {"Stawka VAT produktu", "vat_rate", p.vat_rate, db::fa3_code_chars, db::Identifier::Yes},
        {"PKWiU produktu", "pkwiu", p.pkwiu, db::fa3_code_chars, db::Identifier::Yes},
        {"Kod GTU produktu", "gtu_code", p.gtu_code, db::fa3_code_chars, db::Identifier::Yes},
        {"Kod CN produktu", "cn_code", p.cn_code, db::fa3_code_chars, db::Identifier::Yes},
        {"Waluta produktu", "currency_code", p.currency_code, db::fa3_code_chars, db::Identifier::Yes},
        {"Opis produktu", "description", p.description, db::fa3_long_text_chars, db::Multiline::Yes},
        {"Rodzaj podstawy zwolnienia produktu", "vat_exemption_reason_type", p.vat_exemption_reason_type,
         db::fa3_code_chars, db::Identifier::Yes},
        {"Podstawa zwolnienia produktu", "vat_exemption_reason", p.vat_exemption_reason, db::fa3_text_chars,
         db::Multiline::Yes},
        {"Notatki o produkcie", "notes", p.notes, db::fa3_long_text_chars, db::Multiline::Yes},
    }));
    // The checker returns only a text, so its message is wrapped again under the key vat_rate.
    if (auto checked = ksef::xml_parser::validate_vat_rate_code(p.vat_rate); !checked)
        return fail_field("vat_rate", std::move(checked.error().text()));
    // This test must come before the sign test: NaN compares false with everything and would pass
    // "< 0". The sign is then taken after rounding, so -0.004 counts as zero and passes, while
    // -0.01 is refused.
    if (!std::isfinite(p.unit_net_price)) return fail_field("unit_net_price", "Cena netto musi być poprawną liczbą");
    // A price below zero belongs on a correction, never in the register.
    if (util::round2(p.unit_net_price) < 0)
        return fail_field("unit_net_price", "Cena netto produktu nie może być ujemna");
    // A line made from the product must be able to carry its prices.
    TRY(db::check_unit_price("Cena netto produktu", "unit_net_price", p.unit_net_price));
    // As an invoice line's quantity: above zero, six decimals, below the bound; stored as given.
    if (p.quantity && !(std::isfinite(*p.quantity) && *p.quantity > 0))
        return fail_field("quantity", "Ilość musi być liczbą dodatnią");
    // A missing quantity is allowed and skips both tests.
    if (p.quantity) TRY(db::check_quantity("Ilość produktu", "quantity", *p.quantity));
    // The range is written in the negative so that NaN, which fails both comparisons, is refused
    // too. The ends 0 and 100 are allowed.
    if (p.discount_percent && !(*p.discount_percent >= 0 && *p.discount_percent <= 100))
        return fail_field("discount_percent", "Rabat musi być w zakresie 0–100%");
    // The view borrows the payload's own string, and a missing type stays missing instead of
    // becoming an empty text.
    TRY(ksef::xml_parser::validate_vat_exemption_basis(
        p.vat_exemption_reason_type ? std::optional<std::string_view>(*p.vat_exemption_reason_type) : std::nullopt));
    if (p.deposit_per_unit) {
        TRY(db::check_deposit("Produkt", "deposit_per_unit", *p.deposit_per_unit));
        TRY(db::check_unit_price("Produkt: kaucja za sztukę", "deposit_per_unit", *p.deposit_per_unit));
    }
    return {};
}

namespace {
// None stays none, so "no discount given" is not stored as a discount of 0.
std::optional<double> rounded(const std::optional<double>& value) {
    if (!value) return std::nullopt;
    return util::round2(*value);
}
} // namespace

// Values are matched to ProductWrite by position, and neighbours such as pkwiu, gtu_code and
// cn_code are alike in kind, so a swap would go unnoticed by the compiler. The default currency
// fills only a missing one.
Result<ProductWrite> checked_product_values(const db::models::CreateProductPayload& p) {
    TRY(validate_product_payload(p));
    ProductWrite v{p.name,
                   p.unit,
                   util::round2(p.unit_net_price),
                   p.quantity,
                   p.vat_rate,
                   p.pkwiu,
                   p.gtu_code,
                   p.cn_code,
                   p.currency_code.value_or("PLN"),
                   rounded(p.discount_percent),
                   p.description,
                   p.vat_exemption_reason_type,
                   p.vat_exemption_reason,
                   p.deposit_per_unit,
                   p.notes};
    return v;
}

} // namespace app_lib::registers::products
