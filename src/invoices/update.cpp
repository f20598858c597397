/*
 * Edits a stored invoice in two layers. `apply_invoice_update` works out which NBP rates the edit
 * needs, fetches them while it holds no pool, puts them into the payload and calls
 * `update_invoice_core`. The core validates the payload, resolves links, accounts and contractor,
 * and replaces the row and its child rows in one transaction. If the row needs a new NBP rate, the
 * core returns a request that the outer layer must take and answer. Both layers use `edit_rates`,
 * the outer one on an early read of the row, the core on the row it edits.
 */
#include "invoices/update.hpp"

#include <fmt/format.h>

#include "db/enum_columns.hpp"
#include "db/models/party_address.hpp"
#include "db/validation.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/field_checks.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "invoices/additional_subjects.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/finalize.hpp"
#include "invoices/load.hpp"
#include "invoices/mapping.hpp"
#include "invoices/orders.hpp"
#include "invoices/payload_rules.hpp"
#include "invoices/save_support.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "invoices/store_edit.hpp"
#include "invoices/store_links.hpp"
#include "invoices/store_parts.hpp"
#include "registers/contractors.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

using namespace db::models;
using db::KsefStatus;
using db::Row;

constexpr std::string_view update_target = "app_lib::commands::invoices::update";

// Logs the error and hands it back unchanged, so a check can log and fail in a single return
// expression.
Error warned(Error error, std::string_view format_prefix) {
    log::warn(update_target, "{}{}", format_prefix, error.text());
    return error;
}

// What steps 1 to 13 read of the stored row.
struct StoredRow {
    // Kept as a Result: an unreadable value fails the edit at the step that needs it, with that
    // step's message, not while the row is read.
    Result<KsefStatus> status;
    // Looked at in the duplicate check alone, so an unreadable kind does not stop an edit that
    // skips that check.
    Result<db::DocumentKind> document_kind;
    std::optional<std::int64_t> contractor_id;
    Result<std::optional<std::string>> contractor_country_code;
    // Empty when the row holds no snapshot; step 13 then rebuilds it from the contractor register.
    std::optional<ContractorSnapshot> snapshot;
    std::optional<std::string> ksef_send_error;
    StoredRates rates;
};

// Step 3: a link field whose key was not sent keeps the stored links.
Result<void> complete_links(db::Connection& connection, std::int64_t invoice_id, db::InvoiceType type,
                            db::Direction direction, CreateInvoicePayload& payload) {
    // "Absent" means the key was not sent. An empty list that was sent is not absent, so it passes
    // through and removes the links.
    if (type == db::InvoiceType::Settlement && payload.advance_invoice_ids.is_absent())
        payload.advance_invoice_ids = TRY(store::linked_advance_ids(connection, invoice_id));
    // Nothing to look up for a document that corrects nothing, or when the payload settles both
    // link fields itself.
    if (!is_correcting(type) ||
        (!payload.original_invoice_ids.is_absent() && !payload.corrected_invoice_refs.is_absent()))
        return {};
    // One stored correction reference: either a link to an invoice in this database, or the
    // number, date and KSeF number of one outside it.
    struct Link {
        std::optional<std::int64_t> original_id;
        CorrectedInvoiceRefPayload ref;
    };
    auto links = TRY(store::select_correction_references(connection, invoice_id, [](const Row& row) -> Result<Link> {
        return Link{TRY(row.get<std::optional<std::int64_t>>("original_invoice_id")),
                    {TRY(row.get<std::string>("original_invoice_number")),
                     TRY(row.get<std::string>("original_issue_date")),
                     TRY(row.get<std::optional<std::string>>("original_ksef_number"))}};
    }));
    std::vector<std::int64_t> ids;
    std::vector<CorrectedInvoiceRefPayload> refs;
    for (auto& link : links) {
        // Each row goes to exactly one list. A row with an id counts as a local link even though
        // it also carries a number and a date, so the same original is not written back twice.
        if (link.original_id)
            ids.push_back(*link.original_id);
        else
            refs.push_back(std::move(link.ref));
    }
    // Each list is filled in separately: a payload that sent one field and not the other keeps
    // what it sent and gets the stored value for the missing one.
    if (payload.original_invoice_ids.is_absent()) payload.original_invoice_ids = std::move(ids);
    if (payload.corrected_invoice_refs.is_absent() && direction == db::Direction::Received)
        payload.corrected_invoice_refs = std::move(refs);
    return {};
}

