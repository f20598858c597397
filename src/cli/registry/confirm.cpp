/*
 * Finalises invoices and writes payment files, and holds back both when MCP asks for them in
 * production until the user has confirmed. Each tool gathers what the user is to confirm into one
 * digest text, and its SHA-256 goes into the subject that a token is issued for. The first call
 * answers with a preview and that token; the second rebuilds the digest from the current data and
 * goes on only if the token is accepted for it. Nothing but the token links the two calls, so each
 * digest line must come out byte for byte the same while the data is unchanged. The digest is
 * built before the gate, and the gate is passed before anything is finalised or written.
 */
#include "cli/registry/confirm.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "commands/payment_file.hpp"
#include "companies/companies.hpp"
#include "crypto/primitives.hpp"
#include "db/pool.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/finalize.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "ksef/store_offline.hpp"
#include "records/record.hpp"
#include "registers/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace tolvka_cli::cli::registry {

namespace db = app_lib::db;
namespace confirmations = app_lib::agent_confirmations;
namespace payment_file = app_lib::commands::payment_file;
namespace store = app_lib::invoices::store;
using app_lib::fail;
using app_lib::Result;
using confirmations::ConfirmationKind;
using confirmations::ConfirmationSubject;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view log_target = confirmations::log_target;

constexpr std::string_view production_writes_disabled_message =
    "Zapis w srodowisku produkcyjnym z asystenta AI jest wylaczony. Wlacz go w aplikacji Tolvka: Ustawienia -> CLI "
    "-> Integracja AI -> \"Pozwol asystentowi AI zatwierdzac dokumenty w produkcji\". Dokument nie zostal zmieniony.";
// This text and the next one spell out the 300 seconds, while the answer's expires_in_seconds is
// taken from token_lifetime; a change of the lifetime has to be made in both texts as well.
constexpr std::string_view confirmation_invalid_message =
    "Token potwierdzenia jest nieprawidlowy: wygasl (wazny 300 s), byl juz uzyty, dotyczy innej operacji albo "
    "dokument zmienil sie od jego wydania. Wywolaj narzedzie ponownie bez tokenu, pokaz uzytkownikowi nowy podglad i "
    "uzyj nowego tokenu. Dokument nie zostal zmieniony.";
constexpr std::string_view next_step_text =
    "Show the preview to the user and ask for an explicit yes. Only then call the same tool again with the same "
    "arguments plus `confirmation_token`. The token is single-use, expires after 300 seconds and becomes invalid if "
    "the document changes in the meantime.";

// Both conditions are needed: a command typed in production and an MCP call in another environment
// run without a token. confirmation_gate itself looks only at the environment, so the MCP half is
// decided here.
bool gated(const ToolContext& context) {
    return context.from_mcp && context.environment == db::KsefEnvironment::Production;
}

// Keeps an absent value apart from every number in the digest, zero included: one is "None", the
// other stands inside "Some(...)".
std::string optional_number(const std::optional<double>& value) {
    return value ? fmt::format("Some({})", digest_number(*value)) : std::string("None");
}

// One statement on its own connection.
template <class Fn>
auto with_connection(const db::Pool& pool, Fn&& fn) -> decltype(fn(std::declval<db::Connection&>())) {
    // The connection is held until `fn` returns, so `fn` must not hand back anything that still
    // reads from it. A failed acquire is returned through `fn`'s own result type, which therefore
    // has to be a Result.
    auto connection = TRY(pool->acquire());
    return fn(*connection);
}

// Columns that say nothing of what the document is: whether it was looked
// at, and the XML built from the rest.
constexpr std::array<std::string_view, 3> not_content_columns = {"is_read", "xml_content", "xml_creation_timestamp"};

