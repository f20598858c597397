/*
 * Turns an invoice payload into a stored document in three phases that share one PreparedInvoice.
 * The prepare phase fills defaults, refuses bad values, derives deduction lines and fetches the
 * exchange rate before a write transaction is open. The write phase runs inside the caller's
 * transaction, where it settles the number, amounts, buyer and rates, inserts the rows and reads
 * them back. The finish phase runs after the commit and can only add a rate or report why it is
 * absent, because the document already stands. The entry functions differ in what they know of a
 * source document, which decides how country codes are judged and whose figures count.
 */
#include "invoices/create.hpp"

#include <fmt/format.h>

#include "db/models/party_address.hpp"
#include "db/validation.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/field_checks.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/draft_amounts.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/load.hpp"
#include "invoices/numbering.hpp"
#include "invoices/orders.hpp"
#include "invoices/payload_rules.hpp"
#include "invoices/proformas.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "invoices/store_parts.hpp"
#include "registers/contractors.hpp"
#include "registers/store_invoice_refs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

// Everything the pass decided before it takes the write lock, and then in it.
struct PreparedInvoice {
    // Moved in as the last act of prepare, then still changed by write, which fills in the number
    // and the rates before the row is built from it. Its line_items stay the typed lines, without
    // the deduction lines.
    db::models::CreateInvoicePayload payload;
    std::int64_t company_id = 0;
    db::Direction direction = db::Direction::Issued;
    db::InvoiceType type = db::InvoiceType::Vat;
    // Keeps the spelling of the payload. Only the comparison behind the foreign flag ignores case,
    // so "pln" is stored as given and still counts as domestic.
    std::string currency;
    bool foreign = false;
    std::string method;
    // Empty until step 10 of write, because a number is taken under the write lock.
    std::string number;
    PaymentMethodChoice payment;
    // Kept apart from the adjustments: the settlement check in write takes both, while write_rows
    // hands over the adjustments alone.
    std::optional<db::models::PaymentAdjustment> deposit;
    std::vector<db::models::PaymentAdjustment> adjustments;
    // The typed lines first, then the deduction lines of a settlement invoice. Prices and amounts
    // are worked out over this whole list.
    std::vector<db::models::CreateInvoiceLinePayload> lines;
    std::vector<NormalizedLinePrice> prices;
    InvoiceAmounts amounts;
    // An imported document's own figures, checked by the import, which stand
    // while the lines are the document's; none on every other path.
    std::optional<SourceFigures> source;
    // Stays empty unless the document was imported and its typed lines still match the source. It
    // must be set before the amounts are computed, since they take it as input.
    StatedAmounts stated;
    std::vector<db::models::BankAccountSnapshot> accounts;
    std::vector<std::optional<std::int64_t>> account_ids;
    // A buyer chosen by id fills both this and contractor_id. A typed buyer fills only the
    // snapshot, and gains an id in step 15 if it is to be saved. With neither, the document has no
    // buyer data.
    std::optional<db::models::ContractorSnapshot> snapshot;
    std::optional<std::int64_t> contractor_id;
    bool proforma = false;
    // How the parties' country codes are judged: by the source document, copied, or strictly.
    additional_subjects::CountryCodePolicy party_policy;
    // The buyer country the source document stored; a typed buyer may keep it.
    bool source_gives_country = false;
    // Holds a value exactly when source_gives_country is true. Step 13 dereferences it on the
    // strength of that flag, so the two must be set together.
    std::optional<std::string> source_country;
    // The rate of the sale (or issue) date, fetched before the lock.
    std::optional<Result<db::models::ExchangeRateInfo>> fetched_rate;
    // Why a draft is stored without its rate: the failed fetch, reported as the missing rate.
    std::optional<Error> rate_error;
    // Derived from both the sale date and the issue date, so it can differ from the issue date
    // that the fetch after the commit uses.
    std::string rate_date;
    // Decides more than the stored state: when a rate that was asked for cannot be fetched, a
    // draft is still stored, while any other status makes the creation fail.
    InitialStatus status = InitialStatus::Draft;
};