// Step 10: an edit that leaves every line's amounts as they were (the same
// lines, each with the same normalised unit price, quantity, discount, rate
// and correction mark) keeps the stored figures, so an imported document
// keeps the totals it states; any change of those recomputes every amount.
Result<StatedAmounts> stored_figures_if_unchanged(db::Connection& connection, std::int64_t company_id,
                                                  std::int64_t invoice_id,
                                                  const std::vector<CreateInvoiceLinePayload>& lines,
                                                  const std::vector<NormalizedLinePrice>& prices) {
    // Runs inside the write transaction, so the lines compared are the ones the edit is about to
    // replace.
    const auto stored = TRY(load_invoice_full(connection, company_id, invoice_id));
    // An empty StatedAmounts is the signal to recompute everything.
    if (stored.line_items.size() != lines.size()) return StatedAmounts{};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& was = stored.line_items[i];
        const auto& now = lines[i];
        // Lines are matched by position, so swapping two different lines counts as a change.
        // Changing the quantity from 2 to 3 on one line out of ten recomputes all ten. The price
        // compared is the normalised one, and an absent correction mark equals false.
        if (was.quantity != now.quantity || was.unit_net_price != prices[i].unit_net_price ||
            was.discount_percent != now.discount_percent || was.vat_rate != now.vat_rate ||
            was.is_before_correction != now.is_before_correction.value_or(false))
            return StatedAmounts{};
    }
    StatedAmounts kept;
    // Same count and order as the payload's lines, which lets later steps pair the kept amounts
    // with lines by index.
    for (const auto& line : stored.line_items)
        kept.lines.emplace_back(LineAmounts{line.net_amount, line.vat_amount, line.gross_amount});
    StatedTotals totals{{}, stored.invoice.net_total, stored.invoice.vat_total, stored.invoice.gross_total};
    // Keyed by VAT rate, so each rate in the summary keeps its stored sums instead of sums added
    // up from the lines.
    for (const auto& row : stored.vat_summary)
        totals.vat_summary[row.vat_rate] = {row.net_amount, row.vat_amount, row.gross_amount};
    kept.totals = std::move(totals);
    return kept;
}

// Whether the row holds a value in the column, whatever its type.
bool holds(const Row& row, std::string_view column) {
    // Answers false both for a column the query did not select and for a NULL.
    const auto index = row.index_of(column);
    return index && !row.is_null(*index);
}

// Records whether the two rates exist, not their values: `edit_rates` needs to know just whether
// the edit would drop one.
Result<StoredRates> read_stored_rates(const Row& row) {
    return StoredRates{TRY(row.get<std::string>("currency_code")), TRY(row.get<std::string>("issue_date")),
                       TRY(row.get<std::optional<std::string>>("sale_date")), holds(row, "exchange_rate"),
                       holds(row, "vat_exchange_rate")};
}

// The stored document's rates; none when it cannot be read (the edit then
// fails on it, or asks for every rate it may need).
std::optional<StoredRates> stored_rates(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    // Stays empty when no row matches as well as when the read fails; only the failure is logged.
    // `edit_rates` then treats the currency and the dates as changed.
    std::optional<StoredRates> rates;
    auto read = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        TRY(store::visit_company_invoice(*connection, invoice_id, company_id, [&](const Row& row) -> Result<void> {
            rates = TRY(read_stored_rates(row));
            return {};
        }));
        return {};
    }();
    if (!read)
        log::warn(update_target, "update_invoice id={}: stored rates not read: {}", invoice_id, read.error().text());
    return rates;
}

} // namespace

// Decides two separate needs: `stated` is a rate for the payload itself, `refresh` a new value for
// the row's NBP columns. Say a EUR invoice was stored with a rate and is sent back with the same
// dates but no exchange_rate_info: `stated` is true, `refresh` false. Had it been stored without
// any rate, both would be false and it would stay as it was. Moving its issue date by a day sets
// `refresh`.
EditRates edit_rates(const std::optional<StoredRates>& stored, const CreateInvoicePayload& payload) {
    const std::string currency = payload.currency_code.value_or("PLN");
    // False without a stored row. The later reads of `stored` all sit behind this flag, which is
    // what keeps them from touching an empty optional.
    const bool same_currency = stored && stored->currency_code == currency;
    EditRates asked;
    if (asks_stated_date_rate(payload)) {
        const bool same_day = same_currency && stated_rate_date(stored->sale_date, stored->issue_date) ==
                                                   stated_rate_date(payload.sale_date, payload.issue_date);
        const bool issued = payload.direction.value_or(db::Direction::Issued) == db::Direction::Issued;
        // A rate is dropped when the stored row has it and the payload does not. The VAT rate
        // counts for issued documents alone.
        const bool drops_a_rate = same_day && ((!payload.exchange_rate_info && stored->states_rate) ||
                                               (issued && !payload.vat_exchange_rate && stored->states_vat_rate));
        asked.stated = !same_day || drops_a_rate;
    }
    // Depends on the issue date, while `stated` goes by stated_rate_date; a change of the sale
    // date alone therefore does not ask for a refresh.
    asked.refresh = currency != "PLN" && !(same_currency && stored->issue_date == payload.issue_date);
    return asked;
}

