// Deleting an invoice (or pro-forma) that never went to KSeF or that KSeF
// rejected: the row with the child rows the schema cascades to, then its
// attachment files, then the pro-forma it realised goes back to pending.
//
// The DELETE repeats the status that was checked, so an invoice finalised
// or sent in between is not deleted; one being sent is refused by that cause. Up to the DELETE a failure changes
// nothing; after it nothing fails the deletion (file and pro-forma problems
// are only logged).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "db/connection_pool.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view update_log_target = "app_lib::commands::invoices::update";

inline constexpr const char* not_deletable_text = "Można usunąć tylko faktury w statusie szkic, zewnętrzna lub "
                                                  "odrzucone. Faktury do wysłania należy najpierw cofnąć do szkicu.";
inline constexpr const char* invoice_missing_text = "Faktura nie istnieje lub nie należy do aktywnej firmy";

using AttachmentsDirFn = std::function<Result<std::filesystem::path>(const db::Pool&)>;

// Deletes the invoice; the caller announces it.
Result<void> delete_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                                 const AttachmentsDirFn& attachments_folder);

void revert_proforma_to_pending(const db::Pool& pool, std::int64_t company_id, std::int64_t proforma_id,
                                std::int64_t invoice_id);

} // namespace app_lib::invoices
