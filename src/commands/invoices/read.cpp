/*
 * Runs the commands that open an invoice, set its read and paid marks, and count the unread ones.
 * The store functions do the writing and return how many rows changed; that count decides whether
 * a read or bulk change is announced, and a single paid change sends no event here. Errors from
 * the database are logged and returned with a Polish context, while a failed event only leaves a
 * warning. The store calls for one invoice take the invoice id before the company id, and the bulk
 * ones take the company first.
 */
#include "commands/invoices/read.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/frontend_emitter.hpp"
#include "invoices/list.hpp"
#include "invoices/load.hpp"
#include "invoices/store.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::commands::invoice_commands {

namespace {

constexpr std::string_view flags = flags_log_target;

// Gives the read event the same two keys whether it comes from opening an invoice or from the
// explicit mark; the bulk path builds its own payload with the same key names.
nlohmann::json read_payload(std::int64_t id, bool value) {
    return nlohmann::json{{"invoice_id", id}, {"new_is_read", value}};
}

// The user's mark cannot unpay what the invoice's own document says was paid.
Error paid_by_document_refusal(const std::vector<std::string>& numbers) {
    // Polish needs different wording for one invoice and for several. With two numbers A and B the
    // text starts "Faktury A, B są zapłacone". The single form takes front(), so callers pass a
    // list that is not empty.
    if (numbers.size() == 1)
        return Error(ErrorKind::Invalid, fmt::format("Faktura {} jest zapłacona według jej dokumentu — nie można "
                                                     "oznaczyć jej jako niezapłaconej.",
                                                     numbers.front()));
    return Error(ErrorKind::Invalid, fmt::format("Faktury {} są zapłacone według ich dokumentów — nie można oznaczyć "
                                                 "ich jako niezapłaconych.",
                                                 fmt::join(numbers, ", ")));
}

} // namespace

Result<void> emit_to_front_end(startup::FrontendEmitter* frontend, std::string_view event,
                               const nlohmann::json& payload) {
    // A null front-end counts as success, so callers need no check of their own and log no warning
    // for it.
    if (!frontend) return {};
    return frontend->emit(event, payload);
}

Result<db::models::InvoiceWithDetails> open_invoice(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                                                    startup::FrontendEmitter* frontend) {
    auto details = TRY(invoices::load_invoice_by_id(pool, company_id, id));
    // An invoice that is already read is returned at once, with no write and no event, so opening
    // it again costs only the load.
    if (details.invoice.is_read) return details;
    auto changed = invoices::store::mark_read(pool, id, details.invoice.company_id);
    if (!changed) {
        // The flag stays unread in the database, so the reply and the front-end are not told otherwise.
        log::error(invoices::read_log_target, "Failed to auto-mark invoice {} as read: {}", id, changed.error().text());
        return details;
    }
    // The loaded copy still holds the old value and is brought in line by hand. This also covers
    // the case of 0 changed rows, where another call is taken to have stored the mark between the
    // load and the update.
    details.invoice.is_read = true;
    if (*changed == 0) {
        log::debug(invoices::read_log_target,
                   "get_invoice: auto-mark-as-read UPDATE for invoice {} matched 0 rows (likely already marked by a "
                   "concurrent call)",
                   id);
        return details;
    }
    if (auto emitted = emit_to_front_end(frontend, "invoice:read-status-changed", read_payload(id, true)); !emitted)
        log::warn(invoices::read_log_target, "Failed to emit invoice:read-status-changed for invoice {}: {}", id,
                  emitted.error().text());
    return details;
}

Result<void> set_invoice_paid(const db::Pool& pool, std::int64_t company_id, std::int64_t id, bool is_paid) {
    auto marked = invoices::store::set_internal_paid(pool, id, company_id, is_paid);
    if (!marked)
        return fail(util::logged_error(marked.error().context("Nie udało się zmienić statusu płatności faktury")));
    // The refusal is tested before the row count, so the user is told which document blocks the
    // change instead of that the invoice does not exist.
    if (!marked->paid_by_document.empty()) return fail(paid_by_document_refusal(marked->paid_by_document));
    if (marked->changed == 0) return fail(ErrorKind::NotFound, "Faktura nie istnieje lub nie należy do aktywnej firmy");
    return {};
}

