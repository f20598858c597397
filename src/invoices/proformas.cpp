/*
 * Numbers, creates, cancels and converts pro-formas by steering the ordinary invoice functions.
 * Cancelling and converting first read the state on a connection of their own, which gives a
 * precise refusal, and later rely on the number of rows the state-changing write touched, because
 * the state may change in between. Creation fixes the fields that make a payload a pro-forma and
 * hands it to the common invoice entry. Conversion copies the pro-forma into a new invoice and
 * links the two inside one write transaction, then reads the result back after the commit.
 */
#include "invoices/proformas.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app_state.hpp"
#include "db/enum_columns.hpp"
#include "db/models/templates.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/number_patterns.hpp"
#include "invoices/copy.hpp"
#include "invoices/create.hpp"
#include "invoices/list.hpp"
#include "invoices/load.hpp"
#include "invoices/store.hpp"
#include "invoices/update.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::recurring::proformas {

namespace {

using db::ProformaStatus;
using db::models::CreateInvoicePayload;
using db::models::InvoiceWithDetails;

// Takes the verb first and the current status second. It is formatted through `fmt::runtime`, so a
// third placeholder would throw at run time instead of failing the build.
constexpr std::string_view refusal_template =
    "Nie można {} pro-formy w statusie '{}' — operacja możliwa tylko dla 'pending'";

// A year: a decimal integer with an optional sign and nothing else.
std::optional<std::int32_t> signed_year(std::string_view text) {
    // `std::from_chars` accepts a leading minus but no plus, so the sign is cut off here and just
    // the minus is put back before parsing: "+2025" is read as 2025.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses a second sign. Without this "+-5" would lose its plus and be read as -5.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing must consume the whole text: "2025a" stops at the letter and is refused, as is a
    // value too large for 32 bits.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

Error with_context(std::string_view context, const Error& error) { return util::logged_error(error.context(context)); }

// One write of the conversion on the new invoice: exactly one row, else the context text.
Result<void> write_new_invoice(std::string_view context, std::string_view log_line,
                               const Result<std::int64_t>& changed) {
    if (!changed) return fail(with_context(context, changed.error()));
    // The write has already run, since its result arrives as an argument. A wrong row count brings
    // no error of its own, so the log line carries the invoice id and the caller gets the bare
    // context text.
    if (*changed != 1) {
        log::error(proformas_log_target, "{}", log_line);
        return fail(std::string(context));
    }
    return {};
}

// Steps after the copy: type, payment, link, and last the guarded realisation.
Result<void> link_converted(db::Connection& c, std::int64_t proforma_id, std::int64_t invoice_id,
                            std::int64_t company_id, const db::models::ConvertProformaRequest& request) {
    // Other targets keep the type that the copy was created with.
    if (request.target_type == db::ProformaConvertTarget::Advance)
        TRY(write_new_invoice(
            "Nie udało się ustawić typu faktury na zaliczkową",
            fmt::format("convert_proforma: ustawienie typu ADVANCE nie trafiło w fakturę id={}", invoice_id),
            invoices::store::set_advance_type(c, invoice_id, company_id)));
    if (request.payment_date)
        TRY(write_new_invoice(
            "Nie udało się zapisać daty płatności",
            fmt::format("convert_proforma: zapis daty płatności nie trafił w fakturę id={}", invoice_id),
            invoices::store::set_paid_on(c, invoice_id, company_id, *request.payment_date)));
    TRY(write_new_invoice("Nie udało się powiązać faktury z pro-formą",
                          fmt::format("convert_proforma: powiązanie nie trafiło w fakturę id={}", invoice_id),
                          invoices::store::set_parent_proforma(c, invoice_id, company_id, proforma_id)));
    // Last on purpose of the guard: its row count tells whether this conversion won the pro-forma.
    // Zero rows means the state changed after the check at the start, and the error returned here
    // makes the surrounding transaction drop the writes above.
    auto realized = invoices::store::mark_proforma_realized(c, proforma_id, company_id, invoice_id);
    if (!realized) return fail(with_context("Nie udało się oznaczyć pro-formy jako zrealizowanej", realized.error()));
    if (*realized == 0) return fail("Pro-forma została już przekształcona przez inną operację");
    return {};
}

} // namespace

// Splits on every slash and keeps empty pieces, so "PF/12/2025" gives three parts, while
// "PF/A/12/2025" gives four and is no number of the series. The year is compared as a number and
// the middle part is left to the common reader.
std::optional<invoices::RunningNumber> proforma_sequence(std::string_view number, int year) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = number.find('/', start);
        parts.push_back(number.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 3 || parts[0] != "PF") return std::nullopt;
    const auto stored_year = signed_year(parts[2]);
    if (!stored_year || *stored_year != year) return std::nullopt;
    return invoices::read_running_number(parts[1]);
}

