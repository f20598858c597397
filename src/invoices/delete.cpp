/*
 * Deletes one invoice of a company in separate steps, each on its own pooled connection with no
 * transaction around them all. The status and the pro-forma link are read first, then the
 * attachment names and their folder, and only then is the row deleted. The status from the first
 * read goes into the DELETE as its guard, which is what ties the steps together. File removal and
 * the reopening of the pro-forma come last and use what was gathered before the row went.
 */
#include "invoices/delete.hpp"

#include <system_error>

#include <fmt/format.h>

#include "db/enum_columns.hpp"
#include "invoices/files.hpp"
#include "invoices/finalize.hpp"
#include "invoices/store.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {
// Log target of the pro-forma step only; the other messages here go under `update_log_target`.
constexpr std::string_view delete_proformas_target = "app_lib::commands::proformas";

// ReadyToSend gives false here: such an invoice has to go back to draft first, as the refusal text
// tells the user.
bool is_deletable(db::KsefStatus status) {
    return status == db::KsefStatus::Draft || status == db::KsefStatus::Local || status == db::KsefStatus::Rejected;
}

// What has to be known before the row goes: the status guards the DELETE, and the link cannot be
// read from a deleted row.
struct Checked {
    db::KsefStatus status;
    std::optional<std::int64_t> parent_proforma_id;
};

// None when the invoice is not the company's.
Result<std::optional<Checked>> check_status(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    auto statement = TRY(store::open_deletion_check(*connection, id, company_id));
    if (!TRY(statement.step())) return std::nullopt;
    const auto row = statement.row();
    Checked checked{TRY(db::get_enum_column<db::KsefStatus>(row, "ksef_status")), std::nullopt};
    // An unreadable link does not stop the deletion, unlike an unreadable status. It is logged,
    // the id stays empty, and the pro-forma step is later skipped.
    auto parent = row.get<std::optional<std::int64_t>>("parent_proforma_id");
    if (parent)
        checked.parent_proforma_id = *parent;
    else
        log::error(update_log_target, "Failed to read parent_proforma_id for invoice id={}: {}", id,
                   parent.error().text());
    return checked;
}

// A document that may not be deleted is refused by its cause: one being
// sent waits for KSeF's word, any other is not deletable in its status.
Result<void> refuse_by_status(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    // Leaves with its own error when the invoice is being sent. Past this line the status itself
    // is the cause, so the function ends in a failure either way.
    TRY(refuse_while_being_sent(*connection, id, company_id));
    return fail(not_deletable_text);
}

// Handles each name by itself, so one bad path or locked file does not keep the rest from being
// removed. It returns nothing because the row is already deleted and the caller has no failure
// left to report.
void remove_attachment_files(const std::filesystem::path& dir, const std::vector<std::string>& names, std::int64_t id) {
    for (const auto& name : names) {
        auto path = files::resolve_attachment_path(dir, name);
        if (!path) {
            log::warn(update_log_target, "Skipping attachment with invalid path '{}' for invoice {}: {}", name, id,
                      path.error().text());
            continue;
        }
        std::error_code ec;
        // The `error_code` overload does not throw on a file system error. A file that is already
        // gone is passed over without a log line.
        if (!std::filesystem::exists(*path, ec)) continue;
        // `remove` also returns false, with `ec` clear, when the file vanished after the check
        // above; only a real error is logged.
        if (!std::filesystem::remove(*path, ec) && ec)
            log::warn(update_log_target, "Failed to delete attachment file {} for invoice {}: {}", path->string(), id,
                      util::os_error_text(ec.value()));
    }
}

} // namespace

Result<void> delete_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                                 const AttachmentsDirFn& attachments_folder) {
    auto checked = TRY(check_status(pool, company_id, id));
    if (!checked) return fail(ErrorKind::NotFound, invoice_missing_text);
    if (!is_deletable(checked->status)) return refuse_by_status(pool, company_id, id);

    // Read now because the names go with the invoice's row. The lambda ends the use of this
    // connection before `attachments_folder` runs, which is given the same pool.
    auto names = [&]() -> Result<std::vector<std::string>> {
        auto connection = TRY(pool->acquire());
        return store::attachment_filenames(*connection, id, company_id);
    }();
    if (!names) return fail(names.error().context("Nie udało się odczytać załączników przed usunięciem faktury"));
    std::filesystem::path dir;
    // The folder matters only when there are files, so an invoice without attachments can be
    // deleted even where the folder does not resolve. Resolving it before the DELETE keeps the row
    // when that fails.
    if (!names->empty()) {
        auto resolved = attachments_folder(pool);
        if (!resolved)
            return fail(
                resolved.error().context("Nie udało się usunąć faktury: nie można rozwiązać katalogu załączników"));
        dir = std::move(*resolved);
    }

    // Guarded by the status checked above: a finalise or send in between leaves the invoice alone.
    auto deleted = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return store::delete_invoice_in_status(*connection, id, company_id, checked->status);
    }();
    if (!deleted) {
        // Another document still refers to this row; the user is told to delete or edit that one
        // first.
        if (db::is_foreign_key_violation(deleted.error()))
            return fail("Nie można usunąć faktury powiązanej z inną fakturą (rozliczeniową lub korektą). Najpierw usuń "
                        "lub edytuj powiązaną fakturę.");
        return fail(deleted.error());
    }
    // No row matched the id, company and status together, so a second read finds out why. Draft
    // turned ReadyToSend is refused by its status; Draft turned Local is still deletable, so the
    // user is asked to refresh and try again.
    if (*deleted == 0) {
        auto now = TRY(check_status(pool, company_id, id));
        if (!now) return fail(ErrorKind::NotFound, invoice_missing_text);
        if (!is_deletable(now->status)) return refuse_by_status(pool, company_id, id);
        return fail("Status faktury zmienił się w trakcie usuwania. Odśwież widok i spróbuj ponownie.");
    }

    if (!names->empty()) remove_attachment_files(dir, *names, id);
    if (checked->parent_proforma_id) revert_proforma_to_pending(pool, company_id, *checked->parent_proforma_id, id);
    return {};
}

// Tells the outcome from the number of changed rows: 1 is success, anything else is logged as an
// error. `invoice_id` goes into the update so that a pro-forma already pointing at another invoice
// stays as it is.
void revert_proforma_to_pending(const db::Pool& pool, std::int64_t company_id, std::int64_t proforma_id,
                                std::int64_t invoice_id) {
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return store::reopen_realized_proforma(*connection, proforma_id, company_id, invoice_id);
    }();
    if (!changed) {
        log::error(delete_proformas_target, "Błąd cofania pro-formy id={} do 'pending' po usunięciu faktury id={}: {}",
                   proforma_id, invoice_id, changed.error().text());
    } else if (*changed == 1) {
        log::info(delete_proformas_target, "Pro-forma id={} wróciła do statusu 'pending' po usunięciu faktury id={}",
                  proforma_id, invoice_id);
    } else {
        log::error(delete_proformas_target,
                   "Nie udało się cofnąć pro-formy id={} do 'pending' po usunięciu faktury id={} — wiersz nie "
                   "istnieje, nie jest pro-formą, albo wskazuje już na inną fakturę",
                   proforma_id, invoice_id);
    }
}

} // namespace app_lib::invoices