// The source is marked as taken, so its destructor stays silent and the duty to answer the request
// moves to the new object.
NbpRefreshRequest::NbpRefreshRequest(NbpRefreshRequest&& other) noexcept
    : currency_code_(std::move(other.currency_code_)), issue_date_(std::move(other.issue_date_)),
      taken_(std::exchange(other.taken_, true)) {}

// A request destroyed without take() leaves the invoice without its NBP rate, so this is logged as
// an error. A destructor has no other way to report it.
NbpRefreshRequest::~NbpRefreshRequest() {
    if (taken_) return;
    log::error(update_target,
               "Zgłoszenie kursu NBP ({} z dnia {}) zostało porzucone bez pobrania — faktura walutowa wypadnie z "
               "przeliczeń PLN na Dashboardzie",
               currency_code_, issue_date_);
}

// Moves the strings out, so it can give a usable answer once; a second call would return
// moved-from text.
NbpRefreshRequest::Taken NbpRefreshRequest::take() {
    taken_ = true;
    return {std::move(currency_code_), std::move(issue_date_)};
}

// A failed read becomes "no parent" after an error in the log, so it does not fail the caller; the
// result alone does not tell the two apart.
std::optional<std::int64_t> read_parent_proforma_id(const Result<std::optional<std::int64_t>>& read,
                                                    std::int64_t invoice_id) {
    if (read) return *read;
    log::error(update_target, "Failed to read parent_proforma_id for invoice id={}: {}", invoice_id,
               read.error().text());
    return std::nullopt;
}

