// Pro-formas: invoice-like documents outside KSeF, rows of `invoices` with
// `document_kind` 'proforma', numbered "PF/n/year" per company and calendar
// year, living in `proforma_status` (pending, realized, cancelled).
//
// The series keeps no counter: the next number is the largest stored one of
// the year plus one, computed inside the write transaction that stores the
// new pro-forma, so two creations never get one number. Only a pending
// pro-forma may be edited, cancelled or converted; the writes that change the
// state repeat "proforma_status = 'pending'" in their WHERE clause, so of two
// operations racing on one pro-forma exactly one changes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/templates.hpp"
#include "db/sqlite.hpp"
#include "invoice_rules/number_patterns.hpp"
#include "invoices/create.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::recurring::proformas {

inline constexpr std::string_view proformas_log_target = "app_lib::commands::proformas";

// The running number of a stored "PF/n/year" of `year`, read as every
// numbering reads its running part; none for any other text.
std::optional<invoices::RunningNumber> proforma_sequence(std::string_view number, int year);

// The next number of the company's series for today's local year. Reads only;
// it reserves nothing unless the connection holds the storing transaction.
Result<std::string> allocate_proforma_number(db::Connection& connection, std::int64_t company_id);
Result<std::string> allocate_proforma_number(const db::Pool& pool, std::int64_t company_id);

// The stored state of a pro-forma of the company, or the refusal text.
Result<db::ProformaStatus> load_proforma_state(const db::Pool& pool, std::int64_t company_id, std::int64_t document_id);

// Passes for a pending pro-forma; else the state check's text or the refusal naming `verb`.
Result<void> require_pending(const db::Pool& pool, std::int64_t company_id, std::int64_t document_id,
                             std::string_view verb);

// A pending pro-forma of the company from an invoice payload: issued, VAT,
// numbered from the series (whatever number, direction or type the payload
// carries), checked and stored like an invoice.
Result<invoices::CreatedInvoice> create_proforma_core(const db::Pool& pool, invoices::ExchangeRateSource& rates,
                                                      const invoices::SourceTemplates& templates,
                                                      std::int64_t company_id,
                                                      db::models::CreateInvoicePayload payload);

// A pending pro-forma turned into an invoice dated today, with a number of
// its own: the copy, the optional advance type and payment, the link to the
// pro-forma and its "realized" mark commit in one transaction.
Result<invoices::CreatedInvoice> convert_proforma(const db::Pool& pool, invoices::ExchangeRateSource& rates,
                                                  std::int64_t company_id, std::int64_t proforma_id,
                                                  const db::models::ConvertProformaRequest& request);

Result<void> cancel_proforma_core(const db::Pool& pool, std::int64_t company_id, std::int64_t document_id);

} // namespace app_lib::recurring::proformas
