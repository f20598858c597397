// The FA(3) document of an invoice about to go to KSeF, built once and kept
// in `xml_content`, and the issuing company's data it needs. Each failure is
// one Polish text with a kind that callers treat differently: a defect of the
// invoice, a defect of the company's data, or a database failure.
//
// Invariants: nothing is written before the document is built and passes the
// official schema; then only `xml_content` and `updated_at`. Nothing here
// talks to KSeF.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core_events/payloads.hpp"
#include "db/connection_pool.hpp"
#include "db/models/company_config.hpp"
#include "db/models/invoice_details.hpp"

namespace app_lib::ksef {

inline constexpr std::string_view send_preflight_log_target = "app_lib::ksef::send_preflight";

// Which side is at fault decides what becomes of a queued document; the
// error is the failure itself: kind Invalid for a defect of the invoice or the
// company, the cause's kind for a failure of the database.
struct PreflightError {
    enum class Kind { InvoiceData, CompanyData, Database };
    Kind kind = Kind::Database;
    Error error;
};

template <class T> using PreflightResult = std::expected<T, PreflightError>;

PreflightResult<db::models::CompanyConfig> load_company_config_for_send(const db::Pool& pool, std::int64_t company_id);

// Loads the invoice with everything the FA(3) writer needs, builds the
// document, stores it and returns it.
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t invoice_id);

// What the check of a queued invoice decided.
struct QueuedReady {};
// It had left `ready_to_send` since the pass listed it (before or instead of its return to draft).
struct QueuedLeftQueue {
    std::string text;
};
struct QueuedBlockedByCompany {
    std::string text;
};
struct QueuedFailed {
    std::string text;
};
using QueuedDocumentOutcome =
    std::variant<QueuedReady, core_events::ReturnedToDraft, QueuedLeftQueue, QueuedBlockedByCompany, QueuedFailed>;

// "Dokument {} (id={}) opuścił kolejkę przed wysyłką".
std::string left_queue_text(std::string_view invoice_number, std::int64_t invoice_id);

// Checks a `ready_to_send` invoice once more before the queue sends it and
// builds its document when none is stored. One no longer queued has left the
// queue, and nothing is done for it. A defect of the invoice sends it back to
// draft with the reason as its send error; a defect of the company's data or
// a database failure leaves it queued.
QueuedDocumentOutcome preflight_queued_document(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);

} // namespace app_lib::ksef