// Takes the payload by value because it completes and normalises it on the way. Cheap checks and
// reads come first, and the write lock is taken after them. The currency, dates and rates in the
// payload must be final by now: nothing here asks NBP. `missing_rate` says whether a foreign
// document without a rate may pass.
Result<UpdatedInvoice> update_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                           CreateInvoicePayload payload, MissingRate missing_rate) {
    // Every read before the transaction holds its connection only for
    // itself: a task never waits for a second connection while holding one.
    auto reader = TRY(pool->acquire());
    // 1.-2. The stored row and its status.
    std::optional<StoredRow> found;
    TRY(store::visit_company_invoice(*reader, invoice_id, company_id, [&](const Row& row) -> Result<void> {
        // The status, kind and country code are stored without TRY, so a bad value in them does
        // not end this read; the other columns must be readable.
        found.emplace(
            StoredRow{db::get_enum_column<KsefStatus>(row, "ksef_status"),
                      db::get_enum_column<db::DocumentKind>(row, "document_kind"),
                      TRY(row.get<std::optional<std::int64_t>>("contractor_id")),
                      row.get<std::optional<std::string>>("contractor_country_code"), map_contractor_snapshot(row),
                      TRY(row.get<std::optional<std::string>>("ksef_send_error")), TRY(read_stored_rates(row))});
        return {};
    }));
    // An invoice of another company ends up here too, since the row is looked up with the company
    // id.
    if (!found) return fail(ErrorKind::NotFound, invoice_not_found_text);
    StoredRow stored = std::move(*found);
    const KsefStatus status = TRY(Result<KsefStatus>(stored.status));
    if (status != KsefStatus::Draft && status != KsefStatus::Local && status != KsefStatus::Rejected) {
        // Gives the more precise refusal when a send holds the invoice; otherwise the general
        // message below applies.
        TRY(refuse_while_being_sent(*reader, invoice_id, company_id));
        return fail("Można edytować tylko faktury w statusie szkic, zewnętrzna lub odrzucone. Faktury do wysłania "
                    "należy najpierw cofnąć do szkicu.");
    }
    if (auto checked = validate_line_count(payload.line_items.size()); !checked)
        return fail(warned(checked.error(), fmt::format("update_invoice id={} validation failed: ", invoice_id)));
    if (auto checked = db::validate_payload_values(payload); !checked)
        return fail(warned(checked.error(), fmt::format("update_invoice id={} validation failed: ", invoice_id)));
    // Changes the payload in place, so the duplicate check and the contractor snapshot further
    // down work with normalised NIPs.
    if (auto checked = db::normalize_payload_nips(payload); !checked)
        return fail(warned(checked.error(), fmt::format("update_invoice id={} validation failed: ", invoice_id)));
    const auto direction = payload.direction.value_or(db::Direction::Issued);
    const auto type = payload.invoice_type.value_or(db::InvoiceType::Vat);
    // 3. Links.
    TRY(complete_links(*reader, invoice_id, type, direction, payload));
    { [[maybe_unused]] auto released = std::move(reader); }
    // 4.-6. Payment method and bank accounts.
    const std::string method = payload.payment_method.value_or("transfer");
    // "other" skips this first check and meets only the normalisation below, which also sees the
    // bank accounts.
    if (method != "other")
        if (auto checked = ksef::xml_parser::validate_payment_method(method, payload.payment_description); !checked)
            return fail(warned(checked.error(), "update_invoice payment method validation failed: "));
    // The lambda limits the connection's life to this one read, so it is back in the pool before
    // the next step asks for one.
    auto [accounts, account_ids] = TRY([&]() -> Result<ResolvedBankAccounts> {
        auto connection = TRY(pool->acquire());
        return resolve_updated_bank_accounts(*connection, invoice_id, payload, company_id);
    }());
    auto description =
        ksef::xml_parser::normalize_invoice_payment_method(method, payload.payment_description, accounts);
    if (!description) return fail(warned(description.error(), "update_invoice payment method validation failed: "));
    const PaymentMethodChoice payment{method, std::move(*description)};
    // 7. Save-time validations.
    auto prefix = [&](std::string_view what) {
        return fmt::format("update_invoice id={} {} failed: ", invoice_id, what);
    };
    if (auto checked = validate_invoice_flags(payload); !checked)
        return fail(warned(checked.error(), prefix("annotation validation")));
    if (auto checked = validate_gtu_codes(payload); !checked)
        return fail(warned(checked.error(), prefix("line item validation")));
    // Deposit lines are derived from the line items, and what they cover is kept apart from the
    // adjustments entered by hand. Both are needed again for the range check in the transaction.
    auto deposit = build_deposit_lines(payload.invoice_type, payload.line_items);
    auto adjustments = payment_adjustments::keep_manual_adjustments(payload.payment_adjustments, deposit);
    if (!adjustments) return fail(warned(adjustments.error(), prefix("payment adjustment validation")));
    // With MissingRate::Allowed a foreign document may go on without its rate; a rate that is
    // present is checked either way.
    if (auto checked = validate_exchange_rate(payload, missing_rate); !checked)
        return fail(warned(checked.error(), prefix("validation")));
    if (auto checked = validate_contractor_fields(payload); !checked)
        return fail(warned(checked.error(), prefix("validation")));
    // 8. Additional parties, with the invoice's own stored parties as the source.
    auto own_parties = [&]() -> Result<additional_subjects::Podmiot3CountryMap> {
        auto connection = TRY(pool->acquire());
        return additional_subjects::invoice_podmiot3_countries(*connection, invoice_id);
    }();
    if (!own_parties) return fail(std::move(own_parties.error()));
    // The same policy object is used for this check and for saving the parties later, so both
    // accept the same country codes.
    const auto party_policy = additional_subjects::CountryCodePolicy::previous_codes(std::move(*own_parties));
    TRY(additional_subjects::validate_additional_subjects(payload.additional_subjects, party_policy));
    // Steps 9 to 17 run in one write transaction: the duplicate check holds
    // until the edit is stored, whoever else writes.
    auto connection = pool->acquire();
    if (!connection)
        return fail(util::logged_error(connection.error().context(
            fmt::format("Nie udało się rozpocząć transakcji edycji faktury id={}", invoice_id))));
    auto& c = **connection;
    // Immediate takes SQLite's write lock now, not at the first UPDATE, so a busy database shows
    // up here, before any work is done.
    auto transaction = db::Transaction::begin(c, db::Begin::Immediate);
    if (!transaction)
        return fail(util::logged_error(transaction.error().context(
            fmt::format("Nie udało się rozpocząć transakcji edycji faktury id={}", invoice_id))));
    // 9. Duplicates.
    if (!payload.allow_duplicate && payload.invoice_number) {
        // Skipped when the caller allows duplicates, and when there is no number to compare; a
        // missing number is refused a little later.
        auto nip = TRY(resolve_contractor_nip(c, payload, company_id));
        const auto kind = TRY(Result<db::DocumentKind>(stored.document_kind));
        // The invoice's own id goes along, because an edit that keeps its number would otherwise
        // match its own row.
        auto match = TRY(find_duplicate_invoice(c, *payload.invoice_number, direction, view_of(nip),
                                                view_of(payload.contractor_name), company_id, kind, invoice_id));
        if (match)
            return fail(ErrorKind::Duplicate,
                        fmt::format("Faktura o numerze {} już istnieje (id: {}, data: {}, status: {})",
                                    match->invoice_number, match->id, match->issue_date,
                                    db::to_text(match->ksef_status)));
    }
    // 10.-11. Lines and number.
    auto prices = TRY(normalize_line_price_mode(payload.line_items));
    // Needs the normalised prices computed just before, since those are what the stored unit
    // prices are compared with.
    auto kept = TRY(stored_figures_if_unchanged(c, company_id, invoice_id, payload.line_items, prices));
    auto amounts = compute_invoice_amounts(payload.line_items, prices, kept);
    // Three range checks on the final amounts, kept or recomputed: in the document's currency,
    // converted at the two rates, and the settlement with deposit lines and adjustments added.
    // They run before the invoice row is touched.
    auto figures_checked = [&]() -> Result<void> {
        const std::optional<double> rate =
            payload.exchange_rate_info ? std::optional(payload.exchange_rate_info->rate) : std::nullopt;
        TRY(amounts_out_of_range(amounts));
        TRY(converted_amounts_out_of_range(amounts, {rate, payload.vat_exchange_rate}));
        return payment_adjustments::settlement_out_of_range(
            amounts.gross_total, payment_adjustments::items_to_store(deposit, *adjustments), {rate});
    }();
    if (!figures_checked)
        return fail(
            warned(figures_checked.error(), fmt::format("update_invoice id={} validation failed: ", invoice_id)));
    // From here on the number is known to be present, and the writes dereference it without asking
    // again.
    if (!payload.invoice_number) return fail("Numer faktury jest wymagany przy edycji");
    // 13. Contractor.
    if (!stored.contractor_country_code)
        return fail(stored.contractor_country_code.error().context(
            fmt::format("Nie udało się odczytać kodu kraju kontrahenta faktury id={}", invoice_id)));
    const auto& stored_code = *stored.contractor_country_code;
    std::optional<ContractorSnapshot> snapshot;
    std::optional<std::int64_t> contractor_id;
    // Three sources of contractor data. With contractor 7 stored and 7 sent, the stored snapshot
    // stays, so later changes in the register do not alter the invoice. With 9 sent, the snapshot
    // is loaded afresh from the register. With no id, the inline fields of the payload are used.
    if (payload.contractor_id) {
        if (stored.contractor_id == payload.contractor_id && stored.snapshot) {
            snapshot = stored.snapshot;
        } else {
            // Reached with the same id when the row has no snapshot: the data then comes from the
            // register as it is today, which is why it is logged.
            if (stored.contractor_id == payload.contractor_id)
                log::warn(update_target,
                          "Invoice {} has contractor_id={} but no snapshot; self-healing (re-creating "
                          "from live data)",
                          invoice_id, *payload.contractor_id);
            snapshot = TRY(load_contractor_for_invoice(c, *payload.contractor_id, company_id));
        }
        contractor_id = payload.contractor_id;
    } else {
        // contractor_id stays empty on this path unless save_contractor is set, so the edit drops
        // an earlier link to the register.
        snapshot = contractor_snapshot_from_payload(payload);
        if (snapshot) {
            if ((!payload.contractor_country_code || util::is_blank(*payload.contractor_country_code)) && stored_code) {
                log::warn(update_target,
                          "update_invoice_core: payload faktury id={} nie zawiera contractor_country_code — faktura "
                          "zachowuje zapisany kod \"{}\", także jeśli dane inline opisują innego kontrahenta",
                          invoice_id, *stored_code);
                snapshot->country_code = *stored_code;
            }
            // Compared with the stored code first, so an unchanged old code does not block the
            // edit, while a different one gets the full check. Without a stored code, the full
            // check applies directly. This has to follow the fallback above, which may have just
            // put the stored code in.
            snapshot->country_code =
                TRY(stored_code ? validate_country_code_if_changed(snapshot->country_code, *stored_code)
                                : validate_country_code(snapshot->country_code));
            // Done before the snapshot is saved to the register, so register and invoice get the
            // same address lines.
            TRY(db::models::normalize_snapshot_address_lines(*snapshot));
        }
        if (payload.save_contractor) {
            // Writes through the transaction's connection, so a contractor created here is undone
            // if the edit is rolled back later.
            if (snapshot)
                contractor_id = TRY(registers::contractors::upsert_contractor_by_nip(c, *snapshot, company_id));
            else
                log::warn(update_target,
                          "save_contractor=true but snapshot is None; validation should have caught this");
        }
    }

    // 14. Status clause.
    auto edited_status = store::EditedStatus::Kept;
    // A `local` document matches neither branch and keeps its status and error as they are.
    if (status == KsefStatus::Draft)
        edited_status = store::EditedStatus::SendErrorCleared;
    else if (status == KsefStatus::Rejected) {
        // The direction is the one the edit states: a rejected issued invoice returns to `draft`,
        // a rejected received one to `local`. The old error goes into the log before the row is
        // reset.
        const bool issued = direction == db::Direction::Issued;
        log::info(update_target, "Resetting KSeF status for invoice {} from rejected to {}. Original send error: {}",
                  invoice_id, db::to_text(issued ? KsefStatus::Draft : KsefStatus::Local),
                  stored.ksef_send_error ? fmt::format("Some(\"{}\")", *stored.ksef_send_error) : std::string("None"));
        edited_status = issued ? store::EditedStatus::ResetToDraft : store::EditedStatus::ResetToLocal;
    }
    // 15. Rate basis.
    const std::string currency = payload.currency_code.value_or("PLN");
    // The NBP columns hang on the currency and the issue date: a new rate is
    // asked for exactly where they are cleared, PLN aside.
    const EditRates asked = edit_rates(stored.rates, payload);
    // A foreign invoice with the same currency and issue date keeps its NBP columns. One changed
    // from EUR to PLN has them cleared without a new request.
    const bool clear_nbp = asked.refresh || currency == "PLN";

    // 16. The writes, in the transaction opened before the duplicate check.
    auto written = [&]() -> Result<InvoiceWithDetails> {
        // Compare-and-set on the status read in step 2: a finalise or a send
        // that came in between must not be overwritten.
        const auto& rate = payload.exchange_rate_info;
        // Carries the complete new state of the row, gathered from the payload and the results of
        // the steps above.
        store::InvoiceEdit edit;
        edit.direction = direction;
        edit.invoice_type = type;
        edit.invoice_number = *payload.invoice_number;
        edit.issue_date = payload.issue_date;
        edit.sale_date = payload.sale_date;
        edit.due_date = payload.due_date;
        edit.contractor_id = contractor_id;
        edit.currency_code = currency;
        // Rate, date and table number are set together or not at all, so a rate from the payload
        // does not end up beside an older date.
        if (rate) {
            edit.exchange_rate = rate->rate;
            edit.exchange_rate_date = rate->date;
            edit.exchange_rate_table_no = rate->table_no;
        }
        edit.vat_exchange_rate = payload.vat_exchange_rate;
        edit.net_total = amounts.net_total;
        edit.vat_total = amounts.vat_total;
        edit.gross_total = amounts.gross_total;
        edit.payment_method = payment.method;
        edit.payment_description = payment.description;
        edit.is_paid = payload.is_paid;
        edit.payment_date = payload.payment_date;
        edit.is_split_payment = payload.is_split_payment.value_or(false);
        edit.use_iban = payload.use_iban.value_or(false);
        edit.is_cash_accounting = payload.is_cash_accounting;
        edit.is_self_billing = payload.is_self_billing;
        edit.is_reverse_charge = payload.is_reverse_charge;
        edit.issue_place = payload.issue_place;
        edit.margin_procedure_type = payload.margin_procedure_type;
        edit.notes = payload.notes;
        edit.correction_reason = payload.correction_reason;
        edit.correction_type = payload.correction_type;
        edit.correction_period = payload.correction_period;
        edit.contractor = snapshot;
        // Zero rows has three possible causes, told apart in this order: a send holds the invoice,
        // its status changed to something else, or it no longer exists.
        if (TRY(store::update_edited_invoice(c, invoice_id, company_id, status, edit, edited_status)) == 0) {
            TRY(refuse_while_being_sent(c, invoice_id, company_id));
            const bool exists = TRY(store::invoice_exists(c, invoice_id, company_id));
            return exists ? fail(status_changed_meanwhile_text) : fail(ErrorKind::NotFound, invoice_not_found_text);
        }
        if (clear_nbp) TRY(store::clear_nbp_rate(c, invoice_id, company_id));
        // Child rows are replaced, not matched one by one: the old ones are deleted and the new
        // set inserted. The shared transaction keeps the old set if any later step fails.
        TRY(store::delete_bank_accounts(c, invoice_id));
        TRY(insert_invoice_bank_accounts(c, invoice_id, accounts, account_ids));
        TRY(store::delete_line_items(c, invoice_id));
        // Takes the lines, prices, amounts and kept figures together; they all run parallel by
        // line index.
        TRY(insert_line_items(c, invoice_id, payload.line_items, prices, amounts, kept));
        TRY(store::delete_vat_summary(c, invoice_id));
        TRY(insert_vat_summary(c, invoice_id, amounts));
        TRY(save_invoice_order(c, invoice_id, payload.order));
        // Deleted whatever the new type is, so an invoice changed from a settlement to another
        // type is left without advance links.
        TRY(store::delete_advance_links(c, invoice_id));
        if (type == db::InvoiceType::Settlement)
            TRY(insert_advance_links(c, payload.advance_invoice_ids.value(), invoice_id, company_id));
        // Same rule as for advance links: a document that stops being a correction loses its
        // references.
        TRY(store::delete_correction_links(c, invoice_id));
        if (is_correcting(type)) {
            // Reading the value here relies on complete_links, which filled in the stored ids for
            // a correcting document that did not send them.
            TRY(insert_correction_links(c, payload.original_invoice_ids.value(), invoice_id, company_id, direction));
            TRY(insert_external_correction_ref(c, payload.corrected_invoice_refs.value(), invoice_id));
        }
        TRY(additional_subjects::save_additional_subjects(c, store::invoice_subjects, invoice_id,
                                                          payload.additional_subjects, party_policy));
        TRY(store::store_payment_adjustments(c, invoice_id, *adjustments));
        // Read back before the commit, so a document that cannot be loaded rolls the edit back,
        // and the caller gets exactly what is being committed.
        auto loaded = load_invoice_full(c, company_id, invoice_id);
        if (!loaded) return fail(loaded.error().context("Nie udało się odczytać edytowanej faktury — edycja wycofana"));
        return loaded;
    }();
    if (!written) {
        log::warn(update_target, "update_invoice id={}: edycja wycofana w całości: {}", invoice_id,
                  written.error().text());
        // A failed rollback is logged and nothing more; the caller gets the error that stopped the
        // edit, which is the one that explains it.
        if (auto rolled_back = transaction->rollback(); !rolled_back)
            log::error(update_target, "update_invoice id={}: rollback edycji nie powiódł się: {}", invoice_id,
                       rolled_back.error().text());
        return fail(written.error());
    }
    // 17. Commit.
    if (auto committed = transaction->commit(); !committed)
        return fail(util::logged_error(
            committed.error().context(fmt::format("Nie udało się zatwierdzić edycji faktury id={}", invoice_id))));
    // 18. NBP refresh request.
    UpdatedInvoice result{std::move(*written), std::nullopt};
    // Created after the commit, so a request exists only for an edit that was stored, and a failed
    // one does not trigger the destructor's error log.
    if (asked.refresh) result.nbp_refresh.emplace(currency, payload.issue_date);
    return result;
}

