/*
 * Checks payment forms, VAT rate codes and exemption basis types against fixed lists, and works
 * out the payment description an invoice, a recurring invoice or a template stores. The public
 * normalisers differ only in the entries they pass on: each ends in one private template, which
 * fills a blank description from the accounts and then runs the payment-form check. The recurring
 * variant gets there through the template variant. The functions keep no state, and a refusal
 * quotes the rejected value with the allowed ones, except where the form "other" lacks a
 * description.
 */
#include "invoice_rules/payment_checks.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::ksef::xml_parser {

namespace {

constexpr std::array<std::string_view, 9> payment_methods = {"transfer", "cash",   "card",         "voucher", "cheque",
                                                             "credit",   "mobile", "compensation", "other"};

// Codes match character for character, so "ZW" or "23%" is refused although "zw" and "23" pass.
// The order here is also the order shown in the refusal text.
constexpr std::array<std::string_view, 16> vat_rate_codes = {
    "23", "22", "8", "7", "5", "4", "3", "0", "0 KR", "0 WDT", "0 EX", "zw", "np", "np I", "np II", "oo"};

bool is_blank(const std::optional<std::string>& text) { return !text || util::is_blank(*text); }

// The shared walk of the three normalisers over their account entries.
template <class Entries, class Fields>
Result<std::optional<std::string>> normalize(std::string_view method, const std::optional<std::string>& description,
                                             const Entries& entries, Fields fields) {
    // A usable description is stored as given, untrimmed, and so is one sent with another method:
    // "transfer" with "abc" stores "abc".
    std::optional<std::string> stored = description;
    if (method == "other" && is_blank(description)) {
        // A blank description such as "  " is dropped first, so if no account yields a label the
        // check below sees none and refuses.
        stored.reset();
        for (const auto& entry : entries) {
            // `fields` returns a tuple of references, so nothing is copied here; the names stay
            // valid only while `entry` does.
            auto [kind, name, identifier] = fields(entry);
            if (kind != "other") continue;
            if (auto label = join_account_label(name, identifier)) {
                stored = std::move(label);
                break;
            }
        }
    }
    // Only the refusal counts here. The text the check returns, such as "Kompensata", is
    // discarded, so "compensation" without a description stores none.
    TRY(validate_payment_method(method, stored));
    return stored;
}

} // namespace

std::optional<std::string> join_account_label(std::string_view account_name,
                                              const std::optional<std::string>& identifier) {
    // Views into the arguments, copied only on return. " Kasa " with "12" gives "Kasa: 12"; with a
    // blank identifier it gives "Kasa".
    auto name = util::trim(account_name);
    auto id = identifier ? util::trim(*identifier) : std::string_view{};
    if (!name.empty() && !id.empty()) return fmt::format("{}: {}", name, id);
    if (!name.empty()) return std::string(name);
    if (!id.empty()) return std::string(id);
    return std::nullopt;
}

Result<std::optional<std::string>> validate_payment_method(std::string_view method,
                                                           const std::optional<std::string>& description) {
    if (std::ranges::find(payment_methods, method) == payment_methods.end())
        return fail_field("payment_method", fmt::format("Nieznana forma płatności '{}'. Dozwolone: {}", method,
                                                        fmt::join(payment_methods, ", ")));
    // Any description passed along with this method is ignored in the result.
    if (method == "compensation") return std::optional<std::string>("Kompensata");
    if (method == "other") {
        if (is_blank(description))
            return fail("Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))");
        return std::optional<std::string>(util::trim(*description));
    }
    return std::optional<std::string>{};
}

Result<std::optional<std::string>>
normalize_invoice_payment_method(std::string_view method, const std::optional<std::string>& description,
                                 const std::vector<db::models::BankAccountSnapshot>& snapshots) {
    return normalize(method, description, snapshots, [](const db::models::BankAccountSnapshot& s) {
        return std::tie(s.kind, s.account_name, s.identifier);
    });
}

Result<std::optional<std::string>>
normalize_recurring_payment_method(std::string_view method, const std::optional<std::string>& description,
                                   const std::optional<PaymentAccountEntry>& account) {
    // Zero or one entry, so an absent account simply leaves the search for a label with nothing to
    // find.
    std::vector<PaymentAccountEntry> entries;
    if (account) entries.push_back(*account);
    return normalize_template_payment_method(method, description, entries);
}

Result<std::optional<std::string>> normalize_template_payment_method(std::string_view method,
                                                                     const std::optional<std::string>& description,
                                                                     const std::vector<PaymentAccountEntry>& accounts) {
    return normalize(method, description, accounts,
                     [](const PaymentAccountEntry& e) { return std::tie(e.kind, e.account_name, e.identifier); });
}

Result<void> validate_vat_rate_code(std::string_view code) {
    if (std::ranges::find(vat_rate_codes, code) != vat_rate_codes.end()) return {};
    return fail(fmt::format("Nieprawidłowa stawka VAT: '{}'. Dozwolone: {}", code, fmt::join(vat_rate_codes, ", ")));
}

Result<void> validate_vat_exemption_basis(std::optional<std::string_view> type) {
    // Absence is accepted, but a value that is present has to match the list exactly, so "Statute"
    // is refused.
    if (!type || std::ranges::find(vat_exemption_basis_types, *type) != vat_exemption_basis_types.end()) return {};
    return fail(fmt::format("Nieznany typ podstawy zwolnienia z VAT: '{}'. Dozwolone wartości: {}.", *type,
                            fmt::join(vat_exemption_basis_types, ", ")));
}

} // namespace app_lib::ksef::xml_parser
