/*
 * Builds one bank payment file from selected received invoices and reports which were left out and
 * why. Each invoice is read, checked and turned into a transfer or a skip entry; plain Elixir
 * transfers then pass the white-list journal, and the format's builder turns the rest into bytes.
 * A reason concerning one invoice only skips it, while a failed read of invoice data ends the
 * whole export. The command wrapper takes the company and pool from the application state and
 * writes the file last. The row readers and payability checks also stand on their own for other
 * payment code.
 */
#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/payment_file.hpp"
#include "db/enum_columns.hpp"
#include "db/models/invoice.hpp"
#include "db/pool.hpp"
#include "identifiers/nip.hpp"
#include "identifiers/nrb.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/documents.hpp"
#include "invoices/mapping.hpp"
#include "invoices/store.hpp"
#include "invoices/whitelist_accounts.hpp"
#include "payment_file/elixir.hpp"
#include "payment_file/sepa.hpp"
#include "registers/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"
#include "whitelist/account_status.hpp"
#include "whitelist/mod.hpp"

namespace app_lib::commands::payment_file {

namespace {

using db::models::BankAccountSnapshot;
using whitelist::WhitelistDecision;

constexpr std::string_view payment_file_export_target = "app_lib::commands::payment_file";

// Adds the column name and invoice id to a read error. For a column that may be NULL, T has to be
// an optional, as with `due_date`.
template <class T> Result<T> read_column(const db::Row& row, std::string_view column, std::int64_t invoice_id) {
    auto value = row.get<T>(column);
    if (!value) return fail(value.error().context(fmt::format("Błąd odczytu {} faktury {}", column, invoice_id)));
    return value;
}

// ---- formats

struct PaymentFileBuilder {
    // Used twice: to select the company's accounts and as the exact currency code an invoice must
    // carry to be payable in this format.
    std::string_view currency;
    Result<std::string> (*build)(const std::vector<app_lib::payment_file::PaymentTransfer>&);
    std::string (*file_name)(std::string_view date_digits);
};

// Keeps currency, builder and file name of a format together, so a new format needs an entry here
// and a case in the switch. The entries are static because callers receive a reference.
const PaymentFileBuilder& builder_of(PaymentFormat format) {
    static const PaymentFileBuilder elixir{"PLN", app_lib::payment_file::build_elixir_file,
                                           app_lib::payment_file::elixir_file_name};
    static const PaymentFileBuilder elixir_mpp{"PLN", app_lib::payment_file::build_elixir_mpp_file,
                                               app_lib::payment_file::elixir_mpp_file_name};
    static const PaymentFileBuilder sepa{"EUR", app_lib::payment_file::build_sepa_file,
                                         app_lib::payment_file::sepa_file_name};
    switch (format) {
    case PaymentFormat::Elixir: return elixir;
    case PaymentFormat::ElixirMpp: return elixir_mpp;
    case PaymentFormat::Sepa: return sepa;
    }
    // Reached only with a value outside the enumerators, since the switch returns for all three.
    return elixir;
}

// ---- the company's own account

struct CompanyAccountRow {
    std::optional<std::string> account_number;
    std::optional<std::string> iban;
    std::string currency_code;
};

// Absent, blank and unconvertible text all give nullopt, so the caller can simply try the next
// candidate.
std::optional<std::string> iban_of(const std::optional<std::string>& text) {
    if (!text || util::is_blank(*text)) return std::nullopt;
    return app_lib::identifiers::to_iban(util::trim(*text));
}

// The first usable account in query order: an IBAN for SEPA, the NRB of a PLN
// account otherwise.
std::optional<std::string> find_company_account_for_payment_file(const std::vector<CompanyAccountRow>& rows,
                                                                 PaymentFormat format) {
    // A later row is tried only when the current one yields nothing. For the domestic formats a
    // row in another currency is passed over even if its number is a valid NRB; the SEPA branch
    // does not look at the currency code.
    for (const auto& row : rows) {
        if (format == PaymentFormat::Sepa) {
            if (auto iban = iban_of(row.iban)) return iban;
            if (auto iban = iban_of(row.account_number)) return iban;
        } else if (row.currency_code == "PLN") {
            if (auto nrb = app_lib::identifiers::pick_valid_nrb(row.account_number, row.iban)) return nrb;
        }
    }
    return std::nullopt;
}

Result<std::optional<std::string>> company_account(const db::Pool& pool, std::int64_t company_id,
                                                   PaymentFormat format) {
    // The lambda gathers the failures of taking a connection and of running the query, so both get
    // the same context text below. It also gives the connection back before the rows are examined.
    auto rows = [&]() -> Result<std::vector<std::optional<CompanyAccountRow>>> {
        auto connection = TRY(pool->acquire());
        return registers::select_accounts_for_currency(
            *connection, company_id, builder_of(format).currency,
            [](const db::Row& row) -> Result<std::optional<CompanyAccountRow>> {
                auto number = row.get<std::optional<std::string>>("account_number");
                auto iban = row.get<std::optional<std::string>>("iban");
                auto currency = row.get<std::string>("currency_code");
                // The optional inside the Result separates a row to ignore from a query that
                // failed: one damaged account does not block payment from another.
                if (!number || !iban || !currency) return std::nullopt; // an unreadable row gives no account
                return CompanyAccountRow{*number, *iban, *currency};
            });
    }();
    if (!rows) return fail(rows.error().context("Błąd odczytu konta firmy"));
    std::vector<CompanyAccountRow> readable;
    for (auto& row : *rows)
        if (row) readable.push_back(std::move(*row));
    // Finding no usable account is not an error here; export_invoice turns it into a skip reason
    // for the invoices that get that far.
    return find_company_account_for_payment_file(readable, format);
}

// ---- the white-list journal

// For each invoice id, the accounts of its supplier that the journal marks not
// listed.
Result<std::unordered_map<std::int64_t, std::vector<std::string>>>
not_listed_accounts(const db::Pool& pool, std::int64_t company_id, const std::vector<std::int64_t>& invoice_ids) {
    // Invoices without a not-listed account have no entry at all, so a failed find means nothing
    // was flagged. One invoice can have several flagged numbers.
    std::unordered_map<std::int64_t, std::vector<std::string>> flagged;
    for (const auto& [invoice_id, statuses] :
         TRY(app_lib::invoices::invoice_whitelist_view(pool, company_id, invoice_ids)))
        for (const auto& status : statuses)
            if (status.check.state == whitelist::WhitelistCheckState::NotListed)
                flagged[invoice_id].push_back(status.nrb);
    return flagged;
}

// ---- one invoice

struct Exported {
    app_lib::payment_file::PaymentTransfer transfer;
    // Carried beside the transfer because the journal and the user's decisions are looked up by
    // invoice id.
    std::int64_t invoice_id = 0;
};

// Holds what stays the same for each invoice of one export. Nearly everything is a reference, so
// the objects it is built from must outlive it; export_payment_file_core keeps them as locals or
// parameters.
struct ExportContext {
    const db::Pool& pool;
    std::int64_t company_id;
    PaymentFormat format;
    const std::unordered_map<std::int64_t, WhitelistDecision>& decisions;
    const std::optional<std::string>& company_account;
    const std::string& payer_name;
    const std::string& payer_address;
    const std::string& today;
};

// A transfer, or the reason the invoice is left out (in `skipped`); an error
// ends the export.
Result<std::optional<Exported>> export_invoice(const ExportContext& c, std::int64_t invoice_id,
                                               PaymentFileSummary& summary) {
    namespace pf = app_lib::payment_file;
    // The split-payment format splits each transfer. Plain Elixir splits only an invoice whose
    // decision is SplitPayment, and SEPA none.
    bool split = c.format == PaymentFormat::ElixirMpp;
    if (c.format == PaymentFormat::Elixir)
        if (auto it = c.decisions.find(invoice_id); it != c.decisions.end())
            split = it->second == WhitelistDecision::SplitPayment;

    std::string number;
    std::optional<db::models::ContractorSnapshot> supplier;
    // Kept as Results so that a read error can wait: an unreadable VAT total matters only to a
    // split transfer, and an unreadable due date only to an invoice that was not skipped.
    Result<double> vat_total = 0.0;
    Result<std::optional<std::string>> due_date = std::nullopt;
    PayableCheck payable;
    {
        auto read = TRY(read_payment_invoice(c.pool, c.company_id, invoice_id));
        // A view of the statement held by `read`, valid only inside this block; whatever is needed
        // later is copied to the variables above.
        const db::Row row = read.row();
        number = TRY(read_invoice_number(row, invoice_id));
        // A refusal is only noted here and acted on after the block, when the invoice number for
        // the skip entry is known and the connection is back in the pool.
        payable = TRY(check_payable_invoice(row, invoice_id, builder_of(c.format).currency));
        supplier = invoices::map_contractor_snapshot(row);
        // Read now so the row's connection goes back before the accounts are
        // loaded.
        vat_total = read_column<double>(row, "vat_total", invoice_id);
        due_date = read_column<std::optional<std::string>>(row, "due_date", invoice_id);
    }
    // Records the reason and returns an empty success, which lets the export go on with the next
    // invoice. It captures `number` by reference, so it is usable only once that has been read.
    auto skip = [&](std::string reason) -> Result<std::optional<Exported>> {
        summary.skipped.push_back({invoice_id, number, std::move(reason)});
        return std::nullopt;
    };
    // The first reason found is the only one reported: an invoice already paid that also lacks an
    // account is listed as paid.
    if (payable.refusal) return skip(*payable.refusal);
    if (!supplier) return skip("brak danych dostawcy");

    const auto accounts = TRY(invoices::load_invoice_bank_accounts(c.pool, invoice_id));
    std::optional<BankAccountSnapshot> supplier_account;
    // The first account of a kind other than "other" is the payee's. If there is none, the
    // optional stays empty and the look-ups below report a missing account.
    for (const auto& account : accounts)
        if (account.kind != "other") {
            supplier_account = account;
            break;
        }

    pf::PaymentTransfer transfer;
    if (c.format == PaymentFormat::Sepa) {
        if (!c.company_account) return skip("brak poprawnego konta firmy (IBAN)");
        auto recipient = recipient_iban(supplier_account);
        // The error here carries a reason text for the user, so it becomes a skip entry and does
        // not end the export.
        if (!recipient) return skip(recipient.error().text());
        transfer.accounts = pf::SepaAccounts{*c.company_account, recipient->iban, recipient->bic};
    } else {
        if (!c.company_account) return skip("brak poprawnego rachunku firmy (PLN)");
        // The status is mapped to a reason one by one; a number that cannot be brought to NRB form
        // is reported as a foreign account.
        const auto nrb = bank_account_nrb(supplier_account);
        switch (nrb.status) {
        case NrbStatus::Missing: return skip("brak konta odbiorcy");
        case NrbStatus::Malformed: return skip("rachunek zagraniczny");
        case NrbStatus::BadChecksum: return skip("niepoprawny numer rachunku odbiorcy");
        case NrbStatus::Valid: break;
        }
        transfer.accounts = pf::DomesticAccounts{*c.company_account, nrb.nrb};
    }

    if (split) {
        // The postponed read error surfaces here, where the VAT amount is needed for the first
        // time.
        if (!vat_total) return fail(vat_total.error());
        const auto vat_grosze = app_lib::payment_adjustments::to_grosze(*vat_total);
        // A split transfer needs at least one grosz of VAT: a total of 23.00 gives 2300 and
        // passes, 0.00 gives 0 and the invoice is skipped.
        if (vat_grosze < 1) return skip("brak VAT — split payment nie dotyczy");
        const auto nip_text = contractor_nip_of(*supplier);
        if (!nip_text) return skip("brak NIP dostawcy");
        // contractor_nip_of returns the number as typed, so it is normalised and validated before
        // it goes into the transfer.
        const auto nip = identifiers::normalize_valid_nip(nip_text);
        if (!nip) return skip("niepoprawny NIP dostawcy (suma kontrolna)");
        transfer.vat_grosze = vat_grosze;
        transfer.supplier_nip = *nip;
    }
    // Checked after the last skip, so an unreadable due date does not end the export for an
    // invoice that would be left out anyway.
    if (!due_date) return fail(due_date.error());

    transfer.payer_name = c.payer_name;
    transfer.payer_address = c.payer_address;
    transfer.recipient_name = supplier->name;
    transfer.recipient_address = contractor_address_line(*supplier);
    // The title is exactly the invoice number, and apply_whitelist reads it back as the number for
    // its summary entries. Changing the title format would change those entries too.
    transfer.title = number;
    // An overdue invoice gets today's date, because the execution date is never earlier than the
    // reference date.
    transfer.execution_date = transfer_execution_date(*due_date, c.today);
    transfer.amount_grosze = payable.amount_grosze;
    transfer.is_split_payment = split;
    return Exported{std::move(transfer), invoice_id};
}

// Applies the journal to the domestic transfers: a not-listed account needs the
// user's decision.
void apply_whitelist(const db::Pool& pool, std::int64_t company_id,
                     const std::unordered_map<std::int64_t, WhitelistDecision>& decisions,
                     std::vector<Exported>& exported, PaymentFileSummary& summary) {
    std::vector<std::int64_t> ids;
    for (const auto& e : exported) ids.push_back(e.invoice_id);
    // One look-up covers the whole batch, which is why the journal is applied after the transfers
    // are built and not invoice by invoice.
    auto flagged = not_listed_accounts(pool, company_id, ids);
    if (!flagged) {
        // Keeping the transfers is the user's call, but never as if their accounts
        // had been checked.
        log::warn(payment_file_export_target, "Nie sprawdzono rachunków na białej liście VAT: {}",
                  flagged.error().text());
        for (const auto& e : exported)
            if (std::holds_alternative<app_lib::payment_file::DomesticAccounts>(e.transfer.accounts))
                summary.whitelist_not_checked.push_back({e.invoice_id, e.transfer.title});
        // The transfers stay as they were; the summary entries just added are what tells the user
        // that no check took place.
        return;
    }
    std::vector<Exported> kept;
    for (auto& e : exported) {
        const auto* domestic = std::get_if<app_lib::payment_file::DomesticAccounts>(&e.transfer.accounts);
        const auto it = flagged->find(e.invoice_id);
        // The account actually being paid has to be flagged. If a supplier has accounts A and B
        // and only B is not listed, a transfer to A is kept without asking.
        const bool not_listed =
            domestic && it != flagged->end() &&
            std::find(it->second.begin(), it->second.end(), domestic->recipient_nrb) != it->second.end();
        if (!not_listed) {
            kept.push_back(std::move(e));
            continue;
        }
        const auto decision = decisions.find(e.invoice_id);
        // Without a decision a not-listed account leaves the invoice out, so the user has to
        // choose before it can be paid.
        if (decision == decisions.end()) {
            summary.skipped.push_back({e.invoice_id, e.transfer.title, "rachunek spoza białej listy VAT"});
            continue;
        }
        // Only PayAnyway is recorded as paid despite the journal; another decision, such as
        // SplitPayment, keeps the transfer without this entry. The entry is made before the move
        // below, which empties the title.
        if (decision->second == WhitelistDecision::PayAnyway)
            summary.paid_despite_not_listed.push_back({e.invoice_id, e.transfer.title});
        kept.push_back(std::move(e));
    }
    // Replaces the list in one step, with the remaining transfers still in their original order.
    exported = std::move(kept);
}

// ---- the command

// Without a `destPath` the export only answers what the file would hold, so
// the window can say which invoices cannot be paid before the save dialog.
Result<PaymentFileSummary>
export_payment_file(const CommandContext& context, std::vector<std::int64_t> invoice_ids, PaymentFormat format,
                    std::optional<std::string> dest_path,
                    std::optional<std::vector<whitelist::InvoiceWhitelistDecision>> decisions) {
    auto company_id = app_state::require_active_company_id(*context.state);
    if (!company_id) return fail(company_id.error());
    // The pool guard lives only inside the lambda, so it is released before the file is written.
    // The export result owns its bytes and summary and does not depend on the pool.
    PaymentFileExport exported = TRY([&]() -> Result<PaymentFileExport> {
        auto guard = app_state::read_db_pool(*context.state);
        // The account argument stays empty because only the company record is taken from this
        // call; the export picks the payer's account itself, by format.
        const auto company = TRY(invoices::load_company_and_bank_account(*guard, *company_id, std::nullopt)).company;
        const auto whitelist =
            app_lib::whitelist::whitelist_availability(startup::database_environment(*guard, company));
        return export_payment_file_core(*guard, company, *company_id, invoice_ids, format,
                                        decisions.value_or(std::vector<whitelist::InvoiceWhitelistDecision>{}),
                                        whitelist);
    }());
    // When every invoice was skipped nothing is written and the destination is left untouched; the
    // summary still returns with the reasons.
    if (dest_path && exported.summary.transfers_count > 0) {
        auto written = util::write_file_atomic(*dest_path, exported.bytes);
        if (!written) return fail(written.error().context("Nie udało się zapisać pliku"));
    }
    return std::move(exported.summary);
}

} // namespace

// The descriptor is built on the first call and shared afterwards. Its field names match the keys
// of write_skipped_invoice, so a renamed field has to change in both places.
const records::RecordDesc& describe(const SkippedInvoice*) {
    using records::field;
    static const records::RecordDesc desc("SkippedInvoice",
                                          {
                                              field<&SkippedInvoice::invoice_id>("invoice_id"),
                                              field<&SkippedInvoice::invoice_number>("invoice_number"),
                                              field<&SkippedInvoice::reason>("reason"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const PaidUnlistedInvoice*) {
    using records::field;
    static const records::RecordDesc desc("PaidUnlistedInvoice",
                                          {
                                              field<&PaidUnlistedInvoice::invoice_id>("invoice_id"),
                                              field<&PaidUnlistedInvoice::invoice_number>("invoice_number"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const PaymentFileSummary*) {
    using records::field;
    static const records::RecordDesc desc(
        "PaymentFileSummary", {
                                  field<&PaymentFileSummary::transfers_count>("transfers_count"),
                                  field<&PaymentFileSummary::skipped>("skipped"),
                                  field<&PaymentFileSummary::paid_despite_not_listed>("paid_despite_not_listed"),
                                  field<&PaymentFileSummary::whitelist_not_checked>("whitelist_not_checked"),
                              });
    return desc;
}

const records::EnumDesc& describe_enum(const PaymentFormat*) {
    // The texts stand in the order of the enumerators, so a format added to the enum needs its
    // text at the same position.
    static constexpr std::string_view texts[] = {"elixir", "elixir-mpp", "sepa"};
    static const records::EnumDesc desc{"PaymentFormat", texts};
    return desc;
}

// Hands out the open row together with its connection, so the connection stays taken for as long
// as the caller keeps the result.
Result<PaymentInvoiceRow> read_payment_invoice(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto read = [&]() -> Result<std::optional<PaymentInvoiceRow>> {
        auto connection = TRY(pool->acquire());
        auto statement = TRY(invoices::store::open_invoice_row(*connection, invoice_id));
        // No row is an empty success here, which keeps a missing invoice apart from a database
        // failure: the first ends as NotFound, the second with the read context.
        if (!TRY(statement.step())) return std::nullopt;
        return PaymentInvoiceRow{std::move(connection), std::move(statement)};
    }();
    if (!read) return fail(read.error().context(fmt::format("Błąd odczytu faktury {}", invoice_id)));
    if (!*read) return fail(ErrorKind::NotFound, fmt::format("Faktura {} nie istnieje", invoice_id));
    // Ownership is checked on the row already open, before it is handed out, so no caller receives
    // an invoice of another company.
    const auto owner = TRY(read_column<std::int64_t>((*read)->row(), "company_id", invoice_id));
    if (owner != company_id) return fail(fmt::format("Faktura {} nie należy do aktywnej firmy", invoice_id));
    return std::move(**read);
}

Result<std::string> read_invoice_number(const db::Row& row, std::int64_t invoice_id) {
    return read_column<std::string>(row, "invoice_number", invoice_id);
}

// Separates two outcomes: a refusal is a successful result with a reason and amount 0, while a
// failed Result means a column could not be read. Callers have to test `refusal` before using the
// amount.
Result<PayableCheck> check_payable_invoice(const db::Row& row, std::int64_t invoice_id, std::string_view currency) {
    auto direction = db::get_enum_column<db::Direction>(row, "direction");
    if (!direction)
        return fail(direction.error().context(fmt::format("Błąd odczytu direction faktury {}", invoice_id)));
    if (*direction != db::Direction::Received) return PayableCheck{0, "nie jest fakturą otrzymaną"};
    if (TRY(read_column<std::string>(row, "currency_code", invoice_id)) != currency)
        return PayableCheck{0, fmt::format("waluta inna niż {}", currency)};
    // Both paid flags are read before the decision, so an unreadable `internal_is_paid` is an
    // error even when `is_paid` is already set.
    const bool by_document = TRY(read_column<bool>(row, "is_paid", invoice_id));
    if (db::models::paid_by_document_or_user(by_document, TRY(read_column<bool>(row, "internal_is_paid", invoice_id))))
        return PayableCheck{0, "faktura już opłacona"};
    auto amount = app_lib::payment_adjustments::amount_to_pay(row);
    if (!amount) return fail(amount.error().context(fmt::format("Błąd odczytu kwoty faktury {}", invoice_id)));
    // The limit is tested in whole grosze, not on the floating-point amount: 0.01 becomes 1 and
    // passes, 0.00 becomes 0 and is refused.
    const auto grosze = app_lib::payment_adjustments::to_grosze(amount->amount);
    // The text depends on where the amount came from: nothing left in the amount due, or an
    // invoice amount that is not positive.
    if (grosze < 1)
        return PayableCheck{0, amount->from_amount_due ? "brak kwoty do zapłaty" : "kwota nie jest dodatnia"};
    return PayableCheck{grosze, std::nullopt};
}

std::string payment_file_default_name(PaymentFormat format) {
    const auto today = util::today_local();
    // Month and day are padded to two digits, so 7 March 2025 becomes "20250307" and names sort by
    // date.
    return builder_of(format).file_name(fmt::format("{:04}{:02}{:02}", static_cast<int>(today.year()),
                                                    static_cast<unsigned>(today.month()),
                                                    static_cast<unsigned>(today.day())));
}

Result<PaymentFileExport> export_payment_file_core(const db::Pool& pool, const db::models::CompanyConfig& company,
                                                   std::int64_t company_id,
                                                   const std::vector<std::int64_t>& invoice_ids, PaymentFormat format,
                                                   const std::vector<whitelist::InvoiceWhitelistDecision>& decisions,
                                                   WhitelistAvailability whitelist) {
    std::unordered_map<std::int64_t, WhitelistDecision> decision_map;
    for (const auto& d : decisions) decision_map[d.invoice_id] = d.decision; // a later entry wins

    // Taken once, so transfers of one file share the same reference date even if the export runs
    // past midnight.
    const std::string today = util::format_date(util::today_local());
    // A failed read ends the export at once, but an empty account does not: each invoice is still
    // examined and gets its own skip reason.
    const auto account = TRY(company_account(pool, company_id, format));
    const std::string payer_address = company_address_line(company);
    const ExportContext context{pool,    company_id,           format,        decision_map,
                                account, company.company_name, payer_address, today};

    PaymentFileExport result;
    std::vector<Exported> exported;
    std::vector<std::int64_t> seen;
    for (const auto id : invoice_ids) {
        // An id given twice is paid once: for 7, 7, 9 the second 7 is dropped, leaving neither a
        // second transfer nor a second skip entry.
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        // TRY ends the export on an error; an empty optional means the invoice was already entered
        // among the skipped ones.
        if (auto transfer = TRY(export_invoice(context, id, result.summary))) exported.push_back(std::move(*transfer));
    }
    // Only the plain Elixir format consults the journal. For the other formats, or when the white
    // list is not available, the transfers go on unchanged and no white-list entries are added to
    // the summary.
    if (format == PaymentFormat::Elixir && !exported.empty() && whitelist == WhitelistAvailability::Available)
        apply_whitelist(pool, company_id, decision_map, exported, result.summary);

    // Counted after the journal has been applied, because that step can still remove transfers;
    // the count equals the transfers handed to the builder.
    result.summary.transfers_count = static_cast<std::int64_t>(exported.size());
    // The builder is never called with an empty list; the result then holds the skip reasons and
    // no bytes.
    if (exported.empty()) return result;
    std::vector<app_lib::payment_file::PaymentTransfer> transfers;
    for (auto& e : exported) transfers.push_back(std::move(e.transfer));
    // A builder error fails the whole export, so the command has nothing to write and no partial
    // file appears.
    result.bytes = TRY(builder_of(format).build(transfers));
    return result;
}

// `destPath` and `decisions` are optional: leaving out the first gives a preview without a file,
// leaving out the second means that no decision has been made.
std::vector<CommandRow> payment_file_command_rows() {
    return {
        command("export_payment_file", RunMode::Task, ErrorForm::AppError, &export_payment_file,
                param<std::vector<std::int64_t>>("invoiceIds"), param<PaymentFormat>("format"),
                path_param<std::optional<std::string>>("destPath"),
                param<std::optional<std::vector<whitelist::InvoiceWhitelistDecision>>>("decisions")),
    };
}

} // namespace app_lib::commands::payment_file
