#include "recurring/source_templates.hpp"

#include "recurring/store.hpp"
#include "recurring/store_subjects.hpp"

namespace app_lib::recurring {

Result<bool> StoredTemplates::in_use(std::int64_t company_id, std::int64_t template_id) const {
    auto connection = TRY(pool_->acquire());
    return template_in_use(*connection, template_id, company_id);
}

Result<invoices::additional_subjects::Podmiot3CountryMap>
StoredTemplates::podmiot3_countries(std::int64_t template_id) const {
    auto connection = TRY(pool_->acquire());
    return template_podmiot3_countries(*connection, template_id);
}

} // namespace app_lib::recurring
