// The stored templates as the creation of an invoice asks for its source.
#pragma once

#include <cstdint>
#include <utility>

#include "db/connection_pool.hpp"
#include "invoices/create.hpp"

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

} // namespace app_lib::recurring
