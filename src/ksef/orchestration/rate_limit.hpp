// Rate-limit blocks: one 429 answer of KSeF blocks every later KSeF call of
// every company with the same NIP, in this process (the in-memory block of
// `AppState`) and in every other process on the same database (table
// `ksef_rate_limits`).
//
// Invariants: a block only ever grows (memory keeps the later instant, the
// table the later of two well-formed values); a 429 that arrives after an
// environment switch blocks nothing; stored instants have one fixed width, so
// comparing them as text in SQL is comparing them in time; every database
// failure degrades to the in-memory block with a WARN record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state.hpp"
#include "records/record.hpp"
#include "util/environment_epoch.hpp"

namespace app_lib::ksef::orchestration {

// "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min."
std::string rate_limit_message(std::uint64_t seconds);
// The wait of a 429 in whole minutes, rounded up, at least 1: what the user is told.
std::uint64_t rate_limit_minutes(std::uint64_t seconds);

struct NotRateLimited {
    friend bool operator==(const NotRateLimited&, const NotRateLimited&) = default;
};
struct RateLimitRecorded {
    std::string message;
    std::uint64_t retry_after_secs = 0; // the wait in force for the company's NIP
    friend bool operator==(const RateLimitRecorded&, const RateLimitRecorded&) = default;
};
struct RateLimitDiscarded {
    friend bool operator==(const RateLimitDiscarded&, const RateLimitDiscarded&) = default;
};
using RateLimitOutcome = std::variant<NotRateLimited, RateLimitRecorded, RateLimitDiscarded>;

// What the blocks are kept in and judged by: the active environment and its
// epoch, the database's table (through the pool) and the process's blocks.
struct RateLimitParts {
    const app_state::EnvironmentField& environment;
    const util::EnvironmentEpoch& epoch;
    const std::shared_ptr<db::GuardedPool>& pool;
    app_state::KsefAvailability& availability;
};
RateLimitParts rate_limit_parts(app_state::AppState& state);

// `environment_generation` is the environment epoch's token taken before the KSeF call that met the 429.
RateLimitOutcome record_rate_limit(const RateLimitParts& parts, std::int64_t company_id, std::uint64_t seconds,
                                   util::EpochToken environment_generation);

// The wait a 429 asked for, from the error's fields: status 429 and its
// Retry-After (60 s when KSeF gave none); none for any other error.
std::optional<std::uint64_t> rate_limit_wait(const Error& error);
// record_rate_limit when the error is a 429 (rate_limit_wait), else NotRateLimited.
RateLimitOutcome record_rate_limit_from(const RateLimitParts& parts, std::int64_t company_id, const Error& error,
                                        util::EpochToken environment_generation);

// The longest block that applies to the company through its NIP, here or in another process.
std::optional<std::chrono::nanoseconds> nip_rate_limit_remaining(const RateLimitParts& parts, std::int64_t company_id);
// What is left of that block in whole seconds, rounded up (at least 1), so
// that a wait of it never ends before the block does; none when KSeF may be asked.
std::optional<std::uint64_t> rate_limit_block_seconds(const RateLimitParts& parts, std::int64_t company_id);

// What every door asks before it calls KSeF for a company: while the block
// lasts it fails, asking KSeF nothing, with the kind, status and wait of a
// 429 (what is left of the block) and the block's message as its text.
Result<void> refuse_during_block(const RateLimitParts& parts, std::int64_t company_id);
// A failed KSeF call as the door that made it answers: a 429 is recorded as
// the NIP's block and answered with the block's message (the 429's kind,
// status and the block's wait kept); any other failure, and a 429 that
// belongs to an environment left meanwhile, as it came.
Error answer_rate_limit(const RateLimitParts& parts, std::int64_t company_id, Error failure,
                        util::EpochToken environment_generation);

// The company a 429 of a synchronisation context is charged to: the active one, else the fallback.
std::int64_t attribute_sync_context_failure(const app_state::KsefSession& session, std::int64_t fallback_company_id);

// The payload of "ksef:rate-limited".
struct RateLimitedPayload {
    std::uint64_t retry_after_secs = 0;
};
const records::RecordDesc& describe(const RateLimitedPayload*);

} // namespace app_lib::ksef::orchestration
