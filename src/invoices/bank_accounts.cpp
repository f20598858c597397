/*
 * Turns the accounts named or typed in an invoice payload into snapshots, and writes and reads
 * those snapshots. The resolve functions give two parallel lists, snapshots and source ids, which
 * the insert stores by position. A new invoice copies from the register or from the typed entry;
 * an edited one first reads its stored rows and reuses a copy where the same account stands at the
 * same position. An edit must therefore be resolved while the old rows are still in the table, or
 * every account is copied afresh.
 */
#include "invoices/bank_accounts.hpp"

#include <fmt/format.h>

#include "db/enum_columns.hpp"
#include "db/models/invoice_mappings.hpp"
#include "invoices/mapping.hpp"
#include "invoices/store_parts.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"
#include "registers/store_invoice_refs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

using db::Row;
using namespace db::models;
using OptText = std::optional<std::string>;
using registers::bank_accounts::read_bank_account_row;
using registers::contractors::read_contractor_row;

// A register row, or the failure logged here: a missing row at WARN, a
// query failure at ERROR.
template <class T>
Result<T> found_in_register(Result<std::optional<T>> found, std::string_view query_context, std::string missing) {
    // The outer result tells a failed query and the inner optional a missing row. The two stay
    // apart because they are logged at different levels and only the failed query gets the context
    // text.
    if (!found) {
        auto error = found.error().context(query_context);
        log::error(bank_accounts_log_target, "{}", error.text());
        return fail(std::move(error));
    }
    if (!*found) {
        // Logged before the return, which moves the text into the error.
        log::warn(bank_accounts_log_target, "{}", missing);
        return fail(std::move(missing));
    }
    return std::move(**found);
}

// Whitespace alone counts as no content, so an IBAN of two spaces does not block an entry of kind
// "other", and an identifier of two spaces does not satisfy one.
bool has_content(const std::optional<std::string>& text) { return text && !util::is_blank(*text); }

Result<void> check_entry_count(std::size_t count) {
    // The limit itself is allowed: 100 entries pass and 101 are refused.
    if (count > max_invoice_bank_accounts)
        return fail(fmt::format("Faktura może mieć maksymalnie {} rachunków bankowych (limit FA(3))",
                                max_invoice_bank_accounts));
    return {};
}

// A stored row of the invoice being edited, with the account it came from.
struct StoredAccount {
    // Kept as a result instead of being unwrapped, so an unreadable id does not fail the whole
    // read; the snapshot beside it is still mapped and the id is judged at its position later.
    Result<std::optional<std::int64_t>> bank_account_id;
    BankAccountSnapshot snapshot;
};

} // namespace

Result<std::vector<BankAccountSnapshot>> load_invoice_bank_accounts(const db::Pool& pool, std::int64_t invoice_id) {
    auto connection = pool->acquire();
    if (!connection)
        return fail(util::logged_error(connection.error().context(
            fmt::format("Nie udało się pobrać połączenia z bazą (rachunki faktury id={})", invoice_id))));
    return select_invoice_bank_accounts(connection->get(), invoice_id);
}

Result<std::vector<BankAccountSnapshot>> select_invoice_bank_accounts(db::Connection& connection,
                                                                      std::int64_t invoice_id) {
    // Only the snapshot is mapped here, so the source id is not asked for; the edit path asks for
    // it with WithSource::Yes.
    auto rows = store::select_bank_account_snapshots(
        connection, invoice_id, store::WithSource::No,
        [](const Row& row) -> Result<BankAccountSnapshot> { return map_invoice_bank_account_row(row); });
    if (!rows)
        return fail(util::logged_error(
            rows.error().context(fmt::format("Nie udało się pobrać rachunków bankowych faktury id={}", invoice_id))));
    return rows;
}

Result<BankAccountSnapshot> load_company_bank_account(db::Connection& connection, std::int64_t bank_account_id,
                                                      std::int64_t company_id) {
    return found_in_register(
        registers::select_company_bank_account(connection, bank_account_id, company_id,
                                               [](const Row& row) -> Result<BankAccountSnapshot> {
                                                   // TRY returns from the lambda, not from the outer
                                                   // function, so an unreadable row reaches
                                                   // found_in_register through the select instead of
                                                   // skipping its logging.
                                                   return bank_account_snapshot_from_row(
                                                       TRY(read_bank_account_row(row)));
                                               }),
        "Nie udało się załadować konta bankowego",
        fmt::format("Konto bankowe o ID {} nie istnieje (company_id={})", bank_account_id, company_id));
}