// Every column of every row that `query` gives for `id`, so that the digest
// follows the document's content and not only `updated_at`, whose whole
// seconds let a change within the same second through. A value is written
// with its length; NULL is one NUL byte. A failure names the invoice `id`
// and is logged.
Result<void> append_content_rows(const db::Pool& pool, std::string_view label, store::ContentRows rows, std::int64_t id,
                                 std::string& digest) {
    // Rows go into the digest as they are read, so a failure can leave part of them there. The
    // callers give up on a failure and drop the digest.
    auto added = with_connection(pool, [&](db::Connection& connection) -> Result<void> {
        std::vector<int> skipped;
        return store::visit_content_rows(connection, rows, id, [&](const db::Row& row) -> Result<void> {
            // The rows of one query share their columns, so the positions found on the first row
            // serve the rest. A column the query lacks is passed over, which lets one list serve
            // different tables.
            if (skipped.empty())
                for (std::string_view column : not_content_columns)
                    if (auto index = row.index_of(column)) skipped.push_back(*index);
            digest += label;
            for (int i = 0; i < row.column_count(); ++i) {
                if (std::find(skipped.begin(), skipped.end(), i) != skipped.end()) continue;
                digest += '|';
                // An empty text is written as "|0:" and NULL as "|" with a NUL byte, so a change
                // from one to the other changes the digest.
                if (row.is_null(i)) {
                    digest += '\0';
                    continue;
                }
                const std::string value = row.text(i);
                // The length keeps separators inside a value from being taken for real ones: "a|b"
                // is written "3:a|b", which two values "a" and "b" cannot produce, as they give
                // "1:a|1:b".
                digest += fmt::format("{}:", value.size());
                digest += value;
            }
            digest += '\n';
            return {};
        });
    });
    if (added) return {};
    app_lib::log::error(log_target, "Nie udało się odczytać faktury {} do potwierdzenia: {}", id, added.error().text());
    return fail(fmt::format("Nie udało się odczytać faktury {} do potwierdzenia: {}", id, added.error().text()));
}

} // namespace

std::string sha256_hex(std::string_view bytes) { return app_lib::crypto::hex_lower(app_lib::crypto::sha256(bytes)); }

// Writes small numbers with an exponent free of padding and leaves the others to format_number.
// 0.00005 is below the limit: std::to_chars gives "5e-05", the mantissa "5" is split off, the
// exponent loses its zero, and the result is "5e-5". Zero, infinities and NaN take the last line.
// Any change of format here changes the digests and with them the validity of tokens already
// issued.
std::string digest_number(double value) {
    const double magnitude = std::fabs(value);
    if (std::isfinite(value) && value != 0 && magnitude < 1e-4) {
        // The shortest scientific form of a double has at most 24 characters, as in
        // "-2.2250738585072014e-308", so the buffer cannot run out and the error code need not be
        // read.
        std::array<char, 32> text{};
        const auto end = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific);
        std::string_view sci(text.data(), static_cast<std::size_t>(end.ptr - text.data()));
        const std::size_t e = sci.find('e');
        std::string out(sci.substr(0, e));
        std::string_view exponent = sci.substr(e + 1);
        // std::to_chars writes a sign and at least two digits after the "e", so front() is the
        // sign. The loop stops at one digit and never empties the exponent.
        const bool negative = exponent.front() == '-';
        exponent.remove_prefix(1);
        while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
        out += negative ? "e-" : "e";
        out += exponent;
        return out;
    }
    return app_lib::records::format_number(value);
}

// A setting that cannot be read is returned as its own error and not as "disabled", and in both
// cases the write does not go ahead.
Result<void> require_production_writes(const db::Pool& pool) {
    if (TRY(confirmations::production_writes_enabled(pool))) return {};
    return fail(
        app_lib::Error(app_lib::ErrorKind::ProductionWritesDisabled, std::string(production_writes_disabled_message)));
}

