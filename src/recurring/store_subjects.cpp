#include "recurring/store_subjects.hpp"

namespace app_lib::recurring {

Result<std::vector<invoices::additional_subjects::TemplateAdditionalSubject>>
load_template_additional_subjects(db::Connection& connection, std::int64_t template_id) {
    return connection.query_all("SELECT * FROM template_additional_subjects WHERE template_id = ? ORDER BY sort_order",
                                invoices::additional_subjects::read_template_subject_row, template_id);
}

} // namespace app_lib::recurring
