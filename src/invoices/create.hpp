// Creating an invoice: the one pass from a `CreateInvoicePayload` to a stored
// document, and the entry that checks the document it was derived from.
//
// The pass validates everything before it writes, proposes a number without
// claiming it (finalising claims), and writes the row with all its child rows
// in one BEGIN IMMEDIATE transaction that also reads the document back; a
// failure leaves nothing behind. For a foreign currency the NBP rate of the
// issue date is stored after the commit, best effort: its failure is reported
// as `nbp_error` and never undoes the document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/connection_pool.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "invoices/additional_subjects.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "invoices/save_support.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

// What creation learns of the invoice or template a document was derived from.
struct SourceDocumentInfo {
    std::optional<std::string> contractor_country_code;
    additional_subjects::Podmiot3CountryMap podmiot3_countries;
};
// The templates a new invoice may be derived from, as their owner reads them.
class SourceTemplates {
  public:
    virtual ~SourceTemplates() = default;
    // Whether the template is one of the company's templates in use.
    virtual Result<bool> in_use(std::int64_t company_id, std::int64_t template_id) const = 0;
    // The stored country codes of the template's further parties.
    virtual Result<additional_subjects::Podmiot3CountryMap> podmiot3_countries(std::int64_t template_id) const = 0;
};
// The copy path's source: the contractor country code of the copied invoice.
struct BareCountryCode {
    std::optional<std::string> code;
};
using CreateSource = std::variant<std::monostate, BareCountryCode, const SourceDocumentInfo*>;

struct CreatedInvoice {
    db::models::InvoiceWithDetails invoice;
    std::optional<Error> nbp_error;
    // One entry per line of the document, in line order: for a line priced
    // from its gross unit price whose gross differs by 0.005 or more from
    // that price times the quantity, the gross the line came to.
    std::vector<std::optional<double>> line_snaps;
};

// The status a new issued document leaves the create transaction in. Ready to
// send also claims its number in that transaction (source label "recurring").
enum class InitialStatus { Draft, ReadyToSend };

struct PreparedInvoice;

// A creation split around a write transaction that the caller owns, so that
// the caller's own writes (a conversion's links) commit or roll back together
// with the document.
class InvoiceCreation {
  public:
    // What needs no write lock: defaults, every check of the payload, the
    // deduction lines of a settlement invoice, and the rate of a foreign
    // currency, fetched before any lock is taken.
    static Result<InvoiceCreation> prepare(db::models::CreateInvoicePayload payload, const CreateSource& source,
                                           const db::Pool& pool, ExchangeRateSource& rates, std::int64_t company_id,
                                           InitialStatus status = InitialStatus::Draft);
    // On the connection that holds the caller's BEGIN IMMEDIATE: the
    // duplicate check, the number, the buyer and every row, read back. Never
    // commits; a failure leaves the rollback to the caller. Call it once.
    Result<db::models::InvoiceWithDetails> write(db::Connection& connection);
    // After the caller's commit: the NBP rate of the issue date of a foreign
    // currency document, best effort.
    CreatedInvoice finish(db::models::InvoiceWithDetails stored, const db::Pool& pool, ExchangeRateSource& rates) const;

    InvoiceCreation(InvoiceCreation&&) noexcept;
    ~InvoiceCreation();

  private:
    friend Result<CreatedInvoice> create_imported_invoice(db::models::CreateInvoicePayload, SourceFigures,
                                                          const db::Pool&, ExchangeRateSource&, std::int64_t);
    explicit InvoiceCreation(std::unique_ptr<PreparedInvoice> prepared);
    std::unique_ptr<PreparedInvoice> p_;
};

// Runs `work` on a pooled connection inside BEGIN IMMEDIATE and commits when
// it succeeds; a failure rolls everything back. The contexts prefix a failed
// begin and a failed commit.
Result<db::models::InvoiceWithDetails>
in_write_transaction(const db::Pool& pool, std::string_view begin_context, std::string_view commit_context,
                     const std::function<Result<db::models::InvoiceWithDetails>(db::Connection&)>& work);

Result<CreatedInvoice> create_invoice_core(db::models::CreateInvoicePayload payload, const CreateSource& source,
                                           const db::Pool& pool, ExchangeRateSource& rates, std::int64_t company_id,
                                           InitialStatus status = InitialStatus::Draft);

// An FA(3) document imported from a file, stored with the figures it states
// (`source`, as the import checked them against the document's own lines)
// in place of the computed ones while the payload's lines are the
// document's; the one path by which amounts that the program did not
// compute reach the store. No payload reader makes them.
Result<CreatedInvoice> create_imported_invoice(db::models::CreateInvoicePayload payload, SourceFigures source,
                                               const db::Pool& pool, ExchangeRateSource& rates,
                                               std::int64_t company_id);

Result<SourceDocumentInfo> check_source_document(const db::Pool& pool, std::int64_t company_id,
                                                 std::int64_t source_invoice_id);

Result<CreatedInvoice> create_invoice_entry(db::models::CreateInvoicePayload payload, const db::Pool& pool,
                                            ExchangeRateSource& rates, const SourceTemplates& templates,
                                            std::int64_t company_id, InitialStatus status = InitialStatus::Draft);

} // namespace app_lib::invoices