// Has three ends: an empty GateOutcome lets the caller go on, a filled one is the answer the
// caller must return without writing, and a failure refuses the call. The caller supplies a
// subject rebuilt from current data, since the token is judged against it.
Result<GateOutcome> confirmation_gate(db::KsefEnvironment environment, const db::Pool& pool,
                                      const ConfirmationSubject& subject, const ordered_json& preview,
                                      const std::optional<std::string>& confirmation_token) {
    if (environment != db::KsefEnvironment::Production) return GateOutcome{};
    // Asked again although the tools in this file ask before building their digests: switching the
    // setting off also stops a call that brings a token issued earlier.
    TRY(require_production_writes(pool));
    // A token of blanks counts as none and leads to a new preview, not to a refusal. The view
    // points into the caller's string, which outlives this call.
    const std::string_view token = confirmation_token ? app_lib::util::trim(*confirmation_token) : std::string_view();
    if (token.empty()) {
        const std::string issued = TRY(confirmations::issue_token(pool, subject));
        // ordered_json keeps the order of insertion, and the keys are added alphabetically; a new
        // key goes in its alphabetical place to keep the answer's layout.
        ordered_json answer = ordered_json::object();
        answer["confirmation_token"] = issued;
        answer["environment"] = "production";
        answer["expires_in_seconds"] = confirmations::token_lifetime.count();
        answer["next_step"] = next_step_text;
        answer["preview"] = preview;
        answer["status"] = "confirmation_required";
        return GateOutcome{std::move(answer)};
    }
    // True lets the write go ahead, false means that the token does not fit, and a failed check
    // returns its own error through TRY. The client gets one text for an expired, used or
    // mismatched token; the log line adds the kind and the invoice, but not the token.
    if (TRY(confirmations::consume_token(pool, token, subject))) return GateOutcome{};
    app_lib::log::warn(log_target, "MCP: odrzucony token potwierdzenia dla {} (invoice_id={})",
                       confirmations::kind_text(subject.kind),
                       subject.invoice_id ? fmt::format("Some({})", *subject.invoice_id) : std::string("None"));
    return fail(app_lib::Error(app_lib::ErrorKind::ConfirmationInvalid, std::string(confirmation_invalid_message)));
}

// The lines are collected in `read` and joined to the digest only after the whole query has
// succeeded, so a failure leaves the digest as it was. Both the finalising and the payment file
// digest use this form.
Result<void> append_invoice_account_lines(const db::Pool& pool, std::int64_t invoice_id, std::string& digest) {
    std::vector<std::string> read;
    auto lines = with_connection(pool, [&](db::Connection& connection) {
        return store::visit_bank_account_digest_rows(connection, invoice_id, [&](const db::Row& row) -> Result<void> {
            // NULL and an empty text look the same in this line. For finalising, the "row account"
            // lines added later tell them apart.
            read.push_back(fmt::format("  account {}|{}|{}|{}\n", TRY(row.get_at<std::int64_t>(0)),
                                       TRY(row.get_at<std::optional<std::string>>(1)).value_or(""),
                                       TRY(row.get_at<std::optional<std::string>>(2)).value_or(""),
                                       TRY(row.get_at<std::optional<std::string>>(3)).value_or("")));
            return {};
        });
    });
    if (!lines) {
        app_lib::log::error(log_target, "Nie udało się odczytać rachunków faktury {} do potwierdzenia: {}", invoice_id,
                            lines.error().text());
        return fail(fmt::format("Nie udało się odczytać rachunków faktury {} do potwierdzenia: {}", invoice_id,
                                lines.error().text()));
    }
    for (const std::string& line : read) digest += line;
    return {};
}

// ---------------------------------------------------------------- finalising

namespace {

// What the user is shown before confirming. The id and send_now come from the call and the rest
// from the invoice's header row; the defaults hold only until that row is read.
struct FinalizePreview {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::optional<std::string> contractor_name;
    std::optional<std::string> contractor_nip;
    double gross_total = 0;
    std::string currency_code;
    std::string ksef_status;
    std::string direction;
    std::string document_kind;
    bool send_now = false;
};

// Picks out the documents that need a preview first; the three values are compared exactly as the
// database holds them.
bool is_issued_draft_invoice(const FinalizePreview& preview) {
    return preview.document_kind == "invoice" && preview.ksef_status == "draft" && preview.direction == "issued";
}

// An absent contractor name or NIP is shown as JSON null and keeps its key, so the preview has the
// same keys for every invoice.
ordered_json finalize_preview_to_json(const FinalizePreview& preview) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? ordered_json(*text) : ordered_json(nullptr);
    };
    ordered_json out = ordered_json::object();
    out["contractor_name"] = text_or_null(preview.contractor_name);
    out["contractor_nip"] = text_or_null(preview.contractor_nip);
    out["currency_code"] = preview.currency_code;
    out["direction"] = preview.direction;
    out["document_kind"] = preview.document_kind;
    out["gross_total"] = preview.gross_total;
    out["invoice_id"] = preview.invoice_id;
    out["invoice_number"] = preview.invoice_number;
    out["ksef_status"] = preview.ksef_status;
    out["send_now"] = preview.send_now;
    return out;
}

