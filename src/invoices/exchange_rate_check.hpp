// The NBP side of invoice saving: the source that answers a rate request
// (requests are checked by nbp::validate_nbp_rate_request), and the notice
// that a stored invoice has no NBP rate.
//
// The rate itself comes from an `ExchangeRateSource` that the caller holds
// (the NBP client, or a double in tests); the save paths never reach the
// network themselves. The missing-rate notice never fails the command that
// sends it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_payload.hpp"
#include "nbp/client.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::invoices {

// Gives the NBP mid rate of a currency for a date, or an error text.
class ExchangeRateSource {
  public:
    virtual ~ExchangeRateSource() = default;
    virtual Result<db::models::ExchangeRateInfo> fetch(std::string_view currency_code, std::string_view date) = 0;
};

// The NBP rates behind the application state's rate client (its cache, then NBP).
class NbpClientRateSource final : public ExchangeRateSource {
  public:
    explicit NbpClientRateSource(nbp::NbpRateClient& client) : client_(client) {}
    Result<db::models::ExchangeRateInfo> fetch(std::string_view currency_code, std::string_view date) override;

  private:
    nbp::NbpRateClient& client_;
};

// Rates asked for ahead, outside any lock, and then answered from memory, so
// the database work that follows reaches no network while it holds the pool.
class PrefetchedRates final : public ExchangeRateSource {
  public:
    explicit PrefetchedRates(ExchangeRateSource& source) : source_(source) {}
    // Fetches now and keeps the answer, a failure included.
    void prefetch(std::string_view currency_code, std::string_view date);
    // The kept answer; a rate not asked for ahead fails rather than reach the network.
    Result<db::models::ExchangeRateInfo> fetch(std::string_view currency_code, std::string_view date) override;

  private:
    ExchangeRateSource& source_;
    std::map<std::pair<std::string, std::string>, Result<db::models::ExchangeRateInfo>> answers_;
};

// The date whose NBP table gives a document the rate it states when none is
// given: the sale date, else the issue date. One rule for creation, for an
// edit sent without a rate and for a rate fetched later.
const std::string& stated_rate_date(const std::optional<std::string>& sale_date, const std::string& issue_date);

// Whether creating the document asks NBP for the rate of its stated-rate
// date: it gives no rate, or it is a foreign-currency invoice that we issue
// and it gives a rate but not the one its VAT is stated in złoty at, which
// is NBP's (the law asks for the VAT in złoty whichever door made it).
bool asks_stated_date_rate(const db::models::CreateInvoicePayload& payload);

// What creating a document in this currency asks for: the rate of the
// stated-rate date when no rate is given, and the issue date's rate stored
// after the commit. Nothing for PLN.
void prefetch_create_rates(PrefetchedRates& rates, std::string_view currency_code,
                           const std::optional<std::string>& sale_date, const std::string& issue_date, bool rate_given);

// `error` is the failure's text, `kind` its kind ("NETWORK", ...): the
// window words the reason by the kind, the text as it came behind
// "Szczegóły", as it does for a command's failure.
// A rate fetched later (the invoice page's "Pobierz kurs NBP", the
// background back-fill) for a foreign-currency draft saved while NBP did not
// answer: NBP's rate of its stated-rate date becomes the rate the document
// states (and an issued one's VAT rate, when it states none), which its
// FA(3) and PDF are written from, as if NBP had answered when it was saved.
// A rate the document states is never replaced, and only a draft (or a
// received document entered by hand) takes one. The pool is reached before
// and after the fetch, never across it. True when the rate was written.
Result<bool> state_missing_rate(const db::Pool& pool, ExchangeRateSource& rates, std::int64_t invoice_id);

struct InvoiceNbpRateMissingPayload {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string currency_code;
    std::string issue_date;
    std::string error;
    ErrorKind kind = ErrorKind::Unknown;
    friend bool operator==(const InvoiceNbpRateMissingPayload&, const InvoiceNbpRateMissingPayload&) = default;
};
nlohmann::ordered_json to_value(const InvoiceNbpRateMissingPayload& payload);

InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::Invoice& invoice, const Error& error);
// Emits "invoice:nbp-rate-missing" when there is an error; nothing otherwise.
void emit_nbp_rate_missing(core_events::EventSink& sink, const db::models::Invoice& invoice,
                           const std::optional<Error>& nbp_error);

} // namespace app_lib::invoices