Result<std::string> allocate_proforma_number(db::Connection& connection, std::int64_t company_id) {
    // Read once and used for the search, the parsing and the result, so a call running over New
    // Year cannot mix two years.
    const int year = static_cast<int>(util::today_local().year());
    // The % of a LIKE pattern also spans slashes, so texts such as "PF/A/3/2025" can match;
    // `proforma_sequence` sorts them out below.
    auto numbers = invoices::store::proforma_numbers_like(connection, company_id, fmt::format("PF/%/{}", year));
    if (!numbers) return fail(with_context("Nie udało się pobrać numerów pro-form", numbers.error()));
    std::int64_t largest = 0;
    // Tells an empty series from one whose largest number is 0. It also lets the first usable
    // number in without comparing it with the initial 0.
    bool any = false;
    for (const auto& number : *numbers) {
        if (!number) continue;
        // A running number typed past the bound is not followed, as in an invoice pool.
        if (const auto sequence = proforma_sequence(*number, year);
            sequence && !sequence->past_bound && (!any || sequence->value > largest)) {
            largest = sequence->value;
            any = true;
        }
    }
    // Gaps are not filled: stored numbers 3, 7 and 5 lead to the one after 7. A year without
    // usable numbers starts at 1, and a refusal from `sequence_after` leaves the function as its
    // error.
    return fmt::format("PF/{}/{}", any ? TRY(invoices::sequence_after(largest)) : 1, year);
}

Result<std::string> allocate_proforma_number(const db::Pool& pool, std::int64_t company_id) {
    auto connection = pool->acquire();
    if (!connection) return fail(with_context("Nie udało się pobrać numerów pro-form", connection.error()));
    return allocate_proforma_number(**connection, company_id);
}

Result<ProformaStatus> load_proforma_state(const db::Pool& pool, std::int64_t company_id, std::int64_t document_id) {
    // The lambda limits the connection to this one read, so the function does not hold it while
    // judging the row. It also brings a failed acquire and a failed read under the same context
    // text.
    auto row = [&]() -> Result<std::optional<invoices::store::ProformaState>> {
        auto connection = TRY(pool->acquire());
        return invoices::store::read_proforma_state(*connection, document_id, company_id);
    }();
    if (!row) return fail(with_context("Nie udało się pobrać pro-formy", row.error()));
    // An unknown id and a document of another company get the same answer.
    if (!*row)
        return fail(ErrorKind::NotFound,
                    fmt::format("Pro-forma o id={} nie istnieje lub nie należy do tej firmy", document_id));
    // The kind is judged before the status, so an ordinary invoice is reported as not being a
    // pro-forma rather than as one with an empty status.
    if ((*row)->kind != "proforma") return fail(fmt::format("Dokument o id={} nie jest pro-formą", document_id));
    // The status is itself a result: one that could not be read fails here, and an empty one is
    // refused by the next check.
    auto status = TRY(std::move((*row)->status));
    if (!status) return fail(fmt::format("Pro-forma o id={} ma pusty status — dane niespójne", document_id));
    return *status;
}

Result<void> require_pending(const db::Pool& pool, std::int64_t company_id, std::int64_t document_id,
                             std::string_view verb) {
    const auto state = TRY(load_proforma_state(pool, company_id, document_id));
    if (state != ProformaStatus::Pending)
        return fail(fmt::format(fmt::runtime(refusal_template), verb, db::to_text(state)));
    return {};
}