Result<ContractorSnapshot> load_contractor_for_invoice(db::Connection& connection, std::int64_t contractor_id,
                                                       std::int64_t company_id) {
    return found_in_register(registers::select_visible_contractor(connection, contractor_id, company_id,
                                                                  [](const Row& row) -> Result<ContractorSnapshot> {
                                                                      return contractor_snapshot_from_row(
                                                                          TRY(read_contractor_row(row)));
                                                                  }),
                             "Nie udało się załadować kontrahenta",
                             fmt::format("Kontrahent o ID {} nie istnieje (company_id={})", contractor_id, company_id));
}

Result<BankAccountSnapshot> resolve_invoice_bank_accounts(db::Connection& connection,
                                                          const CreateInvoiceBankAccountPayload& entry,
                                                          std::int64_t company_id, std::size_t position) {
    BankAccountSnapshot snapshot;
    // The id wins: when it is given, the typed fields of the entry are ignored, apart from
    // opis_rachunku below.
    if (entry.bank_account_id) {
        snapshot = TRY(load_company_bank_account(connection, *entry.bank_account_id, company_id));
    } else {
        // The comparison is exact, so "Bank" is refused. The position goes into the field name:
        // the third entry is reported at bank_accounts.3.kind.
        snapshot.kind = entry.kind.value_or("bank");
        if (snapshot.kind != "bank" && snapshot.kind != "other")
            return fail_field(fmt::format("bank_accounts.{}.kind", position),
                              fmt::format("Nieznany rodzaj pozycji '{}'. Dozwolone: bank, other", snapshot.kind));
        // These two rules keep bank details and identifiers from mixing: an "other" entry must
        // have an identifier and may carry no account number, IBAN or SWIFT.
        if (snapshot.kind == "other") {
            if (!has_content(entry.identifier))
                return fail("Pozycja rodzaju 'other' wymaga identyfikatora (np. e-mail, tag)");
            if (has_content(entry.account_number) || has_content(entry.iban) || has_content(entry.swift))
                return fail("Pozycja rodzaju 'other' nie przyjmuje numeru konta, IBAN ani SWIFT — dane wpisz w polu "
                            "identifier");
        }
        // Copied as typed: the stored snapshot is what the user saw.
        snapshot.account_name = entry.account_name.value_or("");
        snapshot.account_number = entry.account_number;
        snapshot.iban = entry.iban;
        snapshot.swift = entry.swift;
        snapshot.bank_name = entry.bank_name;
        snapshot.currency_code = entry.currency_code;
        snapshot.identifier = entry.identifier;
    }
    // Tests presence, not content, so an empty text clears the account's own description. It runs
    // after both branches, and for a typed entry it is the one place where the description is set.
    if (entry.opis_rachunku) snapshot.opis_rachunku = entry.opis_rachunku;
    return snapshot;
}

Result<ResolvedBankAccounts> resolve_payload_bank_accounts(db::Connection& connection,
                                                           const CreateInvoicePayload& payload,
                                                           std::int64_t company_id) {
    // Checked before the loop, so a list that is too long causes no register look-ups.
    TRY(check_entry_count(payload.bank_accounts.size()));
    ResolvedBankAccounts out;
    for (std::size_t i = 0; i < payload.bank_accounts.size(); ++i) {
        const auto& entry = payload.bank_accounts[i];
        // Positions in refusals count from 1, hence i + 1. The first entry that fails ends the
        // whole call and no partial list is returned.
        out.snapshots.push_back(TRY(resolve_invoice_bank_accounts(connection, entry, company_id, i + 1)));
        // Pushed for typed entries too, as an empty value, so that index i means the same entry in
        // both lists.
        out.source_ids.push_back(entry.bank_account_id);
    }
    // The single id counts only when the list is empty; if a payload carries both, the list is
    // used and the id is ignored.
    if (payload.bank_accounts.empty() && payload.bank_account_id) {
        out.snapshots.push_back(TRY(load_company_bank_account(connection, *payload.bank_account_id, company_id)));
        out.source_ids.push_back(payload.bank_account_id);
    }
    // An issued invoice paid by transfer that names no account is paid into
    // the company's default account of its currency, when there is one.
    const bool transfer = payload.payment_method.value_or("transfer") == "transfer";
    const bool issued = payload.direction.value_or(db::Direction::Issued) == db::Direction::Issued;
    if (out.snapshots.empty() && transfer && issued) {
        const auto found = TRY(registers::default_bank_account_id(
            connection, company_id, util::to_upper_ascii(payload.currency_code.value_or("PLN"))));
        // A company without a default account in that currency is no error; the invoice is then
        // resolved with an empty list.
        if (found) {
            out.snapshots.push_back(TRY(load_company_bank_account(connection, *found, company_id)));
            out.source_ids.push_back(*found);
        }
    }
    return out;
}

