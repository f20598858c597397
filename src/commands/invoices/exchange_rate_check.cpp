/*
 * Reports a failed NBP rate lookup as an event: the invoice and the error text become a payload,
 * the payload becomes JSON, and the sink emits it.
 */
#include "commands/invoices/exchange_rate_check.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::commands::invoices {

nlohmann::ordered_json to_value(const InvoiceNbpRateMissingPayload& payload) {
    return nlohmann::ordered_json{{"invoice_id", payload.invoice_id},
                                  {"invoice_number", payload.invoice_number},
                                  {"currency_code", payload.currency_code},
                                  {"issue_date", payload.issue_date},
                                  {"error", payload.error}};
}

// The values fill the struct by position, so this order must follow the order of its fields.
InvoiceNbpRateMissingPayload nbp_rate_missing_payload(const db::models::Invoice& invoice, std::string error) {
    return {invoice.id, invoice.invoice_number, invoice.currency_code, invoice.issue_date, std::move(error)};
}

void emit_nbp_rate_missing(core_events::EventSink& sink, const db::models::Invoice& invoice,
                           const std::optional<std::string>& nbp_error) {
    // No error text means there is nothing to report, so callers can pass the result of every
    // creation without checking it first.
    if (!nbp_error) return;
    auto payload = nbp_rate_missing_payload(invoice, *nbp_error);
    sink.emit(core_events::CoreEvent::InvoiceNbpRateMissing,
              core_events::payload_to_event_value(payload, [](const auto& p) { return to_value(p); }));
}

} // namespace app_lib::commands::invoices