namespace {

using namespace db::models;
using db::Direction;
using db::DocumentKind;
using db::InvoiceType;
using db::Row;

constexpr std::string_view create_target = "app_lib::commands::invoices::create";

// A refusal that is also logged at WARN under the create target.
Error warned(std::string_view prefix, Error error) {
    log::warn(create_target, "{}{}", prefix, error.text());
    return error;
}

// Reads the finished state of the pass, so it must run after write has set the number, amounts,
// payment, buyer and rates. The three exchange rate columns are filled or left empty together. A
// document that is not issued is Local whatever its status; an issued one is ReadyToSend or Draft.
// A pro-forma also starts with the status Pending.
Result<void> insert_invoice_row(db::Connection& connection, const PreparedInvoice& p, std::int64_t company_id) {
    const auto& q = p.payload;
    const auto& rate = q.exchange_rate_info;
    store::NewInvoiceRow row{
        .direction = p.direction,
        .invoice_type = p.type,
        .invoice_number = p.number,
        .issue_date = q.issue_date,
        .sale_date = q.sale_date,
        .period_start = q.period_start,
        .period_end = q.period_end,
        .due_date = q.due_date,
        .contractor_id = p.contractor_id,
        .currency_code = p.currency,
        .exchange_rate = rate ? std::optional<double>(rate->rate) : std::nullopt,
        .exchange_rate_date = rate ? std::optional<std::string>(rate->date) : std::nullopt,
        .exchange_rate_table_no = rate ? rate->table_no : std::nullopt,
        .vat_exchange_rate = q.vat_exchange_rate,
        .net_total = p.amounts.net_total,
        .vat_total = p.amounts.vat_total,
        .gross_total = p.amounts.gross_total,
        .payment_method = p.payment.method,
        .is_paid = q.is_paid,
        .payment_date = q.payment_date,
        .payment_description = p.payment.description,
        .is_split_payment = q.is_split_payment.value_or(false),
        .use_iban = q.use_iban.value_or(false),
        .is_cash_accounting = q.is_cash_accounting,
        .is_self_billing = q.is_self_billing,
        .is_reverse_charge = q.is_reverse_charge,
        .issue_place = q.issue_place,
        .margin_procedure_type = q.margin_procedure_type,
        .notes = q.notes,
        .correction_reason = q.correction_reason,
        .correction_type = q.correction_type,
        .correction_period = q.correction_period,
        .company_id = company_id,
        .ksef_status = p.direction != Direction::Issued         ? db::KsefStatus::Local
                       : p.status == InitialStatus::ReadyToSend ? db::KsefStatus::ReadyToSend
                                                                : db::KsefStatus::Draft,
        .contractor = p.snapshot,
        .document_kind = p.proforma ? DocumentKind::Proforma : DocumentKind::Invoice,
        .proforma_status = p.proforma ? std::optional(db::ProformaStatus::Pending) : std::nullopt,
    };
    return store::insert_invoice(connection, row);
}

// Steps 17.1 and 17.2: the row and its child rows, read back on the same connection.
Result<InvoiceWithDetails> write_rows(db::Connection& c, const PreparedInvoice& p) {
    const std::int64_t company_id = p.company_id;
    TRY(insert_invoice_row(c, p, company_id));
    // Must be read straight after the invoice insert: the child inserts below would replace the
    // connection's last row id, and they all need this one.
    const std::int64_t id = c.last_insert_rowid();
    TRY(insert_invoice_bank_accounts(c, id, p.accounts, p.account_ids));
    if (p.contractor_id) TRY(registers::adopt_shared_contractor(c, *p.contractor_id, company_id));
    TRY(insert_line_items(c, id, p.lines, p.prices, p.amounts, p.stated));
    TRY(insert_vat_summary(c, id, p.amounts));
    TRY(save_invoice_order(c, id, p.payload.order));
    // Links the same advance ids from which prepare derived the deduction lines, so the links and
    // the deducted lines describe the same advances.
    if (p.type == InvoiceType::Settlement)
        TRY(insert_advance_links(c, p.payload.advance_invoice_ids.value(), id, company_id));
    // A correction can point to originals stored here and to references given as data, so both
    // lists are written.
    if (is_correcting(p.type)) {
        TRY(insert_correction_links(c, p.payload.original_invoice_ids.value(), id, company_id, p.direction));
        TRY(insert_external_correction_ref(c, p.payload.corrected_invoice_refs.value(), id));
    }
    if (!p.payload.additional_subjects.empty())
        TRY(additional_subjects::insert_additional_subjects(c, store::invoice_subjects, id,
                                                            p.payload.additional_subjects, p.party_policy));
    TRY(store::store_payment_adjustments(c, id, p.adjustments));
    // Drafts and received documents skip this. It runs on the transaction's connection, next to
    // the rows that carry the number.
    if (p.status == InitialStatus::ReadyToSend && p.direction == Direction::Issued)
        claim_invoice_number(c, p.number, "recurring", company_id, id);
    // Reads the uncommitted rows through the same connection. A failed read is returned as an
    // error, which makes the transaction roll back, so a document that cannot be loaded is not
    // left stored.
    auto loaded = load_invoice_full(c, company_id, id);
    if (!loaded) return fail(loaded.error().context("Nie udało się odczytać zapisanego dokumentu — zapis wycofany"));
    return loaded;
}

// After the commit: the NBP rate of the issue date, best effort.
CreatedInvoice store_rate_after_commit(InvoiceWithDetails stored, const PreparedInvoice& p, const db::Pool& pool,
                                       ExchangeRateSource& rates) {
    // Nothing here can undo the document, so each failure returns the stored copy with the error
    // beside it instead of failing the call. The id is copied out first because stored is moved
    // into the result.
    const std::int64_t company_id = p.company_id;
    const std::int64_t id = stored.invoice.id;
    // The network call comes after the transaction has ended, so a slow answer holds up no other
    // writer.
    auto rate = rates.fetch(p.currency, p.payload.issue_date);
    if (!rate) {
        log::warn(create_target, "Failed to fetch NBP rate for new document {} ({} {}): {}", id, p.currency,
                  p.payload.issue_date, rate.error().text());
        return {std::move(stored), std::move(rate.error()), {}};
    }
    auto changed = store_nbp_rate(pool, *rate, id, company_id);
    if (!changed) {
        log::warn(create_target, "Failed to store NBP rate for new document {}: {}", id, changed.error().text());
        return {std::move(stored), std::move(changed.error()), {}};
    }
    // Exactly one row must change. With 0 the update met no row, and the caller is told that the
    // rate was not saved even though the statement itself succeeded.
    if (*changed != 1) {
        std::string text = fmt::format("Kurs NBP nie został zapisany ({} wierszy dla id={})", *changed, id);
        log::warn(create_target, "{}", text);
        return {std::move(stored), Error(std::move(text)), {}};
    }
    // The copy in hand was read before the rate was written, so it is loaded again. If that fails,
    // the rate is still in the database: the failure is logged, no rate error is reported, and the
    // older copy is returned.
    auto reloaded = load_invoice_by_id(pool, company_id, id);
    if (!reloaded) {
        log::warn(create_target,
                  "create_invoice: dokument {} (id={}) zapisany z kursem NBP, ale ponowny odczyt nie powiódł się — "
                  "wynik bez kursu: {}",
                  stored.invoice.invoice_number, id, reloaded.error().text());
        return {std::move(stored), std::nullopt, {}};
    }
    return {std::move(*reloaded), std::nullopt, {}};
}

} // namespace