Result<ResolvedBankAccounts> resolve_updated_bank_accounts(db::Connection& connection, std::int64_t invoice_id,
                                                           const CreateInvoicePayload& payload,
                                                           std::int64_t company_id) {
    TRY(check_entry_count(payload.bank_accounts.size()));
    auto stored = store::select_bank_account_snapshots(
        connection, invoice_id, store::WithSource::Yes, [](const Row& row) -> Result<StoredAccount> {
            return StoredAccount{row.get<std::optional<std::int64_t>>("bank_account_id"),
                                 map_invoice_bank_account_row(row)};
        });
    if (!stored)
        return fail(util::logged_error(
            stored.error().context(fmt::format("Nie udało się odczytać rachunków faktury id={}", invoice_id))));
    // The stored source account at a position; an unreadable id counts as none.
    auto stored_id = [&](std::size_t position) -> std::optional<std::int64_t> {
        // An entry added past the end of the stored list has no counterpart. With two stored rows,
        // position 2 gives none and the entry is resolved afresh.
        if (position >= stored->size()) return std::nullopt;
        const auto& read = (*stored)[position].bank_account_id;
        if (!read) {
            log::error(
                bank_accounts_log_target,
                "Failed to read bank_account_id from invoice_bank_accounts (invoice_id={}, display_order={}): {}",
                invoice_id, position, read.error().text());
            return std::nullopt;
        }
        return *read;
    };
    ResolvedBankAccounts out;
    if (!payload.bank_accounts.empty()) {
        for (std::size_t i = 0; i < payload.bank_accounts.size(); ++i) {
            const auto& entry = payload.bank_accounts[i];
            // The first test is needed because two empty ids compare equal: without it, a typed
            // entry at the position of a stored typed row would be replaced by the old copy and
            // its edits lost. For example, with stored ids 7 and 9, a payload of 7, 9, 4 keeps two
            // copies and loads account 4, while 9, 7 loads both again, since the match is by
            // position.
            if (entry.bank_account_id && stored_id(i) == entry.bank_account_id) {
                auto snapshot = (*stored)[i].snapshot;
                // Applied to the kept copy as well, so the description can be edited without
                // taking fresh account data from the register.
                if (entry.opis_rachunku) snapshot.opis_rachunku = entry.opis_rachunku;
                out.snapshots.push_back(std::move(snapshot));
            } else {
                out.snapshots.push_back(TRY(resolve_invoice_bank_accounts(connection, entry, company_id, i + 1)));
            }
            out.source_ids.push_back(entry.bank_account_id);
        }
    } else if (payload.bank_account_id) {
        // The single id is compared with the first stored row only. A match means that row exists,
        // because the id on the right has a value, so index 0 is valid.
        if (stored_id(0) == payload.bank_account_id)
            out.snapshots.push_back((*stored)[0].snapshot);
        else
            out.snapshots.push_back(TRY(load_company_bank_account(connection, *payload.bank_account_id, company_id)));
        out.source_ids.push_back(payload.bank_account_id);
    }
    // Unlike the path for a new invoice, no default account is sought: a payload with neither a
    // list nor an id gives an empty result, so accounts removed in an edit stay removed.
    return out;
}

Result<void> insert_invoice_bank_accounts(db::Connection& connection, std::int64_t invoice_id,
                                          const std::vector<BankAccountSnapshot>& snapshots,
                                          const std::vector<std::optional<std::int64_t>>& bank_account_ids) {
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto& a = snapshots[i];
        // A list of ids shorter than the snapshots is accepted: the remaining rows are stored
        // without a source account.
        const std::optional<std::int64_t> source = i < bank_account_ids.size() ? bank_account_ids[i] : std::nullopt;
        // The index becomes display_order, starting from 0, which is the position the edit path
        // later compares against.
        auto written =
            store::insert_bank_account_snapshot(connection, invoice_id, static_cast<std::int64_t>(i), source, a);
        if (!written)
            return fail(util::logged_error(written.error().context(fmt::format(
                "Nie udało się zapisać rachunku bankowego faktury id={} (display_order={})", invoice_id, i))));
    }
    return {};
}

} // namespace app_lib::invoices
