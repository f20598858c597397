/*
 * Replaces a stored invoice's contents with the XML that KSeF holds for its number. The command
 * checks the local row first, then signs in and downloads through the callbacks of a
 * RefetchSession, parses the answer and only then writes, in one transaction. Between the read and
 * the write no pool guard is held here, so the company and environment captured at the start are
 * checked again before the first write. Errors come back as Results, and events go out only after
 * the commit, apart from the expired-login event of a failed renewal.
 */
#include "commands/ksef_refetch.hpp"

#include "app_state.hpp"
#include "commands/active_company.hpp"
#include "core_events/payloads.hpp"
#include "db/enum_columns.hpp"
#include "fa3/fa_invoice.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/sync/store.hpp"
#include "net/http.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"

namespace app_lib::commands::ksef_refetch {

namespace {

constexpr std::string_view refetch_log_target = "app_lib::commands::ksef";

// Returns std::unexpected rather than a Result, so the same helper serves functions returning
// Result<Loaded> and Result<void>.
std::unexpected<Error> refetch_failure(const Error& cause, std::string_view context) {
    return std::unexpected(util::log_error_with_context(cause, context));
}

// What the refetch keeps from the local row once the pool guard is released: the number builds the
// download path, the status becomes the old status in the final event.
struct Loaded {
    std::string ksef_number;
    db::KsefStatus status = db::KsefStatus::Draft;
};

// Returns its findings by value, so the guard and the connection are given back before any network
// call starts. The checks run in order: row present, number readable, number not NULL, status
// readable, status allowed. A draft without a number is therefore refused for the missing number,
// not for its status.
Result<Loaded> load_invoice(const app_state::AppState& state, std::int64_t invoice_id, std::int64_t company_id) {
    auto guard = app_state::read_db_pool(state);
    auto connection = guard->acquire();
    if (!connection) return refetch_failure(connection.error(), "Nie udało się załadować faktury");
    // Failure is layered here: the outer result is the query, the optional inside it is the row,
    // and number and status each carry a result of their own. An unreadable column is thus
    // reported apart from a missing row.
    auto row = invoices::store::read_ksef_number_and_status(connection->get(), invoice_id, company_id);
    if (!row) return refetch_failure(row.error(), "Nie udało się załadować faktury");
    if (!*row) {
        log::warn(refetch_log_target, "Invoice {}: not found for company_id={}", invoice_id, company_id);
        return fail(ErrorKind::NotFound, "Faktura nie istnieje lub nie należy do aktywnej firmy");
    }
    auto& found = **row;
    if (!found.number) {
        log::error(refetch_log_target, "Invoice {}: failed to read ksef_number column: {}", invoice_id,
                   found.number.error().text());
        return fail(fmt::format("Nie udało się odczytać numeru KSeF faktury: {}", found.number.error().text()));
    }
    if (!*found.number) {
        log::warn(refetch_log_target,
                  "Invoice {}: ksef_number is NULL but refetch was requested (possible data inconsistency or bypassed "
                  "frontend guard)",
                  invoice_id);
        return fail("Ta faktura nie ma numeru KSeF — nie można jej pobrać z KSeF");
    }
    if (!found.status) {
        log::error(refetch_log_target, "Invoice {}: {}", invoice_id, found.status.error().text());
        return fail(found.status.error());
    }
    // Any status other than these two is refused before KSeF is contacted; a Draft row that does
    // have a number stops here.
    if (*found.status != db::KsefStatus::Accepted && *found.status != db::KsefStatus::Synced)
        return fail(fmt::format("Ponowne pobranie z KSeF możliwe tylko dla faktur zaakceptowanych lub "
                                "zsynchronizowanych (aktualny status: {})",
                                db::to_text(*found.status)));
    return Loaded{std::move(**found.number), *found.status};
}

// Overwrites the header, amount due, line items, VAT summary and bank accounts from the parsed
// XML. Every failure returns before the commit at the end, so a partly rewritten invoice is never
// committed.
Result<void> rewrite_invoice(const app_state::AppState& state, std::int64_t invoice_id,
                             const CompanyInEnvironment& company, const ksef::xml_parser::ParsedFaInvoice& inv) {
    const std::int64_t company_id = company.company_id;
    // The guard is taken before the company check and held until the function returns, so the
    // check and the writes fall under the same guard.
    auto guard = app_state::read_db_pool(state);
    // KSeF answered in the environment the invoice was read in; another's row of that id is not it.
    TRY(still_active(state, company));
    auto connection = guard->acquire();
    if (!connection) return refetch_failure(connection.error(), "Nie udało się rozpocząć transakcji");
    auto transaction = db::Transaction::begin(connection->get(), db::Begin::Deferred);
    if (!transaction) return refetch_failure(transaction.error(), "Nie udało się rozpocząć transakcji");
    db::Connection& c = connection->get();

    auto updated = invoices::store::rewrite_synced_header(
        c, invoice_id, company_id,
        {inv.xml_content, inv.invoice_number, inv.issue_date, inv.sale_date, inv.due_date, inv.currency_code,
         inv.net_total, inv.vat_total, inv.gross_total, inv.payment_method});
    if (!updated) return refetch_failure(updated.error(), "Nie udało się zaktualizować faktury");
    // Zero rows means the id no longer matches this company. Stopping here matters because the
    // deletes and inserts below are given only the invoice id, not the company.
    if (*updated == 0) {
        log::error(refetch_log_target,
                   "Invoice {}: UPDATE matched 0 rows (company_id={}) — invoice may have been deleted or environment "
                   "switched mid-operation",
                   invoice_id, company_id);
        return fail("Faktura nie istnieje lub środowisko zmieniło się podczas operacji");
    }
    TRY(invoices::store::update_amount_due(c, invoice_id, inv.payment_adjustments, inv.amount_due));

    // The old lines go before the new ones are written, so an invoice with five stored lines and
    // three in the XML ends with three rather than a mix of both.
    auto deleted_lines = invoices::store::delete_line_items(c, invoice_id);
    if (!deleted_lines) return refetch_failure(deleted_lines.error(), "Nie udało się usunąć pozycji faktury");
    if (auto written = ksef::sync::insert_invoice_line_items(c, invoice_id, inv); !written)
        return refetch_failure(written.error(), "Nie udało się zapisać pozycji faktury");

    auto deleted_summary = invoices::store::delete_vat_summary(c, invoice_id);
    if (!deleted_summary) return refetch_failure(deleted_summary.error(), "Nie udało się usunąć podsumowania VAT");
    if (auto written = ksef::sync::insert_invoice_vat_summary(c, invoice_id, inv); !written)
        return refetch_failure(written.error(), "Nie udało się zapisać podsumowania VAT");

    // Accounts are replaced only when the XML states at least one. Two stated accounts are stored
    // at positions 0 and 1, in document order; with none stated, the rows already present stay.
    if (!inv.bank_accounts.empty()) {
        auto deleted = invoices::store::delete_bank_accounts(c, invoice_id);
        if (!deleted) return refetch_failure(deleted.error(), "Nie udało się usunąć rachunków bankowych faktury");
        for (std::size_t i = 0; i < inv.bank_accounts.size(); ++i) {
            const auto& a = inv.bank_accounts[i];
            auto written = invoices::store::insert_stated_bank_account(
                c, invoice_id, static_cast<std::int64_t>(i), {a.account_number, a.swift, a.bank_name, a.opis_rachunku});
            if (!written) return refetch_failure(written.error(), "Nie udało się zapisać rachunku bankowego faktury");
        }
    } else {
        // The count serves only the warning, yet a failure to read it still ends the rewrite
        // before the commit.
        auto count = invoices::store::count_bank_accounts(c, invoice_id);
        if (!count) return refetch_failure(count.error(), "Nie udało się policzyć rachunków faktury");
        if (*count > 0)
            log::warn(refetch_log_target,
                      "Invoice {}: refetched XML has zero <RachunekBankowy> blocks but {} row(s) exist locally — "
                      "keeping existing rows rather than wiping",
                      invoice_id, *count);
    }
    auto committed = transaction->commit();
    if (!committed) return refetch_failure(committed.error(), "Nie udało się zatwierdzić transakcji");
    return {};
}

} // namespace

// Each callback captures the shared state by value, so the session keeps it alive on its own. The
// company id passed in is ignored: the authentication parts are taken from the state at the moment
// of each call.
RefetchSession state_refetch_session(const app_state::SharedAppState& state) {
    return RefetchSession{
        [state](std::int64_t) {
            return ksef::orchestration::ensure_session_for_command(ksef::orchestration::auth_parts(*state));
        },
        [state](std::int64_t) {
            return ksef::orchestration::reauthenticate_after_401(ksef::orchestration::auth_parts(*state));
        },
        [state](db::KsefEnvironment environment) -> Result<std::shared_ptr<const ksef::KsefClient>> {
            return TRY(ksef::orchestration::ksef_client_for_environment(state->ksef_session, environment));
        }};
}

// Runs the whole refetch. The session is a parameter, so the sign-in, renewal and client lookup
// can be supplied by the caller while the order of checks, the single retry and the rewrite stay
// here.
Result<void> refetch_invoice_core(const AppHandle& app, const app_state::SharedAppState& state, std::int64_t invoice_id,
                                  const RefetchSession& session) {
    // This pair is fixed for the whole run: it selects the row, names the environment for a
    // rate-limit block and is compared again before writing.
    const auto company = TRY(active_company_in_environment(*state));
    const std::int64_t company_id = company.company_id;
    // Local refusals come first, so an invoice that cannot be refetched costs no call to KSeF.
    const Loaded loaded = TRY(load_invoice(*state, invoice_id, company_id));
    // KSeF's 429 binds the re-fetch as every other call: it waits out the
    // NIP's block, and a 429 it meets (the log-in's, the renewal's, the
    // download's) is that block.
    const auto limits = ksef::orchestration::rate_limit_parts(*state);
    TRY(ksef::orchestration::refuse_during_block(limits, company_id));
    const auto blocked = [&](Error failure) {
        return fail(
            ksef::orchestration::answer_rate_limit(limits, company_id, std::move(failure), company.environment));
    };
    // Turns a plain 429 response into an Error carrying its retry delay, so that the download's
    // 429 can go through the same path as one met while signing in.
    const auto answered_429 = [](const net::Response& answer) {
        return ksef::KsefError(ksef::KsefError::RateLimited{ksef::parse_retry_after(answer)}).to_error();
    };
    auto signed_in = session.ensure_token(company_id);
    // Every sign-in failure takes this path, not just a rate limit; the renewal below sorts its
    // errors first because its other failures also raise an event.
    if (!signed_in) return blocked(std::move(signed_in.error()));
    std::string token = std::move(*signed_in);
    const db::KsefEnvironment environment = app_state::read_environment(*state);
    const auto client = TRY(session.client(environment));
    const std::string path = "/invoices/ksef/" + loaded.ksef_number;

    // An error here means no response was obtained. HTTP refusals such as 401 or 429 arrive as
    // ordinary responses and are told apart by status below.
    auto response = ksef::to_result(ksef::ksef_get_xml(*client, path, token));
    if (!response) return refetch_failure(response.error(), "Błąd pobierania faktury z KSeF");
    if (response->status == 429) return blocked(answered_429(*response));
    // The token is renewed once and the download repeated once. A second 401 is not renewed again:
    // it falls through to the general status check and is returned as a KSeF error.
    if (response->status == 401) {
        auto renewed = session.reauthenticate(company_id);
        if (!renewed && is_rate_limited(renewed.error())) return blocked(std::move(renewed.error()));
        if (!renewed) {
            log::error(refetch_log_target, "ksef_refetch_invoice: re-authentication after 401 failed: {}",
                       renewed.error().text());
            if (app.events)
                app.events->emit(core_events::CoreEvent::KsefAuthExpired,
                                 core_events::event_value(core_events::KsefAuthExpiredPayload{
                                     environment, core_events::KsefAuthExpiredReason::TokenExpired}));
            return fail(fmt::format("Ponowne uwierzytelnienie nie powiodło się podczas pobierania faktury: {}",
                                    renewed.error().text()));
        }
        token = std::move(*renewed);
        response = ksef::to_result(ksef::ksef_get_xml(*client, path, token));
        if (!response)
            return refetch_failure(response.error(), "Błąd pobierania faktury z KSeF po ponownym uwierzytelnieniu");
        if (response->status == 429) return blocked(answered_429(*response));
    }
    // From here on, response is either the first answer or the repeated one, so these checks cover
    // both.
    if (response->status == 404) {
        log::warn(refetch_log_target, "Invoice {} ({}): KSeF returned 404 — invoice not found in KSeF", invoice_id,
                  loaded.ksef_number);
        return fail(fmt::format("Faktura {} nie została znaleziona w KSeF (404)", loaded.ksef_number));
    }
    // Read before the status check because both outcomes need it: as the error text outside
    // 200–299, as the invoice XML inside. An unreadable body does not hide the HTTP status of a
    // refusal.
    auto body = net::body_text(*response);
    if (response->status < 200 || response->status > 299) {
        std::string text;
        if (body)
            text = std::move(*body);
        else {
            log::warn(refetch_log_target, "Invoice {} ({}): KSeF returned {} and body could not be read: {}",
                      invoice_id, loaded.ksef_number, net::status_text(response->status), body.error().text());
            text = fmt::format("<body unreadable: {}>", body.error().text());
        }
        const std::string status = net::status_text(response->status);
        log::error(refetch_log_target, "Invoice {} ({}): KSeF GET returned {}: {}", invoice_id, loaded.ksef_number,
                   status, text);
        return fail(fmt::format("KSeF zwróciło błąd: {}: {}", status, text));
    }
    if (!body) return refetch_failure(body.error(), "Błąd odczytu XML z KSeF");
    // Parsing comes before any write, so XML that does not parse leaves the stored invoice as it
    // was.
    auto invoice = ksef::xml_parser::parse_fa_xml(*body);
    if (!invoice) {
        log::error(refetch_log_target, "Invoice {} ({}): XML parse failed: {}", invoice_id, loaded.ksef_number,
                   invoice.error().text());
        return fail(fmt::format("Błąd parsowania XML faktury: {}", invoice.error().text()));
    }
    TRY(rewrite_invoice(*state, invoice_id, company, *invoice));

    // Sent after the commit, so a listener that reloads the invoice finds the new rows. The old
    // status is the one read at the start: an Accepted invoice is announced as Accepted to Synced,
    // and one already Synced as Synced to Synced.
    if (app.events)
        app.events->emit(
            core_events::CoreEvent::InvoiceStatusChanged,
            core_events::event_value(core_events::InvoiceStatusChangedPayload{
                invoice_id, loaded.status, db::KsefStatus::Synced, loaded.ksef_number, std::nullopt, std::nullopt}));
    if (app.frontend) {
        auto emitted = app.frontend->emit("invoice:read-status-changed",
                                          nlohmann::json{{"invoice_id", invoice_id}, {"new_is_read", false}});
        // The rewrite is already committed, so a failed notification is only logged and the
        // command still succeeds.
        if (!emitted)
            log::warn(refetch_log_target, "Failed to emit invoice:read-status-changed after refetch of invoice {}: {}",
                      invoice_id, emitted.error().text());
    }
    log::info(refetch_log_target, "Invoice {} ({}) force-refetched from KSeF", invoice_id, loaded.ksef_number);
    return {};
}

Result<void> ksef_refetch_invoice(const CommandContext& context, std::int64_t invoice_id) {
    return refetch_invoice_core(context.app, context.state, invoice_id, state_refetch_session(context.state));
}

std::vector<CommandRow> ksef_refetch_command_rows() {
    return {command("ksef_refetch_invoice", RunMode::Task, ErrorForm::Text, &ksef_refetch_invoice,
                    param<std::int64_t>("invoiceId"))};
}

} // namespace app_lib::commands::ksef_refetch