// Runs the work between begin and commit on one pooled connection. Immediate mode takes the write
// lock at the start, so what the work reads cannot be changed by another writer before it writes.
// The work must use the connection it is given, as statements on another one would fall outside
// the transaction. An error from it leads to a rollback, a value to a commit.
Result<InvoiceWithDetails>
in_write_transaction(const db::Pool& pool, std::string_view begin_context, std::string_view commit_context,
                     const std::function<Result<InvoiceWithDetails>(db::Connection&)>& work) {
    auto connection = pool->acquire();
    if (!connection) return fail(util::logged_error(connection.error().context(begin_context)));
    // Declared after the connection so that it is destroyed before it. Both are gone when the
    // function returns, which frees the connection for the reads that follow the commit.
    auto transaction = db::Transaction::begin(**connection, db::Begin::Immediate);
    if (!transaction) return fail(util::logged_error(transaction.error().context(begin_context)));
    auto written = work(transaction->connection());
    if (!written) {
        // A failed rollback is only logged; the caller gets the work's own error, which says why
        // the document was refused.
        if (auto rolled_back = transaction->rollback(); !rolled_back)
            log::error(create_target, "create_invoice: rollback tworzenia dokumentu nie powiódł się: {}",
                       rolled_back.error().text());
        return written;
    }
    // The written value counts only once the commit succeeds. If it fails, the details already
    // read back are dropped and the error is returned.
    if (auto committed = transaction->commit(); !committed)
        return fail(util::logged_error(committed.error().context(commit_context)));
    return written;
}

