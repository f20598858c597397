// The stored templates as the creation of an invoice asks for its source,
// and the invoice a template makes.
#pragma once

#include <cstdint>
#include <utility>

#include "db/connection_pool.hpp"
#include "db/models/invoice_payload.hpp"
#include "invoices/create.hpp"
#include "recurring/store.hpp"
#include "util/time.hpp"

namespace app_lib::recurring {

class StoredTemplates final : public invoices::SourceTemplates {
  public:
    explicit StoredTemplates(db::Pool pool) : pool_(std::move(pool)) {}
    Result<bool> in_use(std::int64_t company_id, std::int64_t template_id) const override;
    Result<invoices::additional_subjects::Podmiot3CountryMap>
    podmiot3_countries(std::int64_t template_id) const override;

  private:
    db::Pool pool_;
};

// The invoice a template makes, issued on `issue_date`: everything the
// template stores (type, buyer, currency, payment with its description and
// term, the paid state, the tax flags, margin procedure, place of issue,
// notes, the lines with all their fields, the bank accounts with their
// descriptions and the further parties), named as made from the template.
// A term that would leave the calendar gives no due date (logged).
db::models::CreateInvoicePayload invoice_payload_from_template(const InvoiceTemplate& stored, util::Date issue_date);

} // namespace app_lib::recurring
