// The additional parties a template carries (`template_additional_subjects`),
// read for the template's own record; the rows are written by the
// additional-parties rules of the invoice side.
#pragma once

#include <cstdint>
#include <vector>

#include "db/sqlite.hpp"
#include "invoices/additional_subjects.hpp"
#include "util/result.hpp"

namespace app_lib::recurring {

// The template's parties, in their order.
Result<std::vector<invoices::additional_subjects::TemplateAdditionalSubject>>
load_template_additional_subjects(db::Connection& connection, std::int64_t template_id);

} // namespace app_lib::recurring