// `with_pool` is used twice, for reading the stored rates and for the write, with the network in
// between. It must run its callback before it returns success, because the outcome is dereferenced
// afterwards. `door` may be empty.
Result<InvoiceWithDetails> apply_invoice_update(const WithPool& with_pool, const DoorCheck& door,
                                                std::int64_t company_id, std::int64_t invoice_id,
                                                CreateInvoicePayload payload, core_events::EventSink* events,
                                                ExchangeRateSource& source) {
    const std::string currency = payload.currency_code.value_or("PLN");
    // What the edit changes decides what it asks NBP for. The core decides
    // the NBP rate again on the row it writes; one not asked for here is then
    // missing, as one NBP did not give.
    std::optional<StoredRates> stored;
    // The pool is free again after this read, so the row may change before the write; the core
    // therefore judges the rates afresh.
    TRY(with_pool([&](const db::Pool& pool) { stored = stored_rates(pool, company_id, invoice_id); }));
    const EditRates asked = edit_rates(stored, payload);
    // NBP first, for whatever the edit may take: nothing reaches the network while the pool is held.
    PrefetchedRates rates(source);
    // The two prefetches can concern different days: this one the date the stated rate goes by,
    // the next the issue date.
    if (asked.stated) rates.prefetch(currency, stated_rate_date(payload.sale_date, payload.issue_date));
    if (asked.refresh) rates.prefetch(currency, payload.issue_date);
    // The rate of creation's rule for a foreign document sent without one.
    std::optional<Error> missing;
    // The payload already has its main rate, so what is wanted here is the rate for its VAT in
    // złoty.
    if (asked.stated && payload.exchange_rate_info) {
        // As at creation: an issued invoice given its rate but not its VAT
        // rate states its VAT in złoty at NBP's rate of that day.
        const std::string& date = stated_rate_date(payload.sale_date, payload.issue_date);
        if (auto fetched = rates.fetch(currency, date)) {
            log::info(update_target, "update_invoice: VAT in PLN at the NBP rate for {} ({}): {} ({}, {})", currency,
                      date, fetched->rate, fetched->date, fetched->table_no.value_or(""));
            payload.vat_exchange_rate = fetched->rate;
        } else {
            // `missing` stays empty here: the document still has its main rate, so no missing-rate
            // event follows from this failure.
            log::warn(update_target, "update_invoice id={}: draft kept without the rate of its VAT in PLN: {}",
                      invoice_id, fetched.error().text());
        }
    } else if (asked.stated) {
        const std::string& date = stated_rate_date(payload.sale_date, payload.issue_date);
        if (auto fetched = rates.fetch(currency, date)) {
            log::info(update_target, "update_invoice: auto-fetched NBP rate for {} ({}): {} ({}, {})", currency, date,
                      fetched->rate, fetched->date, fetched->table_no.value_or(""));
            // As at creation: the NBP rate an issued invoice takes states its VAT in złoty too.
            if (payload.direction.value_or(db::Direction::Issued) == db::Direction::Issued &&
                !payload.vat_exchange_rate)
                payload.vat_exchange_rate = fetched->rate;
            // The VAT rate is copied from `fetched` before this move, so the order of these
            // statements matters.
            payload.exchange_rate_info = std::move(*fetched);
        } else {
            // Setting `missing` does three things further down: the core may save without a rate,
            // the NBP refresh is skipped, and the missing-rate event is sent.
            missing =
                std::move(fetched.error()).context(fmt::format("Nie udało się pobrać kursu NBP dla {}", currency));
            log::warn(update_target, "update_invoice id={}: draft kept without an exchange rate: {}", invoice_id,
                      missing->text());
        }
    }
    // Holds the core's result, success or failure, apart from with_pool's own error; both are
    // checked.
    std::optional<Result<InvoiceWithDetails>> outcome;
    TRY(with_pool([&](const db::Pool& pool) {
        outcome = [&]() -> Result<InvoiceWithDetails> {
            // Runs with the rates already filled in and before anything is written, so a refusal
            // leaves the invoice untouched.
            if (door) TRY(door(pool, payload));
            // A document whose rate is not asked for stands as sent, without one as it was stored.
            const bool rate_allowed_missing = missing || !asked.stated;
            // Refused is passed in one case: a stated rate was asked for and NBP gave no error
            // that set `missing`. A foreign invoice stored without a rate and sent back unchanged
            // passes as Allowed.
            auto updated = TRY(update_invoice_core(pool, company_id, invoice_id, std::move(payload),
                                                   rate_allowed_missing ? MissingRate::Allowed : MissingRate::Refused));
            InvoiceWithDetails invoice = std::move(updated.invoice);
            if (!updated.nbp_refresh) return invoice;
            // Taken at once, before any of the returns below, so the request's destructor has
            // nothing to report.
            auto request = updated.nbp_refresh->take();
            // NBP did not answer before the write: its answer is not taken now.
            if (missing) return invoice;
            // Runs while the pool is held, so it relies on the issue-date rate prefetched above.
            auto rate = rates.fetch(request.currency_code, request.issue_date);
            if (!rate) {
                log::warn(update_target, "Failed to fetch NBP rate for updated invoice {} ({} {}): {}", invoice_id,
                          request.currency_code, request.issue_date, rate.error().text());
                // The edit is already committed, so a failure from here on is not returned as an
                // error; it goes into `missing` and the invoice is returned without its NBP rate.
                missing = rate.error();
                return invoice;
            }
            if (auto stored = store_nbp_rate(pool, *rate, invoice_id, company_id); !stored) {
                log::warn(update_target, "Failed to store NBP rate for updated invoice {}: {}", invoice_id,
                          stored.error().text());
                missing = stored.error();
            } else if (auto reloaded = load_invoice_by_id(pool, company_id, invoice_id)) {
                // Loaded again because the copy from the core was read before the NBP rate was
                // stored.
                invoice = std::move(*reloaded);
            } else {
                // `missing` is not set here: the rate is in the database, and just the returned
                // copy lacks it.
                log::warn(update_target,
                          "update_invoice id={}: kurs NBP zapisany, ale ponowny odczyt nie powiódł się — wynik bez "
                          "kursu: {}",
                          invoice_id, reloaded.error().text());
            }
            return invoice;
        }();
    }));
    // A failed edit ends here, so neither event below is sent for it.
    InvoiceWithDetails invoice = TRY(std::move(*outcome));
    // Sent ahead of the update event and outside with_pool, so listeners do not run while the pool
    // is held by this call.
    if (missing && events) emit_nbp_rate_missing(*events, invoice.invoice, missing);
    // Without a sink the edit still succeeds; the lost event is just logged.
    if (events)
        events->emit(core_events::CoreEvent::InvoiceUpdated, nlohmann::json(invoice_id));
    else
        log::error(update_target, "Nie udało się wyemitować zdarzenia invoice:updated: {}", "no event sink");
    return invoice;
}

// For callers that hold a pool directly: the work runs on it at once, and the empty door lets
// every payload through.
Result<InvoiceWithDetails> apply_invoice_update(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                                CreateInvoicePayload payload, core_events::EventSink* events,
                                                ExchangeRateSource& rates) {
    return apply_invoice_update(
        [&](const auto& work) -> Result<void> {
            work(pool);
            return {};
        },
        {}, company_id, invoice_id, std::move(payload), events, rates);
}

} // namespace app_lib::invoices
