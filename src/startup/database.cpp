/*
 * Supplies the ordered list of one-off data steps and passes it, with the directory and the
 * environment, to the opener that runs them. The steps share one signature, so the lambdas drop
 * the environment where a repair has no use for it and hand APP_VERSION_CODE to the XML
 * back-fills.
 */
#include "startup/database.hpp"

#include "startup/repairs.hpp"
#include "startup/xml_backfill.hpp"

namespace app_lib::startup {

using db::KsefEnvironment;
using db::Pool;

const std::vector<OneOffStep>& one_off_steps() {
    // Built on the first call and then kept, so the returned reference stays valid between calls.
    static const std::vector<OneOffStep> steps{
        {"init_sequence_periods", [](const Pool& pool, KsefEnvironment) { init_sequence_periods(pool); }},
        {"026_backfill_xml_fields",
         [](const Pool& pool, KsefEnvironment) { backfill_xml_fields(pool, APP_VERSION_CODE); }},
        {"backfill_gross_line_items",
         [](const Pool& pool, KsefEnvironment) { backfill_gross_line_items(pool, APP_VERSION_CODE); }},
        {"064_backfill_payment_method",
         [](const Pool& pool, KsefEnvironment) { backfill_payment_method_from_xml(pool, APP_VERSION_CODE); }},
        {"082_backfill_payment_adjustments",
         [](const Pool& pool, KsefEnvironment) { backfill_payment_adjustments(pool, APP_VERSION_CODE); }},
        {"normalize_recurring_other", [](const Pool& pool, KsefEnvironment) { normalize_recurring_other(pool); }},
        {"backfill_verification_codes", &backfill_verification_codes},
        {"list_indexes", [](const Pool& pool, KsefEnvironment) { create_list_indexes(pool); }},
    };
    return steps;
}

Result<Pool> open_database_pool(const std::filesystem::path& data_dir, KsefEnvironment environment) {
    // The third argument selects another overload, so this does not call itself.
    return open_database_pool(data_dir, environment, one_off_steps());
}

} // namespace app_lib::startup
