#include "db/validation.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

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

bool is_foreign_country_code(std::string_view code) {
    auto trimmed = util::trim(code);
    if (trimmed.empty()) return false;
    if (trimmed.size() != 2) return true;
    return util::to_upper_ascii(trimmed) != "PL";
}

std::string default_bank_account_kind() { return "bank"; }

} // namespace app_lib::db