// The move constructor and destructor are defined here, after PreparedInvoice, because unique_ptr
// needs the complete type to delete it. A moved-from object holds null, and write and finish
// dereference the pointer unchecked, so neither may be called on it.
InvoiceCreation::InvoiceCreation(std::unique_ptr<PreparedInvoice> prepared) : p_(std::move(prepared)) {}
InvoiceCreation::InvoiceCreation(InvoiceCreation&&) noexcept = default;
InvoiceCreation::~InvoiceCreation() = default;

// Does the work that needs no write lock, in an order where cheap refusals come before database
// reads and the network call. The source is consulted only during this call: a copy or a source
// document supplies the country rules, and an empty source leaves the default policy and a strict
// check of the buyer's country.
Result<InvoiceCreation> InvoiceCreation::prepare(CreateInvoicePayload payload, const CreateSource& source,
                                                 const db::Pool& pool, ExchangeRateSource& rates,
                                                 std::int64_t company_id, InitialStatus status) {
    auto prepared = std::make_unique<PreparedInvoice>();
    PreparedInvoice& p = *prepared;
    p.company_id = company_id;
    p.status = status;
    // 1. Defaults.
    p.currency = payload.currency_code.value_or("PLN");
    p.method = payload.payment_method.value_or("transfer");
    p.direction = payload.direction.value_or(Direction::Issued);
    p.type = payload.invoice_type.value_or(InvoiceType::Vat);
    // Only an explicit request makes a pro-forma; an absent kind means an ordinary invoice.
    p.proforma = payload.requested_document_kind == DocumentKind::Proforma;
    p.foreign = util::to_upper_ascii(p.currency) != "PLN";

    // Values no document can carry are refused before anything else is decided.
    if (auto checked = validate_line_count(payload.line_items.size()); !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    if (auto checked = db::validate_payload_values(payload); !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    if (auto checked = db::normalize_payload_nips(payload); !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    // 2. Payment method ("other" waits for the bank accounts).
    if (p.method != "other")
        if (auto checked = ksef::xml_parser::validate_payment_method(p.method, payload.payment_description); !checked)
            return fail(warned("create_invoice payment method validation failed: ", checked.error()));
    // 3.-4. Annotations and line codes.
    if (auto checked = validate_invoice_flags(payload); !checked)
        return fail(warned("create_invoice annotation validation failed: ", checked.error()));
    if (auto checked = validate_gtu_codes(payload); !checked)
        return fail(warned("create_invoice line item validation failed: ", checked.error()));
    // 5.-6. Deposits and settlement items.
    p.deposit = build_deposit_lines(payload.invoice_type, payload.line_items);
    auto kept = payment_adjustments::keep_manual_adjustments(payload.payment_adjustments, p.deposit);
    if (!kept) return fail(warned("create_invoice payment adjustment validation failed: ", kept.error()));
    p.adjustments = std::move(*kept);
    // 7. Contractor fields.
    if (auto checked = validate_contractor_fields(payload); !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    // 8. Additional parties.
    if (const auto* bare = std::get_if<BareCountryCode>(&source)) {
        p.party_policy = additional_subjects::CountryCodePolicy::derived();
        p.source_gives_country = bare->code.has_value();
        p.source_country = bare->code;
    } else if (const auto* document = std::get_if<const SourceDocumentInfo*>(&source)) {
        p.party_policy = additional_subjects::CountryCodePolicy::previous_codes((*document)->podmiot3_countries);
        p.source_gives_country = (*document)->contractor_country_code.has_value();
        p.source_country = (*document)->contractor_country_code;
    }
    TRY(additional_subjects::validate_additional_subjects(payload.additional_subjects, p.party_policy));
    // 9. Deduction lines of a settlement invoice.
    p.lines = payload.line_items;
    // Deductions are appended to the copy in p.lines and not to the payload. With 3 typed lines
    // and 2 deductions, p.lines has 5 entries and payload.line_items still 3, which is the list
    // the imported figures are compared with.
    if (p.type == InvoiceType::Settlement && payload.advance_invoice_ids.has_value() &&
        !payload.advance_invoice_ids.value().empty()) {
        auto deductions = TRY(derive_deduction_lines(payload.line_items, payload.advance_invoice_ids.value(),
                                                     p.currency, pool, company_id));
        p.lines.insert(p.lines.end(), deductions.begin(), deductions.end());
    }
    // The rate of step 14 is fetched now: no network call while the write lock is held.
    p.rate_date = stated_rate_date(payload.sale_date, payload.issue_date);
    // Leaves three states for write: empty when no rate was asked for, an error when the fetch
    // failed, or a rate. A failure is not judged here, because its effect depends on the status
    // and on whether the payload has its own rate.
    if (p.foreign && asks_stated_date_rate(payload)) p.fetched_rate.emplace(rates.fetch(p.currency, p.rate_date));
    // Comes last because the steps above still read the payload; from here on it must be reached
    // through p.
    p.payload = std::move(payload);
    return InvoiceCreation(std::move(prepared));
}

// Steps 10 to 17.2 run in the caller's write transaction: the duplicate
// check, the number and the buyer hold until the document is stored,
// whoever else writes.
Result<InvoiceWithDetails> InvoiceCreation::write(db::Connection& c) {
    // Works on the prepared state in place, so later steps and the row see the number and rates
    // set here. An error from any step is returned to the transaction's owner, who has to roll
    // back.
    PreparedInvoice& p = *p_;
    auto& payload = p.payload;
    const std::int64_t company_id = p.company_id;
    // 10. Duplicates and number. A pro-forma takes the next number of its own
    // series here, under the write lock, so two creations never share one.
    if (p.proforma) {
        // Replaces any number the payload brought. The result is checked like a typed number,
        // since it did not exist when prepare checked the payload's values.
        payload.invoice_number = TRY(recurring::proformas::allocate_proforma_number(c, company_id));
        TRY(db::check_invoice_number(*payload.invoice_number));
    }
    // The search needs a number that was given, so one allocated below is not looked up here. A
    // pro-forma is left out because its number comes from its own series, and allow_duplicate
    // skips the search altogether.
    if (!payload.allow_duplicate && payload.invoice_number && !p.proforma) {
        auto nip = TRY(resolve_contractor_nip(c, payload, company_id));
        auto match = TRY(find_duplicate_invoice(c, *payload.invoice_number, p.direction, view_of(nip),
                                                view_of(payload.contractor_name), company_id, DocumentKind::Invoice,
                                                std::nullopt));
        if (match) {
            Error taken(ErrorKind::Duplicate,
                        fmt::format("Faktura o numerze {} już istnieje (id: {}, data: {}, status: {})",
                                    *payload.invoice_number, match->id, match->issue_date,
                                    db::to_text(match->ksef_status)));
            // Ties the refusal to the number, so a caller can tell which input to change without
            // reading the message.
            taken.field = "invoice_number";
            return fail(std::move(taken));
        }
    }
    // By now a pro-forma has its number in the payload, so a new one is allocated only for an
    // invoice that came without one.
    p.number =
        payload.invoice_number ? *payload.invoice_number : TRY(allocate_auto_invoice_number(c, company_id, p.type));
    // 11. Prices and amounts.
    p.prices = TRY(normalize_line_price_mode(p.lines));
    // The typed lines are compared: a settlement's deduction lines come after them.
    if (p.source) p.stated = figures_if_unchanged(*p.source, payload.line_items).value_or(StatedAmounts{});
    // Needs the prices and the stated figures from the steps above. The range check follows at
    // once, on totals that already include the deduction lines.
    p.amounts = compute_invoice_amounts(p.lines, p.prices, p.stated);
    if (auto checked = amounts_out_of_range(p.amounts); !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    // 12. Bank accounts, then the payment method with them.
    {
        // Resolved before the payment method because its check takes the account snapshots. The
        // snapshots and their source ids come from one result and are stored together.
        auto resolved = TRY(resolve_payload_bank_accounts(c, payload, company_id));
        p.accounts = std::move(resolved.snapshots);
        p.account_ids = std::move(resolved.source_ids);
    }
    // For "other" this is the first check, as prepare let it through; the remaining methods are
    // checked a second time, now with the accounts known.
    auto payment =
        ksef::xml_parser::normalize_invoice_payment_method(p.method, payload.payment_description, p.accounts);
    if (!payment) return fail(warned("create_invoice payment method validation failed: ", payment.error()));
    p.payment = PaymentMethodChoice{p.method, std::move(*payment)};
    // 13. Buyer.
    if (payload.contractor_id) {
        // A buyer given by id is loaded from the register for this company, and the buyer fields
        // typed in the payload do not enter the snapshot.
        p.snapshot = TRY(load_contractor_for_invoice(c, *payload.contractor_id, company_id));
        p.contractor_id = payload.contractor_id;
    } else if ((p.snapshot = contractor_snapshot_from_payload(payload))) {
        // The assignment in the condition is also the test: a payload that yields no snapshot
        // skips this block. The source's country is dereferenced only when its flag says there is
        // one; otherwise the typed code gets the strict check.
        p.snapshot->country_code =
            TRY(p.source_gives_country ? validate_country_code_if_changed(p.snapshot->country_code, *p.source_country)
                                       : validate_country_code(p.snapshot->country_code));
        TRY(db::models::normalize_snapshot_address_lines(*p.snapshot));
    }
    // 14. Exchange rate.
    if (p.fetched_rate && payload.exchange_rate_info && !p.source) {
        // An issued invoice that gives its rate but not its VAT rate states
        // its VAT in złoty at NBP's rate of that day: the given rate itself
        // when it is NBP's, else NBP's; a document read from a file keeps
        // what it states.
        auto& fetched = *p.fetched_rate;
        // Only the VAT rate changes here. With a given rate of 4.30 and a fetched 4.25, the
        // invoice keeps 4.30 as its exchange rate and states its VAT at 4.25.
        if (fetched) {
            log::info(create_target, "create_invoice: VAT in PLN at the NBP rate for {} ({}): {} ({}, {})", p.currency,
                      p.rate_date, fetched->rate, fetched->date, fetched->table_no.value_or(""));
            payload.vat_exchange_rate = fetched->rate;
        } else {
            Error failure = fetched.error().context(fmt::format("Nie udało się pobrać kursu NBP dla {}", p.currency));
            // A draft goes on with the rate it was given. The rate_error field stays empty, as the
            // exchange rate itself is not missing, so the validation below still insists on one.
            if (p.status != InitialStatus::Draft) return fail(std::move(failure));
            log::warn(create_target, "create_invoice: draft stored without the rate of its VAT in PLN: {}",
                      failure.text());
        }
    } else if (p.fetched_rate && !payload.exchange_rate_info) {
        auto& fetched = *p.fetched_rate;
        if (!fetched) {
            Error failure = fetched.error().context(fmt::format("Nie udało się pobrać kursu NBP dla {}", p.currency));
            // A document that goes straight to the queue needs its rate; a
            // draft is kept without one, and the missing rate is reported.
            if (p.status != InitialStatus::Draft) return fail(std::move(failure));
            log::warn(create_target, "create_invoice: draft stored without an exchange rate: {}", failure.text());
            // Recording the error has two effects: the validation below accepts the missing rate,
            // and finish reports this error instead of asking again.
            p.rate_error = std::move(failure);
        } else {
            log::info(create_target, "create_invoice: auto-fetched NBP rate for {} ({}): {} ({}, {})", p.currency,
                      p.rate_date, fetched->rate, fetched->date, fetched->table_no.value_or(""));
            // A fetched 4.25 becomes the exchange rate and, on an issued invoice with no stated
            // VAT rate, the VAT rate too. If the payload states 4.20 for VAT, that value stays.
            payload.exchange_rate_info = *fetched;
            // The NBP rate an issued invoice takes is also the rate its VAT
            // is stated in złoty at, unless the payload states one; a
            // document read from a file keeps what it states.
            if (p.direction == Direction::Issued && !p.source && !payload.vat_exchange_rate)
                payload.vat_exchange_rate = fetched->rate;
        }
    }
    // Runs after both rate branches so that it judges the rates that will be stored, not those
    // that were typed.
    if (auto checked = validate_exchange_rate(payload, p.rate_error ? MissingRate::Allowed : MissingRate::Refused);
        !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    const std::optional<double> rate =
        payload.exchange_rate_info ? std::optional(payload.exchange_rate_info->rate) : std::nullopt;
    // Amounts can fit in their own currency and not after conversion: 1,000,000 at 4.25 is
    // 4,250,000. The check therefore gets both rates, since VAT may be converted at a different
    // one.
    if (auto checked = converted_amounts_out_of_range(p.amounts, {rate, payload.vat_exchange_rate}); !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    if (auto checked = payment_adjustments::settlement_out_of_range(
            p.amounts.gross_total, payment_adjustments::items_to_store(p.deposit, p.adjustments), {rate});
        !checked)
        return fail(warned("create_invoice validation failed: ", checked.error()));
    // 15. Saving the buyer, in the document's transaction: a document that is
    // not stored leaves no contractor behind either.
    if (payload.save_contractor && !p.contractor_id) {
        // Runs after all the checks and before the rows, which store the resulting id. A buyer
        // that already has an id is not saved again. Without a snapshot there is nothing to save,
        // and the document is stored without a contractor id.
        if (!p.snapshot)
            log::warn(create_target, "save_contractor=true but snapshot is None; validation should have caught this");
        else
            p.contractor_id = TRY(registers::contractors::upsert_contractor_by_nip(c, *p.snapshot, company_id));
    }
    // 16.-17.2. The rows, read back.
    auto written = write_rows(c, p);
    // Only logs; the returned error is what makes the owner of the transaction roll back.
    if (!written)
        log::warn(create_target, "create_invoice: tworzenie dokumentu wycofane w całości: {}", written.error().text());
    return written;
}

// Call it after the commit, with the details that write returned. A domestic document passes
// through unchanged, one with a recorded rate error carries that error, and any other foreign one
// goes on to the rate lookup.
CreatedInvoice InvoiceCreation::finish(InvoiceWithDetails stored, const db::Pool& pool,
                                       ExchangeRateSource& rates) const {
    // NBP did not answer before the commit: it is not asked again now.
    CreatedInvoice created = !p_->foreign     ? CreatedInvoice{std::move(stored), std::nullopt, {}}
                             : p_->rate_error ? CreatedInvoice{std::move(stored), p_->rate_error, {}}
                                              : store_rate_after_commit(std::move(stored), *p_, pool, rates);
    // Appends one entry for each price in line order, so entries for typed lines come before those
    // for deduction lines.
    for (const auto& price : p_->prices) created.line_snaps.push_back(price.reproduced_gross);
    return created;
}

Result<CreatedInvoice> create_invoice_core(CreateInvoicePayload payload, const CreateSource& source,
                                           const db::Pool& pool, ExchangeRateSource& rates, std::int64_t company_id,
                                           InitialStatus status) {
    // The phases must run in this order. A refusal in prepare returns before a write transaction
    // is opened, and finish is reached only after a successful commit.
    auto creation = TRY(InvoiceCreation::prepare(std::move(payload), source, pool, rates, company_id, status));
    auto stored = TRY(in_write_transaction(pool, "Nie udało się rozpocząć transakcji tworzenia dokumentu",
                                           "Nie udało się zatwierdzić tworzenia dokumentu",
                                           [&](db::Connection& c) { return creation.write(c); }));
    return creation.finish(std::move(stored), pool, rates);
}

Result<CreatedInvoice> create_imported_invoice(CreateInvoicePayload payload, SourceFigures source, const db::Pool& pool,
                                               ExchangeRateSource& rates, std::int64_t company_id) {
    auto creation = TRY(InvoiceCreation::prepare(std::move(payload), std::monostate{}, pool, rates, company_id));
    // Has to be set between prepare and write: write reads it to keep the document's own figures
    // and to leave its stated rates alone. Set later, the import would be computed and rated like
    // a typed invoice.
    creation.p_->source = std::move(source);
    auto stored = TRY(in_write_transaction(pool, "Nie udało się rozpocząć transakcji tworzenia dokumentu",
                                           "Nie udało się zatwierdzić tworzenia dokumentu",
                                           [&](db::Connection& c) { return creation.write(c); }));
    return creation.finish(std::move(stored), pool, rates);
}

// Gathers what a source document contributes to the country checks: its buyer country and the
// codes of its additional parties. Each of the two reads borrows its own connection and gives it
// back when its lambda ends, so this function never holds two at once.
Result<SourceDocumentInfo> check_source_document(const db::Pool& pool, std::int64_t company_id,
                                                 std::int64_t source_invoice_id) {
    auto row = [&]() -> Result<std::optional<std::optional<std::string>>> {
        auto connection = TRY(pool->acquire());
        return store::read_buyer_country(*connection, source_invoice_id, company_id);
    }();
    if (!row) return fail(util::logged_error(row.error().context("Nie udało się odczytać dokumentu źródłowego")));
    // The outer optional is empty when no such document exists for this company; an empty inner
    // one means a document with no stored buyer country, which is accepted. Both reasons for a
    // missing document give the same message.
    if (!*row) return fail(ErrorKind::NotFound, "Dokument źródłowy nie istnieje lub nie należy do aktywnej firmy");
    // This read goes by the invoice id alone, so it must stay behind the company check above.
    auto parties = [&]() -> Result<additional_subjects::Podmiot3CountryMap> {
        auto connection = TRY(pool->acquire());
        return additional_subjects::invoice_podmiot3_countries(*connection, source_invoice_id);
    }();
    if (!parties) return fail(std::move(parties.error()));
    SourceDocumentInfo info{**row, std::move(*parties)};
    return info;
}

Result<CreatedInvoice> create_invoice_entry(CreateInvoicePayload payload, const db::Pool& pool,
                                            ExchangeRateSource& rates, const SourceTemplates& templates,
                                            std::int64_t company_id, InitialStatus status) {
    // Two sources would give two competing sets of country codes, so the payload is refused before
    // either is read.
    if (payload.derived_from_invoice_id && payload.derived_from_template_id)
        return fail("Payload wskazuje dwa dokumenty źródłowe naraz — podaj fakturę albo szablon.");
    if (payload.derived_from_invoice_id) {
        auto info = TRY(check_source_document(pool, company_id, *payload.derived_from_invoice_id));
        // Passes a pointer to a local, which is valid because the whole creation finishes inside
        // this call.
        return create_invoice_core(std::move(payload), &info, pool, rates, company_id, status);
    }
    if (payload.derived_from_template_id) {
        const std::int64_t template_id = *payload.derived_from_template_id;
        // Three outcomes are kept apart: a failed read is logged and returned with context, a
        // template this company cannot use gives NotFound, and otherwise the creation goes on.
        auto found = templates.in_use(company_id, template_id);
        if (!found)
            return fail(util::logged_error(found.error().context("Nie udało się odczytać szablonu źródłowego")));
        if (!*found) return fail(ErrorKind::NotFound, "Szablon nie istnieje lub nie należy do aktywnej firmy");
        auto parties = templates.podmiot3_countries(template_id);
        if (!parties) return fail(std::move(parties.error()));
        // A template passes no buyer country, so a typed buyer's code is checked strictly, while
        // the additional parties are judged by the template's codes.
        SourceDocumentInfo info{std::nullopt, std::move(*parties)};
        return create_invoice_core(std::move(payload), &info, pool, rates, company_id, status);
    }
    // With no source at all, the empty alternative leaves the default party policy and the strict
    // buyer check in place.
    return create_invoice_core(std::move(payload), std::monostate{}, pool, rates, company_id, status);
}

} // namespace app_lib::invoices