Result<std::uint64_t> mark_invoices(const db::Pool& pool, std::int64_t company_id, const std::vector<std::int64_t>& ids,
                                    BulkFlag flag, bool value, startup::FrontendEmitter* frontend) {
    const bool paid = flag == BulkFlag::Paid;
    std::vector<std::string> paid_by_document;
    // Both store calls are reduced to one changed-row count, so the error handling below is
    // shared. The paid branch also hands the blocking invoice numbers out through the captured
    // vector; if that store call fails, the vector stays empty and the error is reported further
    // down.
    auto changed = [&]() -> Result<std::int64_t> {
        if (!paid) return invoices::store::set_read_on_many(pool, company_id, ids, value);
        auto marked = TRY(invoices::store::set_internal_paid_on_many(pool, company_id, ids, value));
        paid_by_document = std::move(marked.paid_by_document);
        return marked.changed;
    }();
    if (!paid_by_document.empty()) return fail(paid_by_document_refusal(paid_by_document));
    if (!changed) {
        const char* context = paid ? (value ? "Nie udało się oznaczyć faktur jako zapłaconych"
                                            : "Nie udało się oznaczyć faktur jako niezapłaconych")
                                   : (value ? "Nie udało się oznaczyć faktur jako przeczytanych"
                                            : "Nie udało się oznaczyć faktur jako nieprzeczytanych");
        return fail(util::logged_error(changed.error().context(context)));
    }
    const auto count = static_cast<std::uint64_t>(*changed);
    const std::string_view event = paid ? "invoice:paid-status-changed" : "invoice:read-status-changed";
    // The whole batch gets one event, which carries just the first id: for ids 7, 8 and 9 it says
    // invoice_id 7. The count test comes first, so front() is not reached when nothing changed, as
    // with an empty list.
    if (count > 0) {
        nlohmann::json payload{{"invoice_id", ids.front()}, {paid ? "new_is_paid" : "new_is_read", value}};
        if (auto emitted = emit_to_front_end(frontend, event, payload); !emitted)
            log::warn(flags, "Failed to emit {} after bulk {}: {}", event, paid ? "mark-paid" : "mark-read",
                      emitted.error().text());
    } else if (paid) {
        // Zero changed rows is still a successful call that returns 0. It is logged as a warning
        // for the paid mark and only as debug for the read mark.
        log::warn(flags,
                  "mark_invoices_paid: none of {} IDs updated — all already in target state (is_paid={}) or company "
                  "mismatch",
                  ids.size(), value);
    } else {
        log::debug(flags,
                   "mark_invoices_read: none of {} IDs updated — all already in target state (is_read={}) or company "
                   "mismatch",
                   ids.size(), value);
    }
    return count;
}

Result<void> mark_invoice_read(const db::Pool& pool, std::int64_t company_id, std::int64_t id,
                               startup::FrontendEmitter* frontend) {
    auto changed = invoices::store::mark_read(pool, id, company_id);
    if (!changed)
        return fail(util::logged_error(changed.error().context("Nie udało się oznaczyć faktury jako przeczytanej")));
    // Marking twice is harmless: no changed row gives success without an event. An unknown invoice
    // ends the same way, unlike in set_invoice_paid, where it is a NotFound error.
    if (*changed == 0) {
        log::debug(flags, "mark_invoice_read: invoice {} was already read or not found (company_id={})", id,
                   company_id);
        return {};
    }
    if (auto emitted = emit_to_front_end(frontend, "invoice:read-status-changed", read_payload(id, true)); !emitted)
        log::warn(flags, "Failed to emit invoice:read-status-changed for invoice {}: {}", id, emitted.error().text());
    return {};
}

Result<std::uint32_t> get_unread_count(const db::Pool& pool, std::int64_t company_id) {
    const auto filter = invoices::read_podmiot3_filter(pool, company_id);
    auto count = invoices::store::count_unread(pool, company_id, filter);
    if (!count)
        return fail(util::logged_error(count.error().context("Nie udało się pobrać liczby nieprzeczytanych faktur")));
    // The range is tested before the cast, because a cast to 32 bits would wrap silently:
    // 4294967295 is still returned, while 4294967296 would turn into 0 and is reported as an error
    // instead.
    if (*count < 0 || *count > static_cast<std::int64_t>(UINT32_MAX)) {
        log::error(flags, "Liczba nieprzeczytanych faktur wykroczyła poza zakres u32: {}", *count);
        return fail("Liczba nieprzeczytanych faktur wykroczyła poza zakres u32");
    }
    return static_cast<std::uint32_t>(*count);
}

} // namespace app_lib::commands::invoice_commands