// Both parts come from the same pass over the header row, so the header values the user sees are
// the ones that went into the hash.
struct PreviewAndHash {
    FinalizePreview preview;
    std::string content_hash;
};

// The columns enter the digest in this order, name first. Reordering, adding or removing one
// changes the hash of an unchanged invoice, so a token issued before such a change is refused.
constexpr std::array<std::string_view, 14> header_columns = {
    "invoice_number",          "issue_date",    "sale_date",   "due_date",  "contractor_name", "contractor_nip",
    "contractor_tax_id_value", "currency_code", "ksef_status", "direction", "document_kind",   "invoice_type",
    "payment_method",          "updated_at"};

// Appends, in a fixed order, the header, the lines, the accounts, the payment adjustments, the
// full content rows and the send flag, then hashes the whole. A failure at any step ends the call,
// so no hash is ever made from part of an invoice.
Result<PreviewAndHash> build_finalize_digest(const ToolContext& context, std::int64_t invoice_id, bool send_now) {
    std::string digest;
    FinalizePreview preview;
    preview.invoice_id = invoice_id;
    preview.send_now = send_now;

    auto header = with_connection(context.pool, [&](db::Connection& connection) -> Result<bool> {
        return store::visit_finalize_header(
            connection, invoice_id, context.company_id, [&](const db::Row& row) -> Result<void> {
                for (std::string_view column : header_columns) {
                    // Read as optional so that NULL can be told from an empty text: "due_date=" is
                    // followed by a NUL byte in the first case and by nothing in the second.
                    const auto value = TRY(row.get<std::optional<std::string>>(column));
                    digest += column;
                    digest += '=';
                    if (value)
                        digest += *value;
                    else
                        digest += '\0';
                    digest += '\n';
                }
                // Totals go through digest_number, so that the same amount is spelled the same way
                // on both calls.
                for (std::string_view column : {"net_total", "vat_total", "gross_total"})
                    digest += fmt::format("{}={}\n", column, digest_number(TRY(row.get<double>(column))));
                preview.invoice_number = TRY(row.get<std::string>("invoice_number"));
                preview.contractor_name = TRY(row.get<std::optional<std::string>>("contractor_name"));
                preview.contractor_nip = TRY(row.get<std::optional<std::string>>("contractor_nip"));
                preview.gross_total = TRY(row.get<double>("gross_total"));
                preview.currency_code = TRY(row.get<std::string>("currency_code"));
                preview.ksef_status = TRY(row.get<std::string>("ksef_status"));
                preview.direction = TRY(row.get<std::string>("direction"));
                preview.document_kind = TRY(row.get<std::string>("document_kind"));
                return {};
            });
    });
    if (!header) {
        // Only a database error is logged and reworded here; any other kind goes to the caller
        // with its kind and text intact.
        if (header.error().kind != app_lib::ErrorKind::Database) return fail(header.error());
        app_lib::log::error(log_target, "Nie udało się odczytać faktury {} do potwierdzenia: {}", invoice_id,
                            header.error().text());
        return fail(
            fmt::format("Nie udało się odczytać faktury {} do potwierdzenia: {}", invoice_id, header.error().text()));
    }
    // False means that the query gave no row for this id within the company, so an invoice of
    // another company is reported as not found.
    if (!*header) return fail(app_lib::ErrorKind::NotFound, app_lib::invoices::invoice_not_found_text);

    std::vector<std::string> line_texts;
    auto lines = with_connection(context.pool, [&](db::Connection& connection) {
        // The values are read by position, so this format depends on the column order of the query
        // behind visit_line_digest_rows: positions 3, 4, 5, 7 and 8 must be numbers, 2 and 6
        // texts.
        return store::visit_line_digest_rows(connection, invoice_id, [&](const db::Row& row) -> Result<void> {
            line_texts.push_back(
                fmt::format("line {}|{}|{}|{}|{}|{}|{}|{}|{}\n", TRY(row.get_at<std::int64_t>(0)),
                            TRY(row.get_at<std::int64_t>(1)), TRY(row.get_at<std::string>(2)),
                            digest_number(TRY(row.get_at<double>(3))), digest_number(TRY(row.get_at<double>(4))),
                            digest_number(TRY(row.get_at<double>(5))), TRY(row.get_at<std::string>(6)),
                            digest_number(TRY(row.get_at<double>(7))), digest_number(TRY(row.get_at<double>(8)))));
            return {};
        });
    });
    if (!lines) {
        app_lib::log::error(log_target, "Nie udało się odczytać pozycji faktury {}: {}", invoice_id,
                            lines.error().text());
        return fail(fmt::format("Nie udało się odczytać pozycji faktury {}: {}", invoice_id, lines.error().text()));
    }
    for (const std::string& line : line_texts) digest += line;

    TRY(append_invoice_account_lines(context.pool, invoice_id, digest));

    auto adjustments = with_connection(context.pool, [&](db::Connection& connection) {
        return app_lib::invoices::store::load_payment_adjustments(connection, invoice_id);
    });
    if (!adjustments) return fail(adjustments.error());
    // Kind and origin are written as words and not as enum numbers, so renumbering the enums would
    // not alter the digest.
    for (const auto& item : *adjustments)
        digest += fmt::format("adjustment {}|{}|{}|{}\n",
                              item.kind == db::PaymentAdjustmentKind::Charge ? "charge" : "deduction",
                              digest_number(item.amount), item.reason,
                              item.origin == db::PaymentAdjustmentOrigin::Manual ? "manual" : "line_deposits");

    // Invoice, lines, accounts and adjustments are read a second time, now with every column but
    // the three left out above, so a change in a column that the earlier lines do not name counts
    // as well. Additional parties, advance links and corrections enter the digest only here. The
    // label keeps equal rows of different tables apart.
    const std::pair<std::string_view, store::ContentRows> content[] = {
        {"row invoice", store::ContentRows::Invoice},
        {"row line", store::ContentRows::Lines},
        {"row account", store::ContentRows::BankAccounts},
        {"row adjustment", store::ContentRows::PaymentAdjustments},
        {"row party", store::ContentRows::AdditionalSubjects},
        {"row advance", store::ContentRows::AdvanceLinks},
        {"row corrected", store::ContentRows::Corrections},
    };
    for (const auto& [label, query] : content) TRY(append_content_rows(context.pool, label, query, invoice_id, digest));

    // The immediate send is part of what the user confirms.
    digest += fmt::format("send_now={}\n", send_now ? "true" : "false");
    // A token issued for send_now=false does not fit a repeat of the call with send_now=true,
    // because the flag is already in the hashed text.
    return PreviewAndHash{std::move(preview), sha256_hex(digest)};
}

} // namespace

