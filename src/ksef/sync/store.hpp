// Storing one document that a KSeF synchronisation delivered: new for its
// company, already known, an invoice the company holds under the same KSeF
// number, or parked until the user picks the profile that owns it.
//
// Invariants: each document within a savepoint of a "BEGIN IMMEDIATE"
// transaction, so an invoice is stored with every child row and its number
// in `ksef_synced_numbers`, or nothing of it is; a number is recorded for a
// company only together with that company's invoice, and a new received
// invoice only together with its dispatches to the integrations; events and
// background work about a new invoice follow the commit. The UPO cache and
// the local verification only fill columns that are still NULL and never
// fail the store. An invoice the company holds under the number takes KSeF's
// copy and becomes `synced`, but one that KSeF accepted from us stays
// `accepted`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_state_fwd.hpp"
#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "fa3/fa_invoice.hpp"
#include "fa3/verification_link.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::sync {

inline constexpr std::string_view store_log_target = "app_lib::ksef::sync::store";

struct StoreInserted {
    std::int64_t company_id = 0;
    friend bool operator==(const StoreInserted&, const StoreInserted&) = default;
};
struct StoreUpdated {
    std::int64_t company_id = 0;
    friend bool operator==(const StoreUpdated&, const StoreUpdated&) = default;
};
struct StoreSkipped {
    std::int64_t company_id = 0;
    friend bool operator==(const StoreSkipped&, const StoreSkipped&) = default;
};
struct StoreParked {
    std::int64_t company_id = 0;
    friend bool operator==(const StoreParked&, const StoreParked&) = default;
};
using StoreOutcome = std::variant<StoreInserted, StoreUpdated, StoreSkipped, StoreParked>;

// Documents stored together: one "BEGIN IMMEDIATE" transaction, its commit
// not synced to disk, around several documents, each within a savepoint of
// its own. A document that fails is undone alone and fails with its own
// text; the others stay in the batch. Nothing of the batch is stored before
// `commit`, and the events and background work of its new invoices follow
// that commit. The batch holds the database's write lock until it is
// committed or dropped (which rolls it back).
// The environment a batch's documents were fetched for: the state's pool, its
// environment epoch and the epoch's token the fetching work began under.
struct StoreFence {
    const std::shared_ptr<db::GuardedPool>& db_pool;
    const util::EnvironmentEpoch& epoch;
    util::EpochToken generation{};
};
inline constexpr std::string_view store_environment_switched_text = "Synchronizacja przerwana — zmieniono środowisko";

class StoreBatch {
  public:
    // `environment` is the one the documents came from, read by the caller
    // before it took the pool's guard (the environment ranks before the
    // database among the state's locks). With a fence the batch holds the
    // read side of the state's pool lock from here until it is committed or
    // dropped, so an environment switch waits for it, and it refuses to begin
    // (store_environment_switched_text) once the environment moved since the
    // fence's generation: documents only ever land in the database of the
    // environment they were fetched for. The error text has been logged.
    static Result<StoreBatch> begin(const db::Pool& pool, db::KsefEnvironment environment,
                                    std::optional<StoreFence> fence = std::nullopt);
    StoreBatch(StoreBatch&&) noexcept;
    StoreBatch& operator=(StoreBatch&&) = delete;
    ~StoreBatch();

    // One parsed document for the syncing company (or the profile its
    // routing names). The error text has been logged.
    Result<StoreOutcome> store(std::string_view ksef_number, std::int64_t company_id,
                               const xml_parser::ParsedFaInvoice& invoice, db::Direction direction);
    // The documents stored in the batch so far.
    std::size_t size() const;
    // False once an error in a document ended the whole transaction: the
    // batch takes no more documents and its commit fails.
    bool open() const;
    // Commits and gives back the pool's guard, then emits the events of the
    // new invoices and wakes the integrations' outbox worker for the received
    // ones (their dispatches were queued with them); after an environment
    // switch no event is emitted. The error text has been logged; nothing of
    // the batch is stored then.
    Result<void> commit(const app_state::SharedAppState& state, core_events::EventSink& sink);

  private:
    struct Open;
    explicit StoreBatch(std::unique_ptr<Open> open);
    std::unique_ptr<Open> open_;
};

// One document in a batch of its own.
Result<StoreOutcome> store_synced_invoices(const db::Pool& pool, const app_state::SharedAppState& state,
                                           db::KsefEnvironment environment, core_events::EventSink& sink,
                                           std::string_view ksef_number, std::int64_t company_id,
                                           const xml_parser::ParsedFaInvoice& invoice, db::Direction direction);

// The document's line items and VAT summary rows for the invoice (the
// database's own error on failure; callers add their context).
Result<void> insert_invoice_line_items(db::Connection& connection, std::int64_t invoice_id,
                                       const xml_parser::ParsedFaInvoice& invoice);
Result<void> insert_invoice_vat_summary(db::Connection& connection, std::int64_t invoice_id,
                                        const xml_parser::ParsedFaInvoice& invoice);

// The new invoice with all its child rows, on the store's transaction; the
// error text has been logged.
// `verification`: the invoice's verification code and link, when known.
Result<std::int64_t> write_synced_invoice_rows(db::Connection& connection, std::int64_t company_id,
                                               std::string_view ksef_number, db::Direction direction,
                                               const xml_parser::ParsedFaInvoice& invoice,
                                               const std::optional<LocalVerification>& verification = std::nullopt);

// Copies the cached UPO of (KSeF number, company) into the invoice's empty columns.
void restore_upo_from_cache(db::Connection& connection, std::string_view ksef_number, std::int64_t company_id,
                            std::int64_t invoice_id);
// Fills an empty verification code and link from the XML; nothing for an
// empty XML or without an environment.
void fill_local_verification(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id,
                             std::string_view ksef_number, std::string_view issue_date,
                             std::optional<db::KsefEnvironment> environment, std::string_view xml);

// The ten digits of a unit's IDWew ("NNNNNNNNNN-xxxxx").
Result<std::string> nip_from_idwew(std::string_view idwew);
// Whether the seller is not the unit: compared by the digits of both NIPs.
bool seller_nip_differs(const xml_parser::ParsedFaInvoice& invoice, std::string_view unit_nip);

// ---- the synchronisation state of a backup, rows read as "SELECT *" by `reader`

template <class Reader>
auto select_company_sync_state(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM ksef_sync_state WHERE company_id = ?", std::forward<Reader>(reader),
                                company_id);
}
template <class Reader>
auto select_company_synced_numbers(db::Connection& connection, std::int64_t company_id, Reader&& reader) {
    return connection.query_all("SELECT * FROM ksef_synced_numbers WHERE company_id = ?", std::forward<Reader>(reader),
                                company_id);
}

} // namespace app_lib::ksef::sync
