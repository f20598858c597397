#include "ksef/orchestration/rate_limit.hpp"

#include <fmt/format.h>

#include "companies/store_ksef.hpp"
#include "ksef/client.hpp"
#include "ksef/store_sending.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::ksef::orchestration {

namespace {

constexpr std::string_view rate_limit_target = "app_lib::ksef::orchestration::rate_limit";

std::string blocked_until_text(util::SysTime instant) {
    return util::rfc3339(std::chrono::floor<std::chrono::milliseconds>(instant), util::SecondsFormat::Millis,
                         util::UtcSuffix::Z);
}

// The stored form "YYYY-MM-DDTHH:MM:SS.mmmZ", digit by digit.
bool well_formed_instant(std::string_view text) {
    constexpr std::string_view shape = "DDDD-DD-DDTDD:DD:DD.DDDZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'D' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    return true;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

} // namespace

std::uint64_t rate_limit_minutes(std::uint64_t seconds) {
    return std::max<std::uint64_t>(1, seconds / 60 + (seconds % 60 != 0 ? 1 : 0));
}

std::string rate_limit_message(std::uint64_t seconds) {
    return fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.",
                       rate_limit_minutes(seconds));
}

RateLimitParts rate_limit_parts(app_state::AppState& state) {
    return RateLimitParts{state.environment, state.environment_epoch, state.db_pool, state.ksef_availability};
}

RateLimitOutcome record_rate_limit(const RateLimitParts& parts, std::int64_t company_id, std::uint64_t seconds,
                                   util::EpochToken environment_generation) {
    const db::KsefEnvironment environment = parts.environment.copy();
    if (!parts.epoch.check(environment_generation)) {
        log::info(rate_limit_target,
                  "KSeF 429 for company {} arrived after an environment switch — discarding the back-off instead of "
                  "blocking the new environment",
                  company_id);
        return RateLimitDiscarded{};
    }
    std::uint64_t effective = app_state::record_ksef_rate_limit(parts.availability, environment, company_id, seconds);
    std::string message = rate_limit_message(effective);

    {
        const app_state::PoolReadGuard guard(parts.pool);
        if (!parts.epoch.check(environment_generation)) return RateLimitRecorded{message, effective};
        const util::SysTime now = util::now();
        const std::string until = blocked_until_text(now + std::chrono::seconds(effective));
        auto written = [&]() -> Result<void> {
            auto connection = TRY(guard->acquire());
            TRY(prune_rate_limits(*connection, blocked_until_text(now)));
            TRY(upsert_rate_limit(*connection, company_id, until));
            return {};
        }();
        if (!written)
            log::warn(
                rate_limit_target,
                "KSeF 429: nie udało się zapisać blokady firmy {} w bazie ({}); inne procesy na tej bazie jej nie "
                "zobaczą",
                company_id, written.error().text());
    }

    // Never report a shorter wait than another company of the NIP is serving.
    if (auto remaining = nip_rate_limit_remaining(parts, company_id);
        remaining && whole_seconds(*remaining) > effective && parts.epoch.check(environment_generation)) {
        effective = whole_seconds(*remaining);
        message = rate_limit_message(effective);
    }
    return RateLimitRecorded{std::move(message), effective};
}

namespace {

RateLimitOutcome record_logged(const RateLimitParts& parts, std::int64_t company_id, std::uint64_t seconds,
                               util::EpochToken environment_generation) {
    auto outcome = record_rate_limit(parts, company_id, seconds, environment_generation);
    if (const auto* recorded = std::get_if<RateLimitRecorded>(&outcome))
        log::warn(rate_limit_target, "KSeF 429 for company {} — blocking further calls for {}s", company_id,
                  recorded->retry_after_secs);
    return outcome;
}

} // namespace

std::optional<std::uint64_t> rate_limit_wait(const Error& error) {
    if (error.http_status != 429) return std::nullopt;
    if (!error.retry_after) return app_state::min_retry_after_secs;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(error.retry_after->count(), 0));
}

RateLimitOutcome record_rate_limit_from(const RateLimitParts& parts, std::int64_t company_id, const Error& error,
                                        util::EpochToken environment_generation) {
    const auto seconds = rate_limit_wait(error);
    if (!seconds) return NotRateLimited{};
    return record_logged(parts, company_id, *seconds, environment_generation);
}

