/*
 * Lifts the block on a company's credentials by deleting its row, and tells the caller whether a
 * row was there.
 */
#include "ksef/credential_error.hpp"

#include "util/log.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view credential_error_target = "app_lib::ksef::credential_error";

} // namespace

Result<bool> clear_credential_error(const db::Pool& pool, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    const auto removed =
        TRY(connection->execute("DELETE FROM ksef_credential_errors WHERE company_id = ?", company_id));
    // Zero removed rows is the ordinary case, so it stays silent.
    if (removed > 0) log::info(credential_error_target, "KSeF: blokada danych logowania firmy {} zdjęta", company_id);
    return removed > 0;
}

} // namespace app_lib::ksef
