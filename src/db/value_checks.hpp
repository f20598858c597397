// Values an invoice save refuses whatever else the payload says: texts that
// are not valid UTF-8 or carry control characters, dates that are not real
// calendar days inside the FA(3) date range, and numbers that are not finite
// or lie outside the FA(3) number types.
//
// A draft may be incomplete (no lines, no buyer); these checks only refuse
// values that no document can carry, so every save path (create, copy,
// update, the XML import's create step) runs them before anything else is
// decided. Each refusal names its field in Polish and never repeats a text
// that is itself unprintable, so the reply can always be written as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "db/models/invoice_payload.hpp"
#include "db/models/upo.hpp"
#include "db/validation.hpp"
#include "util/result.hpp"

namespace app_lib::db::models {
struct TemplateLineItem;
}

namespace app_lib::db {

// The first impossible value of the payload, refused as Invalid naming the input where one is at fault.
Result<void> validate_payload_values(const models::CreateInvoicePayload& payload);
// The check of an invoice's number among them, for a number a save gives
// the document itself (a pro-forma's from its series).
Result<void> check_invoice_number(const std::string& number);

// The checks of `validate_payload_values` on the lines alone (their texts,
// then their numbers), for the preview of a draft's amounts; the refusal
// names the field as "{key}.{position}.{field}" ("lines.2.unit_net_price").
Result<void> check_line_values(const std::vector<models::CreateInvoiceLinePayload>& lines, std::string_view key);

// The invoice's text checks of the lines and the further parties, for the
// templates and schedules that carry them; the refusal names the field as
// "{key}.{position}.{field}" ("line_items.2.name").
Result<void> check_template_line_texts(const std::vector<models::TemplateLineItem>& lines, std::string_view key);
Result<void> check_party_texts(const std::vector<models::AdditionalSubjectPayload>& parties, std::string_view key);

// The texts a template or a recurring schedule keeps for the invoices made
// from it, by the invoice's rules: its name (required), the currency code,
// the payment method and description, the margin procedure, the place of
// issue, the notes and the lines. Takes the create payloads and the stored
// records alike (their fields have the same names).
template <class Plan>
Result<void> check_plan_texts(const Plan& plan, std::string_view name_label, std::string_view blank_name_text) {
    TRY(check_required_text(name_label, "name", plan.name, fa3_name_chars, blank_name_text));
    TRY(check_text_fields({
        {"Kod waluty", "currency_code", plan.currency_code, fa3_code_chars, Identifier::Yes},
        {"Sposób płatności", "payment_method", plan.payment_method, fa3_code_chars, Identifier::Yes},
        {"Opis płatności", "payment_description", plan.payment_description, fa3_text_chars, Multiline::Yes},
        {"Procedura marży", "margin_procedure_type", plan.margin_procedure_type, fa3_code_chars, Identifier::Yes},
        {"Miejsce wystawienia", "issue_place", plan.issue_place, fa3_text_chars},
        {"Uwagi", "notes", plan.notes, fa3_text_chars, Multiline::Yes},
    }));
    return check_template_line_texts(plan.line_items, "line_items");
}

// The data KSeF gives an invoice it accepted, as the invoice row and the
// UPO cache keep them under the same names: the KSeF number, the session's
// reference number, the verification code (the document's hash), the time
// of receipt and the verification link. Each is read character by
// character, so none may hold a format or invisible character
// (`check_identifier_value`); an absent one passes.
template <class Receipt> Result<void> check_ksef_receipt_texts(const Receipt& r) {
    return check_text_fields({
        {"Numer KSeF", "ksef_number", r.ksef_number, unbounded_chars, Identifier::Yes},
        {"Numer referencyjny KSeF", "ksef_reference_number", r.ksef_reference_number, unbounded_chars, Identifier::Yes},
        {"Kod weryfikacyjny", "verification_code", r.verification_code, unbounded_chars, Identifier::Yes},
        {"Czas przyjęcia w KSeF", "upo_timestamp", r.upo_timestamp, unbounded_chars, Identifier::Yes},
        {"Link weryfikacyjny", "qr_code_url", r.qr_code_url, unbounded_chars, Identifier::Yes},
    });
}

// A row of the UPO cache as a configuration import or a backup brings it:
// the KSeF number, the verification code and the time of receipt are
// required ("Numer KSeF nie może być pusty."), and every text holds to
// `check_ksef_receipt_texts`.
Result<void> check_upo_data(const models::InvoiceUpoExport& upo);

// The payload's Polish NIPs in their ten-digit form: the buyer's (its NIP
// and identifier value) when its identifier type is NIP or left out, and
// each third party's of type NIP. The first that is no NIP gives its text,
// naming the field; the payload is then left as it was. Run after
// `validate_payload_values`, whose text checks come first.
Result<void> normalize_payload_nips(models::CreateInvoicePayload& payload);

// The bound on money, one for every door and every preview: a unit price
// (net, gross, deposit, a product's), a settlement item and every figure the
// program derives from them (a line's net, VAT and gross, the sums per rate,
// the totals, the amount to pay, each of these in złoty at the invoice's
// rates) stay below it in absolute value. Below 10^12 the decimal rounding of
// `util::round2` reads a product of a price and a quantity with a digit to
// spare past the grosz, so every figure is the exact decimal one, rounded
// half away from zero; FA(3) amounts (TKwotowy, 16 digits) carry far more.
inline constexpr double money_limit = 1e12;

// The bound on a quantity, one for every door: an invoice line's and a
// product's default. FA(3) writes a quantity with at most six digits after
// the point (TIlosci), and a double keeps every decimal of fifteen
// significant digits exactly: below 10^9 each quantity of six decimals is
// the one the document says and the amounts are computed from.
inline constexpr double quantity_limit = 1e9;
inline constexpr int quantity_fraction_digits = 6;

// A typed quantity: below `quantity_limit` in absolute value, with at most
// `quantity_fraction_digits` after the point (a non-zero quantity closer to
// zero than that, too); finiteness is the caller's own rule. The refusal
// names `label` and the input `key`.
Result<void> check_quantity(std::string_view label, std::string_view key, double quantity);

// A typed amount of money (`money_limit`); finiteness is the caller's own
// rule. The refusal names `label` and the input `key`.
Result<void> check_unit_price(std::string_view label, std::string_view key, double price);

// Whether a computed amount stays below `money_limit`; the refusal names `label`.
Result<void> check_computed_amount(std::string_view label, double value);

} // namespace app_lib::db
