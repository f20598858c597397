/*
 * Gets NBP exchange rates for invoices in a foreign currency and reports when one is missing.
 * Rates can be fetched before a save through PrefetchedRates, which then answers from memory, or
 * afterwards by state_missing_rate, which fills in a stored document that still has none. Both go
 * through the same fetch interface, and stated_rate_date decides the day for both. A failed fetch
 * can be announced to the window as an event by emit_nbp_rate_missing.
 */
#include "invoices/exchange_rate_check.hpp"

#include <fmt/format.h>

#include "invoices/store_edit.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::invoices {

namespace {
constexpr std::string_view rate_log_target = "app_lib::commands::invoices::nbp";
}

Result<db::models::ExchangeRateInfo> NbpClientRateSource::fetch(std::string_view currency_code, std::string_view date) {
    return nbp::fetch_nbp_rate(client_, currency_code, date);
}

nlohmann::ordered_json to_value(const InvoiceNbpRateMissingPayload& payload) {
    return nlohmann::ordered_json{{"invoice_id", payload.invoice_id},
                                  {"invoice_number", payload.invoice_number},
                                  {"currency_code", payload.currency_code},
                                  {"issue_date", payload.issue_date},
                                  {"error", payload.error},
                                  {"kind", error_kind_text(payload.kind)}};
}

InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::Invoice& invoice, const Error& error) {
    return {invoice.id, invoice.invoice_number, invoice.currency_code, invoice.issue_date, error.text(), error.kind};
}

void emit_nbp_rate_missing(core_events::EventSink& sink, const db::models::Invoice& invoice,
                           const std::optional<Error>& nbp_error) {
    // No error means no event, so callers can pass the outcome of a fetch without testing it
    // first.
    if (!nbp_error) return;
    auto payload = nbp_rate_missing_payload(invoice, *nbp_error);
    sink.emit(core_events::CoreEvent::InvoiceNbpRateMissing,
              core_events::payload_to_event_value(payload, [](const auto& p) { return to_value(p); }));
}

void PrefetchedRates::prefetch(std::string_view currency_code, std::string_view date) {
    std::pair<std::string, std::string> key{currency_code, date};
    // The first answer for a currency and date stands, even when it is a failure: asking again
    // would repeat the request and might give the save a different answer.
    if (answers_.contains(key)) return;
    auto answer = source_.fetch(currency_code, date);
    answers_.emplace(std::move(key), std::move(answer));
}

Result<db::models::ExchangeRateInfo> PrefetchedRates::fetch(std::string_view currency_code, std::string_view date) {
    auto found = answers_.find(std::pair<std::string, std::string>{currency_code, date});
    // The source is not asked here, so a pair that was never prefetched is an error instead of a
    // network call in the middle of a save.
    if (found == answers_.end())
        return fail(fmt::format("Kurs NBP dla {} z dnia {} nie został pobrany przed zapisem", currency_code, date));
    return found->second;
}

// The reference points into one of the two arguments, so both must outlive its use.
const std::string& stated_rate_date(const std::optional<std::string>& sale_date, const std::string& issue_date) {
    return sale_date ? *sale_date : issue_date;
}

// A foreign-currency payload without rate details asks for a rate in either direction. With the
// details present, an issued invoice still asks when its VAT rate is absent, while a received one
// does not.
bool asks_stated_date_rate(const db::models::CreateInvoicePayload& payload) {
    if (util::to_upper_ascii(payload.currency_code.value_or("PLN")) == "PLN") return false;
    if (!payload.exchange_rate_info) return true;
    return payload.direction.value_or(db::Direction::Issued) == db::Direction::Issued && !payload.vat_exchange_rate;
}

void prefetch_create_rates(PrefetchedRates& rates, std::string_view currency_code,
                           const std::optional<std::string>& sale_date, const std::string& issue_date,
                           bool rate_given) {
    if (util::to_upper_ascii(currency_code) == "PLN") return;
    if (!rate_given) rates.prefetch(currency_code, stated_rate_date(sale_date, issue_date));
    // With a sale date of 28 March and an issue date of 2 April, both days are fetched unless the
    // rate was given. Without a sale date the two are the same day, and prefetch skips the second
    // request.
    rates.prefetch(currency_code, issue_date);
}

Result<bool> state_missing_rate(const db::Pool& pool, ExchangeRateSource& rates, std::int64_t invoice_id) {
    const auto document = TRY([&]() -> Result<std::optional<store::RatelessDocument>> {
        // The connection belongs to the lambda and goes back to the pool when it ends, so none is
        // held while the rate is being fetched.
        auto connection = TRY(pool->acquire());
        return store::select_rateless_document(*connection, invoice_id);
    }());
    if (!document) return false;
    const std::string& date = stated_rate_date(document->sale_date, document->issue_date);
    auto rate = TRY(rates.fetch(document->currency_code, date)
                        .context(fmt::format("Nie udało się pobrać kursu NBP dla {}", document->currency_code)));
    auto connection = TRY(pool->acquire());
    // The rate may have been filled in by someone else during the fetch. The update then changes
    // no row, and the result is false, not an error.
    const auto changed = TRY(store::set_stated_rate_while_missing(*connection, invoice_id, rate)
                                 .context("Nie udało się zapisać kursu wymiany faktury"));
    if (changed == 1)
        log::info(rate_log_target, "Faktura {}: kurs wymiany {} z {} pobrany po zapisie ({} {})", invoice_id, rate.rate,
                  rate.date, document->currency_code, date);
    return changed == 1;
}

} // namespace app_lib::invoices
