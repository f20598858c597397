#include "ksef/upo_lookup.hpp"

#include "util/log.hpp"

namespace app_lib::ksef {

void remember_invoice_session(const db::Pool& pool, std::int64_t company_id, std::string_view ksef_number,
                              std::string_view session_reference_number) {
    auto connection = pool->acquire();
    Result<std::int64_t> written = connection
                                       ? (*connection)
                                             ->execute("INSERT OR REPLACE INTO ksef_session_invoices (company_id, "
                                                       "ksef_number, session_reference_number) VALUES (?, ?, ?)",
                                                       company_id, ksef_number, session_reference_number)
                                       : Result<std::int64_t>(fail(connection.error()));
    if (!written)
        log::warn(upo_lookup_log_target, "Nie udało się zapamiętać sesji {} faktury {}: {}", session_reference_number,
                  ksef_number, written.error().message);
}

} // namespace app_lib::ksef
