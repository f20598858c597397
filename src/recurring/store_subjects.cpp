/*
 * Reads a template's additional parties on the caller's connection, either as full records or as
 * country codes only, leaving row decoding and the country query to the invoice side's
 * additional-subjects code.
 */
#include "recurring/store_subjects.hpp"

namespace app_lib::recurring {

Result<std::vector<invoices::additional_subjects::TemplateAdditionalSubject>>
load_template_additional_subjects(db::Connection& connection, std::int64_t template_id) {
    return connection.query_all("SELECT * FROM template_additional_subjects WHERE template_id = ? ORDER BY sort_order",
                                invoices::additional_subjects::read_template_subject_row, template_id);
}

Result<invoices::additional_subjects::Podmiot3CountryMap> template_podmiot3_countries(db::Connection& connection,
                                                                                      std::int64_t template_id) {
    // template_subjects supplies the SELECT, whose single parameter is the template id.
    return invoices::additional_subjects::podmiot3_countries(connection, template_subjects, template_id,
                                                             "Nie udało się odczytać kodów krajów Podmiot3 szablonu");
}

} // namespace app_lib::recurring
