#include "db/validation.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "identifiers/nip.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::db {

namespace {

constexpr std::string_view models_target = "app_lib::db::models";

} // namespace

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer.data(), end);
}

RuleOutcome deposit_refusal(std::size_t position, double deposit) {
    return deposit_refusal(fmt::format("Pozycja {}", position), deposit);
}

RuleOutcome deposit_refusal(std::string_view prefix, double deposit) {
    if (!std::isfinite(deposit) || deposit <= 0)
        return fmt::format("{}: kaucja za sztukę musi być większa od zera (jest {}).", prefix, plain_decimal(deposit));
    if (!util::has_two_decimals(deposit))
        return fmt::format("{}: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest {}).", prefix,
                           plain_decimal(deposit));
    return std::nullopt;
}

std::optional<models::PaymentAdjustment> line_deposit_charge(const std::vector<DepositRow>& rows) {
    std::int64_t total = 0;
    for (const auto& row : rows) {
        if (!std::isfinite(row.deposit_per_unit) || !std::isfinite(row.quantity)) continue;
        const std::int64_t grosze = util::to_grosze(row.deposit_per_unit * row.quantity);
        if (__builtin_add_overflow(total, grosze, &total))
            total = grosze > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    if (total < 1) return std::nullopt;
    return models::PaymentAdjustment{PaymentAdjustmentKind::Charge, static_cast<double>(total) / 100.0,
                                     std::string(deposit_reason), PaymentAdjustmentOrigin::LineDeposits};
}

void normalize_nip_from_tax_id(models::ContractorSnapshot& snapshot) {
    if (snapshot.tax_id_type != "NIP") {
        snapshot.nip.reset();
        return;
    }
    const bool has_value = snapshot.tax_id_value && !snapshot.tax_id_value->empty();
    if (snapshot.nip && !snapshot.nip->empty()) {
        if (!has_value) {
            snapshot.tax_id_value = snapshot.nip;
        } else if (*snapshot.nip != *snapshot.tax_id_value) {
            log::warn(
                models_target,
                "ContractorSnapshot '{}': nip='{}' differs from tax_id_value='{}'; using tax_id_value as canonical",
                snapshot.name, *snapshot.nip, *snapshot.tax_id_value);
            snapshot.nip = snapshot.tax_id_value;
        }
    } else if (has_value) {
        snapshot.nip = snapshot.tax_id_value;
    }
}

RuleOutcome text_length_refusal(std::string_view label, std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::nullopt; // bytes bound characters from above
    const std::size_t length = util::utf8_length(text);
    if (length <= max) return std::nullopt;
    return fmt::format("{}: tekst może mieć najwyżej {} znaków (ma {}).", label, max, length);
}

RuleOutcome first_text_too_long(std::initializer_list<TextField> fields) {
    for (const auto& field : fields)
        if (field.value)
            if (auto refusal = text_length_refusal(field.label, *field.value, field.max)) return refusal;
    return std::nullopt;
}

CheckedNip check_polish_nip(std::string_view label, const std::optional<std::string>& text) {
    if (!text || util::is_blank(*text)) return {};
    const auto digits = identifiers::normalize_nip(*text);
    if (!digits) return {std::nullopt, fmt::format("{}: NIP musi składać się z 10 cyfr.", label)};
    if (!identifiers::is_valid_nip(*digits))
        return {std::nullopt, fmt::format("{}: NIP {} ma błędną cyfrę kontrolną.", label, *digits)};
    // FA(3) also refuses a leading zero and two zeros after the first digit.
    if ((*digits)[0] == '0' || ((*digits)[1] == '0' && (*digits)[2] == '0'))
        return {std::nullopt, fmt::format("{}: NIP {} jest nieprawidłowy.", label, *digits)};
    return {digits, std::nullopt};
}

bool is_foreign_country_code(std::string_view code) {
    auto trimmed = util::trim(code);
    if (trimmed.empty()) return false;
    if (trimmed.size() != 2) return true;
    return util::to_upper_ascii(trimmed) != "PL";
}

std::string default_bank_account_kind() { return "bank"; }

} // namespace app_lib::db
