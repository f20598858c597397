/*
 * Clears the method in one update; a second run finds nothing left to change.
 */
#include "recurring/store_repairs.hpp"

namespace app_lib::recurring {

Result<std::int64_t> clear_undescribed_other_payment(db::Connection& connection) {
    // The explicit NULL test matters: in SQL, NULL NOT IN a non-empty list is not true, so
    // schedules without an account would be skipped.
    return connection.execute(
        "UPDATE recurring_invoices SET payment_method = NULL WHERE payment_method = 'other' AND "
        "(payment_description IS NULL OR trim(payment_description) = '') AND (bank_account_id IS NULL "
        "OR bank_account_id NOT IN ( SELECT id FROM bank_accounts WHERE kind = 'other' AND company_id "
        "= recurring_invoices.company_id))");
}

} // namespace app_lib::recurring