std::optional<std::chrono::nanoseconds> nip_rate_limit_remaining(const RateLimitParts& parts, std::int64_t company_id) {
    const db::KsefEnvironment environment = parts.environment.copy();
    std::vector<std::int64_t> companies;
    std::optional<std::chrono::nanoseconds> longest;
    auto keep = [&](std::chrono::nanoseconds left) {
        if (left.count() > 0 && (!longest || left > *longest)) longest = left;
    };
    {
        const app_state::PoolReadGuard guard(parts.pool);
        const util::SysTime now = util::now();
        auto listed = [&]() -> Result<std::vector<std::int64_t>> {
            auto connection = TRY(guard->acquire());
            return companies::companies_sharing_nip(*connection, company_id);
        }();
        if (!listed)
            log::warn(rate_limit_target, "KSeF rate limit: nie udało się odczytać firm z NIP-em firmy {}: {}",
                      company_id, listed.error().text());
        companies = listed && !listed->empty() ? std::move(*listed) : std::vector<std::int64_t>{company_id};

        auto stored = [&]() -> Result<std::vector<std::pair<std::int64_t, std::string>>> {
            auto connection = TRY(guard->acquire());
            return select_rate_limits(*connection, companies, blocked_until_text(now));
        }();
        if (!stored)
            log::warn(rate_limit_target, "KSeF rate limit: nie udało się odczytać blokad z bazy: {}",
                      stored.error().text());
        for (const auto& [id, text] : stored ? *stored : std::vector<std::pair<std::int64_t, std::string>>{}) {
            const auto until = well_formed_instant(text) ? util::parse_rfc3339(text) : std::nullopt;
            if (!until) {
                log::warn(rate_limit_target, "KSeF rate limit: nieczytelny znacznik blokady firmy {} '{}': {}", id,
                          text, "not a %Y-%m-%dT%H:%M:%S%.3fZ instant");
                continue;
            }
            keep(std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now));
        }
    }
    for (const auto id : companies)
        if (auto left = app_state::rate_limit_remaining(parts.availability, environment, id)) keep(*left);
    return longest;
}

std::optional<std::uint64_t> rate_limit_block_seconds(const RateLimitParts& parts, std::int64_t company_id) {
    const auto left = nip_rate_limit_remaining(parts, company_id);
    if (!left) return std::nullopt;
    return std::max<std::uint64_t>(1,
                                   static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*left).count()));
}

Result<void> refuse_during_block(const RateLimitParts& parts, std::int64_t company_id) {
    const auto seconds = rate_limit_block_seconds(parts, company_id);
    if (!seconds) return {};
    log::info(rate_limit_target, "KSeF rate limit: blokada NIP-u firmy {} jeszcze {} s — bez zapytania do KSeF",
              company_id, *seconds);
    Error refusal = KsefError(KsefError::RateLimited{*seconds}).to_error();
    refusal.set_text(rate_limit_message(*seconds));
    return fail(std::move(refusal));
}

Error answer_rate_limit(const RateLimitParts& parts, std::int64_t company_id, Error failure,
                        util::EpochToken environment_generation) {
    const auto outcome = record_rate_limit_from(parts, company_id, failure, environment_generation);
    if (const auto* recorded = std::get_if<RateLimitRecorded>(&outcome)) {
        failure.retry_after = std::chrono::seconds(static_cast<std::int64_t>(recorded->retry_after_secs));
        failure.set_text(recorded->message);
    }
    return failure;
}

std::int64_t attribute_sync_context_failure(const app_state::KsefSession& session, std::int64_t fallback_company_id) {
    if (auto active = session.active_company_id.copy()) return *active;
    log::error(rate_limit_target,
               "KSeF sync context failed with no active company — attributing the failure to company {}",
               fallback_company_id);
    return fallback_company_id;
}

const records::RecordDesc& describe(const RateLimitedPayload*) {
    using R = RateLimitedPayload;
    static const records::RecordDesc desc("RateLimitedPayload",
                                          {records::field<&R::retry_after_secs>("retry_after_secs")});
    return desc;
}

} // namespace app_lib::ksef::orchestration