// Resolves the id, passes the gate where it applies, finalises, and then sends if asked. The
// digest is rebuilt on each gated call, which is how a change made after the preview is noticed.
ToolResult run_finalize_invoice_tool(ToolContext& context, const invoices_write::FinalizeInvoiceParams& params) {
    const std::int64_t invoice_id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    if (gated(context)) {
        // Asked before the digest is built, so that with the setting off the client hears of that
        // at once and the invoice is not read.
        TRY(require_production_writes(context.pool));
        const PreviewAndHash built = TRY(build_finalize_digest(context, invoice_id, params.send_now));
        // The same trimming as in confirmation_gate, so both agree on what counts as a token.
        const bool has_token = params.confirmation_token && !app_lib::util::trim(*params.confirmation_token).empty();
        // Without a token, only an issued draft invoice gets a preview; any other document goes
        // straight to finalize_invoice_core. A token that is given is put to the gate whatever the
        // document is, so one that does not fit is refused and not ignored.
        if (has_token || is_issued_draft_invoice(built.preview)) {
            const GateOutcome gate = TRY(confirmation_gate(
                context.environment, context.pool,
                ConfirmationSubject{ConfirmationKind::FinalizeInvoice, invoice_id, built.content_hash},
                finalize_preview_to_json(built.preview), params.confirmation_token));
            // Nothing has been finalised at this point; no_changes records that in the context
            // before the preview is returned as an ordinary result.
            if (gate.confirmation_required) {
                context.no_changes = true;
                return *gate.confirmation_required;
            }
        }
    }
    // A failure returns here, so a send is attempted only for an invoice that was finalised.
    TRY(app_lib::invoices::finalize_invoice_core(context.pool, context.company_id, invoice_id,
                                                 app_lib::ksef::count_active_offline_certificates));

    ordered_json result = ordered_json::object();
    result["invoice_id"] = invoice_id;
    result["ksef_status"] = "ready_to_send";
    if (params.send_now) {
        // A send that fails or outlasts its wait leaves the invoice finalised;
        // the reply says how the send ended.
        const daemon_ops::SendOutcome sent =
            daemon_ops::send_invoice_now(context.data_dir, invoice_id, context.environment);
        // The status becomes the one from the send only when the send produced a result. For other
        // outcomes it stays "ready_to_send", and the "send" entry tells what happened.
        if (const auto* done = std::get_if<app_lib::ksef::SendInvoiceResult>(&sent))
            result["ksef_status"] = done->ksef_status;
        result["send"] = daemon_ops::send_outcome_json(sent);
    }
    result["status"] = "finalized";
    return result;
}

