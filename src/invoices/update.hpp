// Editing an invoice that has not gone to KSeF: the whole invoice is sent
// again and replaces the stored one, row and child rows, in one BEGIN
// IMMEDIATE transaction that reads the result back.
//
// The row write is a compare-and-set on the status read at the start, so an
// invoice finalised or sent meanwhile is never overwritten (nor its XML
// cleared): the edit then fails with the race text, or for an invoice being
// sent with the refusal that says so, and writes nothing. The
// NBP rate of a foreign-currency invoice is refreshed after the commit, best
// effort, through a request that must be taken (a dropped one is logged).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "invoices/payload_rules.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

// The update's request to fetch and store an NBP rate after its commit.
class NbpRefreshRequest {
  public:
    NbpRefreshRequest(std::string currency_code, std::string issue_date)
        : currency_code_(std::move(currency_code)), issue_date_(std::move(issue_date)) {}
    NbpRefreshRequest(NbpRefreshRequest&& other) noexcept;
    NbpRefreshRequest& operator=(NbpRefreshRequest&&) = delete;
    NbpRefreshRequest(const NbpRefreshRequest&) = delete;
    ~NbpRefreshRequest();

    struct Taken {
        std::string currency_code;
        std::string issue_date;
    };
    Taken take();

  private:
    std::string currency_code_;
    std::string issue_date_;
    bool taken_ = false;
};

// What the rates of the stored document hang on (its currency and dates),
// and which of them it states.
struct StoredRates {
    std::string currency_code;
    std::string issue_date;
    std::optional<std::string> sale_date;
    bool states_rate = false;     // `exchange_rate`
    bool states_vat_rate = false; // `vat_exchange_rate`
};

// What an edit of the stored document asks NBP for. NBP's table of a day
// does not change, so an edit that keeps the currency, the dates a rate
// hangs on and the rates the document states asks nothing: the document
// keeps the rates it has, or lacks (the page's "Pobierz kurs NBP" and the
// start's back-fill fetch a missing one, not a save that would wait for
// NBP). One that changes the currency or a date, or leaves out a rate the
// document states, asks for what creation would.
struct EditRates {
    // The rate of the stated-rate date (`stated_rate_date`), for a payload
    // that gives no rate, or an issued one no rate of its VAT.
    bool stated = false;
    // The issue date's rate, stored in the NBP columns after the commit.
    bool refresh = false;
    friend bool operator==(const EditRates&, const EditRates&) = default;
};
// `stored` none (the document could not be read): everything the payload may need.
EditRates edit_rates(const std::optional<StoredRates>& stored, const db::models::CreateInvoicePayload& payload);

struct UpdatedInvoice {
    db::models::InvoiceWithDetails invoice;
    std::optional<NbpRefreshRequest> nbp_refresh;
};

// `missing_rate` Allowed lets a foreign-currency document stand without a
// rate: the caller asked NBP for one and got no answer.
Result<UpdatedInvoice> update_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                           db::models::CreateInvoicePayload payload,
                                           MissingRate missing_rate = MissingRate::Refused);

// Runs its argument with the pool held for the run (a command's read guard),
// or fails without running it: the environment the command began in is no
// longer the active one.
using WithPool = std::function<Result<void>(const std::function<void(const db::Pool&)>&)>;
// The door's own checks, under that same hold, before the edit: a refusal
// ends the command; a door may complete the payload from the stored row (the
// pro-forma keeps its number).
using DoorCheck = std::function<Result<void>(const db::Pool&, db::models::CreateInvoicePayload&)>;

// The core, then the NBP refresh, then "invoice:updated" (the bare id). A
// foreign-currency edit sent without a rate asks NBP for it first, as
// creation does, where it changes what the rate hangs on or leaves out a
// rate the document states (`edit_rates`); when NBP does not answer, the
// document (a draft: an edit never queues it) is stored without one and the
// missing rate is reported. One that changes none of these is stored as
// sent, without asking.
// Every rate the edit may need is fetched before the pool is held (as
// creation asks for them), and the pool is held once, from the door's check
// through the write and the rate's store to the reload.
Result<db::models::InvoiceWithDetails> apply_invoice_update(const WithPool& with_pool, const DoorCheck& door,
                                                            std::int64_t company_id, std::int64_t invoice_id,
                                                            db::models::CreateInvoicePayload payload,
                                                            core_events::EventSink* events, ExchangeRateSource& rates);
Result<db::models::InvoiceWithDetails> apply_invoice_update(const db::Pool& pool, std::int64_t company_id,
                                                            std::int64_t invoice_id,
                                                            db::models::CreateInvoicePayload payload,
                                                            core_events::EventSink* events, ExchangeRateSource& rates);

// The `parent_proforma_id` of a row as read; a read error is logged and counts as none.
std::optional<std::int64_t> read_parent_proforma_id(const Result<std::optional<std::int64_t>>& read,
                                                    std::int64_t invoice_id);

} // namespace app_lib::invoices
