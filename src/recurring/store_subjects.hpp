// The additional parties a template carries (`template_additional_subjects`),
// read for the template's own record and for the rules of new parties; the
// rows are written by the additional-parties rules of the invoice side through
// the statements here.
#pragma once

#include <cstdint>
#include <vector>

#include "db/sqlite.hpp"
#include "invoices/additional_subjects.hpp"
#include "util/result.hpp"

namespace app_lib::recurring {

inline constexpr invoices::additional_subjects::AdditionalSubjectTable template_subjects{
    "INSERT INTO template_additional_subjects (template_id",
    "DELETE FROM template_additional_subjects WHERE template_id = ?",
    "SELECT name, country_code FROM template_additional_subjects WHERE template_id = ?",
};

// The template's parties, in their order.
Result<std::vector<invoices::additional_subjects::TemplateAdditionalSubject>>
load_template_additional_subjects(db::Connection& connection, std::int64_t template_id);
// The stored country codes of the template's parties.
Result<invoices::additional_subjects::Podmiot3CountryMap> template_podmiot3_countries(db::Connection& connection,
                                                                                      std::int64_t template_id);

} // namespace app_lib::recurring