// ---------------------------------------------------------------- payment file

namespace {

// The position found in the enum's description is cast straight to the enum, so the names must be
// listed in the order of the enumerators' values.
Result<payment_file::PaymentFormat> payment_format(std::string_view text) {
    const auto& desc = describe_enum(static_cast<const payment_file::PaymentFormat*>(nullptr));
    if (auto index = desc.find(text)) return static_cast<payment_file::PaymentFormat>(*index);
    return fail(fmt::format("Nieznany format pliku płatności: '{}'. Dostępne: elixir, elixir-mpp, sepa", text));
}

// With nothing skipped this gives an empty array, not null, so a client can always loop over it.
ordered_json skipped_json(const std::vector<payment_file::SkippedInvoice>& skipped) {
    ordered_json out = ordered_json::array();
    for (const auto& item : skipped) {
        ordered_json one = ordered_json::object();
        one["invoice_id"] = item.invoice_id;
        one["invoice_number"] = item.invoice_number;
        one["reason"] = item.reason;
        out.push_back(std::move(one));
    }
    return out;
}

// Covers the request, the outcome of the export, the company's accounts and the current state of
// each invoice asked for. It returns the plain text, which the caller hashes.
Result<std::string> payment_file_digest(const ToolContext& context,
                                        const invoices_write::GeneratePaymentFileParams& params,
                                        const payment_file::PaymentFileSummary& summary,
                                        const std::filesystem::path& output_path) {
    // Sorted and without repeats, so [7, 3, 7] and [3, 7] give the same invoice lines below. The
    // work is done on a copy; the request keeps its own order.
    std::vector<std::int64_t> ids = params.invoice_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::string digest = fmt::format("format={}\ncompany_id={}\ntransfers={}\n", params.format, context.company_id,
                                     summary.transfers_count);
    // Where the file lands is part of what the user confirms.
    digest += fmt::format("output_path={}\n", output_path.string());
    // The reasons count too: an invoice that is skipped for another reason on the second call
    // makes the token invalid.
    for (const auto& item : summary.skipped)
        digest += fmt::format("skipped {}|{}|{}\n", item.invoice_id, item.invoice_number, item.reason);

    // The company's own accounts are included, so adding or changing one between the preview and
    // the confirmation calls for a new preview. The two flags are written as 1 or 0.
    auto payers = with_connection(context.pool, [&](db::Connection& connection) {
        return app_lib::registers::select_account_summaries(
            connection, context.company_id, [](const db::Row& row) -> Result<std::string> {
                return fmt::format("payer {}|{}|{}|{}|{}|{}\n", TRY(row.get_at<std::int64_t>(0)),
                                   TRY(row.get_at<std::optional<std::string>>(1)).value_or(""),
                                   TRY(row.get_at<std::optional<std::string>>(2)).value_or(""),
                                   TRY(row.get_at<std::optional<std::string>>(3)).value_or(""),
                                   TRY(row.get_at<bool>(4)) ? 1 : 0, TRY(row.get_at<bool>(5)) ? 1 : 0);
            });
    });
    if (!payers) {
        app_lib::log::error(log_target, "Nie udało się odczytać rachunków firmy {} do potwierdzenia: {}",
                            context.company_id, payers.error().text());
        return fail(fmt::format("Nie udało się odczytać rachunków firmy {} do potwierdzenia: {}", context.company_id,
                                payers.error().text()));
    }
    for (const std::string& line : *payers) digest += line;

    for (const std::int64_t id : ids) {
        // Stays empty unless the query visits a row, which is how an invoice that is not found is
        // recognised after a successful read.
        std::optional<std::string> line;
        bool paid_flag_failed = false; // that failure is logged and worded already
        auto read = with_connection(context.pool, [&](db::Connection& connection) -> Result<void> {
            TRY(store::visit_payment_digest_row(
                connection, id, context.company_id, [&](const db::Row& row) -> Result<void> {
                    // Read ahead of the other columns so that its failure gets its own wording;
                    // paid_flag_failed then keeps the block after the read from logging and
                    // wrapping the same error again.
                    auto internal_is_paid = row.get_at<std::int64_t>(9);
                    if (!internal_is_paid) {
                        paid_flag_failed = true;
                        app_lib::log::error(log_target, "Nie udało się odczytać flagi zapłaty faktury {}: {}", id,
                                            internal_is_paid.error().text());
                        return fail(fmt::format("Nie udało się odczytać flagi zapłaty faktury {}: {}", id,
                                                internal_is_paid.error().text()));
                    }
                    // NULL becomes an empty text in this line; the "row invoice" line appended
                    // below still tells the two apart.
                    auto text = [&](int index) -> Result<std::string> {
                        return TRY(row.get_at<std::optional<std::string>>(index)).value_or("");
                    };
                    line = fmt::format("invoice {}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}\n", id, TRY(text(0)),
                                       digest_number(TRY(row.get_at<double>(1))),
                                       optional_number(TRY(row.get_at<std::optional<double>>(2))),
                                       digest_number(TRY(row.get_at<double>(3))), TRY(text(4)), TRY(text(5)),
                                       TRY(text(6)), TRY(text(7)), TRY(row.get_at<std::int64_t>(8)), *internal_is_paid,
                                       TRY(row.get_at<std::int64_t>(10)), TRY(text(11)));
                    return {};
                }));
            return {};
        });
        if (!read) {
            if (paid_flag_failed) return fail(read.error());
            app_lib::log::error(log_target, "Nie udało się odczytać faktury {} do potwierdzenia: {}", id,
                                read.error().text());
            return fail(fmt::format("Nie udało się odczytać faktury {} do potwierdzenia: {}", id, read.error().text()));
        }
        // An id with no row in this company does not end the call. It is written as "invoice 12:
        // missing", so the digest changes if that invoice turns up before the confirmation.
        if (!line) {
            digest += fmt::format("invoice {}: missing\n", id);
            continue;
        }
        digest += *line;
        // Only for invoices that were found; a missing one has been passed over by the `continue`.
        TRY(append_invoice_account_lines(context.pool, id, digest));
        TRY(append_content_rows(context.pool, "row invoice", store::ContentRows::Invoice, id, digest));
    }
    return digest;
}

} // namespace

