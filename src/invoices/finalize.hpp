// Finalising a draft (draft -> ready_to_send, which claims its number) and
// returning it to draft (ready_to_send -> draft), and the check that an
// issued correction names the invoice it corrects.
//
// Each transition is one UPDATE guarded by the expected old status, so a
// status moved meanwhile by another actor leaves the invoice untouched and
// the caller gets the race text. Finalising runs its checks, the transition,
// the storing of the invoice's FA(3) document (the one its OFFLINE code
// hashes and its send sends) and the number claim in one BEGIN IMMEDIATE
// transaction, so two drafts with the same number cannot both pass the clash
// check, and no ready invoice is left without its document. The event
// "invoice:status-changed" goes out after the database work, never failing
// the command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core_events/core_events.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr const char* status_changed_meanwhile_text =
    "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie";
inline constexpr const char* invoice_not_found_text = "Faktura nie istnieje lub nie należy do aktywnej firmy";

// The invoice's number while it stands in `sending`; none otherwise.
Result<std::optional<std::string>> number_while_being_sent(db::Connection& connection, std::int64_t invoice_id,
                                                           std::int64_t company_id);
// A document a send has taken (`sending`) is KSeF's until KSeF's word on it
// comes back: returning it to draft, editing or deleting it is refused by
// that cause, never answered as done. The refusal passes when the company's
// document is not being sent; the caller asks on the connection that acts,
// where its own statement refused the status it found.
// The refusal's text, naming the process that sends it when it is known.
std::string being_sent_text(std::string_view invoice_number, std::optional<std::string_view> sender = std::nullopt);
Result<void> refuse_while_being_sent(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id);

// Passed (none), refused (the refusal text), or failed (the error).
Result<std::optional<std::string>> count_correction_links(db::Connection& connection, std::int64_t invoice_id,
                                                          const std::string& invoice_number, db::InvoiceType type,
                                                          db::Direction direction);

// A foreign-currency invoice states its exchange rate in its FA(3) document
// (KursUmowny, which its PLN amounts are read by); without one it goes
// neither to the send queue nor to KSeF. The refusal (kind Invalid, field
// "exchange_rate") names the missing rate and how to get it; none for PLN or
// a stated rate. One rule for finalising, creating into the queue and sending.
inline constexpr const char* missing_rate_field = "exchange_rate";
std::optional<Error> missing_rate_refusal(std::string_view currency_code, std::optional<double> exchange_rate);

// The pro-forma guard shared with the KSeF paths: a pro-forma never goes to KSeF.
// An invoice that is not the company's passes (the caller looked it up).
Result<void> refuse_proforma(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id);

// How many offline certificates of the company are in force (ksef/store_offline.hpp
// counts them); finalising needs one.
using OfflineCertificateCount = std::function<Result<std::int64_t>(db::Connection&, std::int64_t company_id)>;
Result<void> finalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                   const OfflineCertificateCount& offline_certificates);
Result<void> unfinalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);

// {"invoice_id", "old_status", "new_status", "ksef_number", "ksef_reference_number", "ksef_send_error"}
nlohmann::json status_changed_payload(std::int64_t invoice_id, db::KsefStatus old_status, db::KsefStatus new_status);
void emit_status_changed(core_events::EventSink* sink, std::int64_t invoice_id, db::KsefStatus old_status,
                         db::KsefStatus new_status);

} // namespace app_lib::invoices