Result<void> cancel_proforma_core(const db::Pool& pool, std::int64_t company_id, std::int64_t document_id) {
    // This gives the exact refusal for a pro-forma already realized or cancelled, but it holds
    // nothing: its connection is gone before the write below acquires another.
    TRY(require_pending(pool, company_id, document_id, "anulować"));
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return invoices::store::mark_proforma_cancelled(*connection, document_id, company_id);
    }();
    if (!changed) return fail(with_context("Nie udało się anulować pro-formy", changed.error()));
    // Zero rows means another operation changed the state between the check and this write.
    if (*changed == 0) return fail("Pro-forma została w międzyczasie zrealizowana lub anulowana przez inną operację");
    return {};
}

Result<invoices::CreatedInvoice> create_proforma_core(const db::Pool& pool, invoices::ExchangeRateSource& rates,
                                                      const invoices::SourceTemplates& templates,
                                                      std::int64_t company_id, CreateInvoicePayload payload) {
    // The payload was taken by value, so these overwrites stay local to this call.
    payload.direction = db::Direction::Issued;
    payload.invoice_type = db::InvoiceType::Vat;
    payload.requested_document_kind = db::DocumentKind::Proforma;
    // The number comes from the series inside the storing transaction; a
    // number the caller gives is still held to the invoice number's rules.
    if (payload.invoice_number) TRY(db::check_invoice_number(*payload.invoice_number));
    payload.invoice_number.reset();
    return invoices::create_invoice_entry(std::move(payload), pool, rates, templates, company_id);
}

Result<invoices::CreatedInvoice> convert_proforma(const db::Pool& pool, invoices::ExchangeRateSource& rates,
                                                  std::int64_t company_id, std::int64_t proforma_id,
                                                  const db::models::ConvertProformaRequest& request) {
    // Refuses before a copy is made or rates are needed. The deciding check is the guarded write
    // at the end of `link_converted`.
    TRY(require_pending(pool, company_id, proforma_id, "przekształcić"));
    auto copy = TRY(invoices::copy_payload(proforma_id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           invoices::ProformaSource::Allowed, pool, company_id));
    // Prepared before the write transaction opens, because this step works through the pool;
    // `write` and `link_converted` then share the single connection that holds the transaction.
    auto creation =
        TRY(invoices::InvoiceCreation::prepare(std::move(copy.payload), copy.country, pool, rates, company_id));
    // The copy, its changes, the link and the realisation commit together: a
    // conversion stopped anywhere leaves nothing, and the one that loses a
    // race for the pro-forma rolls its invoice back.
    auto stored = TRY(invoices::in_write_transaction(
        pool, "Nie udało się rozpocząć transakcji tworzenia dokumentu", "Nie udało się zatwierdzić tworzenia dokumentu",
        [&](db::Connection& c) -> Result<InvoiceWithDetails> {
            auto written = TRY(creation.write(c));
            // `written` was filled before these updates, so it does not show the advance type, the
            // payment or the link. That is why the invoice is loaded again after the commit.
            TRY(link_converted(c, proforma_id, written.invoice.id, company_id, request));
            return written;
        }));
    // Taken now because `stored` is moved from on the next line.
    const std::int64_t invoice_id = stored.invoice.id;
    auto created = creation.finish(std::move(stored), pool, rates);
    // The conversion is already committed, so a failed read must not be returned as an error: the
    // caller could take it for a conversion that did not happen. It is logged, and the result is
    // completed by hand instead.
    if (auto loaded = invoices::load_invoice_by_id(pool, company_id, invoice_id)) {
        created.invoice = std::move(*loaded);
        return created;
    } else {
        log::warn(proformas_log_target,
                  "convert_proforma id={}: faktura id={} zapisana i powiązana, ale końcowy odczyt nie powiódł się — "
                  "wynik z kopii uzupełnionej o zapisy zamiany: {}",
                  proforma_id, invoice_id, loaded.error().text());
    }
    // Repeats in memory what `link_converted` wrote to the database. A further write added there
    // has to be mirrored here, or this fallback returns an invoice that differs from the stored
    // one.
    auto& invoice = created.invoice.invoice;
    if (request.target_type == db::ProformaConvertTarget::Advance) invoice.invoice_type = db::InvoiceType::Advance;
    if (request.payment_date) {
        invoice.is_paid = true;
        invoice.internal_is_paid = true;
        invoice.payment_date = request.payment_date;
    }
    invoice.parent_proforma_id = proforma_id;
    return created;
}

} // namespace app_lib::recurring::proformas
