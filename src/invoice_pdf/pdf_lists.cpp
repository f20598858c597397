#include "invoice_pdf/pdf_lists.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/models/party_address.hpp"
#include "db/validation.hpp"
#include "invoice_pdf/address_format.hpp"
#include "invoice_pdf/formatting.hpp"
#include "util/money.hpp"

namespace app_lib::invoice_pdf {

namespace {

using db::PaymentAdjustmentKind;
using db::models::AdditionalSubject;
using db::models::Invoice;
using db::models::InvoiceLineItem;
using db::models::PaymentAdjustment;

Result<std::string> line_deposit_text(const InvoiceLineItem& line, const PdfLabels& labels, PdfLanguage language,
                                      const Invoice& invoice) {
    if (!line.deposit_per_unit || !std::isfinite(*line.deposit_per_unit) || !std::isfinite(line.quantity)) return "";
    const std::int64_t cents = util::to_grosze(*line.deposit_per_unit * line.quantity);
    if (cents <= 0) return "";
    return fmt::format("{} {} {}", labels.deposit_label,
                       TRY(format_amount(static_cast<double>(cents) / 100.0, language)), invoice.currency_code);
}

std::string subject_tax_id(const AdditionalSubject& subject) {
    const auto& type = subject.tax_id_type;
    if (type == "NIP") return subject.nip ? "NIP: " + *subject.nip : "";
    if (!subject.tax_id_value) return "";
    if (type == "VAT_EU") return "VAT UE: " + *subject.tax_id_value;
    if (type == "PESEL") return "PESEL: " + *subject.tax_id_value;
    if (type == "OTHER") return *subject.tax_id_value;
    return "";
}

} // namespace

Result<nlohmann::json> line_items_to_pdf_json(const std::vector<InvoiceLineItem>& lines, const PdfLabels& labels,
                                              PdfLanguage language, const Invoice& invoice, bool with_discount) {
    auto list = nlohmann::json::array();
    for (const auto& line : lines) {
        nlohmann::json row = nlohmann::json::object();
        row["line_number"] = line.line_number;
        row["name"] = line.name;
        row["deposit_text"] = TRY(line_deposit_text(line, labels, language, invoice));
        row["unit"] = line.unit ? *line.unit : std::string(labels.default_unit);
        row["quantity"] = TRY(format_amount(line.quantity, language));
        row["unit_net_price"] = TRY(format_amount(line.unit_net_price, language));
        row["net_amount"] = TRY(format_amount(line.net_amount, language));
        row["vat_rate"] = vat_rate_label(line.vat_rate, language);
        row["vat_amount"] =
            is_untaxed_rate(line.vat_rate) ? std::string(no_value_text) : TRY(format_amount(line.vat_amount, language));
        row["gross_amount"] = TRY(format_amount(line.gross_amount, language));
        if (with_discount)
            row["discount"] =
                line.discount_percent ? db::plain_decimal(*line.discount_percent) + "%" : std::string(no_value_text);
        list.push_back(std::move(row));
    }
    return list;
}

Result<nlohmann::json> payment_adjustments_to_pdf_json(const std::vector<PaymentAdjustment>& items,
                                                       PdfLanguage language) {
    auto list = nlohmann::json::array();
    for (const auto& item : items) {
        std::string amount = item.kind == PaymentAdjustmentKind::Deduction ? std::string(deduction_sign) : "";
        amount += TRY(format_amount(item.amount, language));
        list.push_back(nlohmann::json{{"reason", item.reason}, {"amount", std::move(amount)}});
    }
    return list;
}

nlohmann::json additional_subjects_to_pdf_json(const std::vector<AdditionalSubject>& subjects, bool with_country,
                                               PdfLanguage language) {
    auto list = nlohmann::json::array();
    for (const auto& subject : subjects) {
        std::string line1;
        std::string line2;
        if (auto lines = foreign_address_lines(subject)) {
            line1 = std::string(lines->line1);
            line2 = lines->line2 ? std::string(*lines->line2) : std::string();
        } else {
            std::optional<std::string_view> apartment;
            if (subject.apartment_number) apartment = *subject.apartment_number;
            std::tie(line1, line2) = format_foreign_address(
                subject.country_code, text_or_empty(subject.street), text_or_empty(subject.building_number), apartment,
                text_or_empty(subject.postal_code), text_or_empty(subject.city));
        }
        std::string address;
        auto add = [&](const std::string& part) {
            if (part.empty()) return;
            if (!address.empty()) address += ", ";
            address += part;
        };
        add(line1);
        add(line2);
        if (with_country) add(country_name(subject.country_code, language));
        list.push_back(nlohmann::json{
            {"rola_text", fmt::format("{}. {}", subject.rola, subject_role_text(subject.rola))},
            {"name", subject.name},
            {"tax_id", subject_tax_id(subject)},
            {"address", std::move(address)},
        });
    }
    return list;
}

} // namespace app_lib::invoice_pdf