// Builds the export in memory, works out where it is to land, passes the gate and only then
// writes. In a gated call the export is built anew each time, so the confirmed call writes bytes
// from its own run and the digest has to show that the data still matches the preview.
ToolResult run_generate_payment_file(ToolContext& context, const invoices_write::GeneratePaymentFileParams& params) {
    // Comes first, so that with the setting off neither the format is judged nor an export built.
    if (gated(context)) TRY(require_production_writes(context.pool));
    const payment_file::PaymentFormat format = TRY(payment_format(params.format));
    const auto company = TRY(app_lib::companies::load_active_company_by_id(context.pool, context.company_id));
    const auto whitelist =
        app_lib::whitelist::whitelist_availability(app_lib::startup::database_environment(context.pool, company));
    const payment_file::PaymentFileExport built = TRY(payment_file::export_payment_file_core(
        context.pool, company, context.company_id, params.invoice_ids, format, {}, whitelist));
    const auto& summary = built.summary;

    // On the command line the skipped invoices are told on stderr as well as in the result; an MCP
    // client finds them only in the JSON.
    if (!context.from_mcp)
        for (const auto& item : summary.skipped)
            std::fprintf(stderr, "Pominięto fakturę %lld (%s): %s\n", static_cast<long long>(item.invoice_id),
                         item.invoice_number.c_str(), item.reason.c_str());

    // The name is worked out on each call and becomes part of output_path in the digest, so a
    // token fits only while both calls arrive at the same name.
    const std::string file_name = payment_file::payment_file_default_name(format);
    const std::filesystem::path folder = params.output_dir ? std::filesystem::path(*params.output_dir)
                                                           : std::filesystem::path(default_output_dir(context));
    const std::filesystem::path path = folder / file_name;

    ordered_json result = ordered_json::object();
    // With no transfers there is nothing to confirm: no token is asked for or used up, no file is
    // made, and the result has a null path.
    if (summary.transfers_count > 0) {
        // The overloads taking an error_code do not throw, and weakly_canonical accepts a folder
        // whose last parts do not exist yet.
        std::error_code ec;
        // Only the folder is resolved: a link standing at the file's own name
        // is replaced by the write, never followed to where it points.
        const std::filesystem::path target =
            std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec) / file_name;
        if (ec) return fail(fmt::format("Nie udało się zapisać pliku: {}", app_lib::util::os_error_text(ec.value())));
        if (gated(context)) {
            // The resolved target goes into the digest, so another output_dir on the second call,
            // or a link in the folder's path that now points elsewhere, makes the token invalid.
            const std::string digest = TRY(payment_file_digest(context, params, summary, target));
            ordered_json preview = ordered_json::object();
            preview["file_name"] = file_name;
            preview["format"] = params.format;
            preview["output_path"] = target.string();
            preview["skipped"] = skipped_json(summary.skipped);
            preview["transfers_count"] = summary.transfers_count;
            // The subject has no invoice id, because one file covers many invoices; the ids are
            // bound to the token through the digest alone.
            const GateOutcome gate = TRY(
                confirmation_gate(context.environment, context.pool,
                                  ConfirmationSubject{ConfirmationKind::PaymentFile, std::nullopt, sha256_hex(digest)},
                                  preview, params.confirmation_token));
            if (gate.confirmation_required) {
                context.no_changes = true;
                return *gate.confirmation_required;
            }
        }
        // Writes to the resolved target, the very path that was previewed and hashed, and not to
        // the path as it was given.
        if (auto written = app_lib::util::write_file_atomic(target, built.bytes); !written)
            return fail(fmt::format("Nie udało się zapisać pliku: {}", written.error().text()));
        if (!context.from_mcp) std::fprintf(stderr, "Zapisano: %s\n", path.string().c_str());
        // Reports the path as built from the request, which can differ from the resolved target
        // when the folder is relative or goes through a link. The conversion is needed because
        // nlohmann::json throws on invalid UTF-8 when it writes a string out.
        result["path"] = app_lib::util::lossy_utf8(path.string());
        result["skipped"] = skipped_json(summary.skipped);
        result["status"] = "generated";
    } else {
        if (!context.from_mcp)
            std::fputs("Brak kwalifikujących się faktur do przelewu — plik nie został utworzony.\n", stderr);
        result["path"] = nullptr;
        result["skipped"] = skipped_json(summary.skipped);
        result["status"] = "no_eligible_invoices";
    }
    // Set for both outcomes, so a client can read the count without looking at the status first.
    result["transfers_count"] = summary.transfers_count;
    return result;
}

} // namespace tolvka_cli::cli::registry
