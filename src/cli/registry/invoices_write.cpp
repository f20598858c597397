/*
 * Describes the parameters of the invoice writing tools and of the KSeF token tool, and holds
 * bodies that undo a finalisation, set the paid state, copy an invoice and store a token. The
 * bodies that change an invoice first resolve the caller's reference within the company, pass the
 * resulting id to the application layer, and answer with a small status object or, for a copy, the
 * stored document. The token body takes its secret from the argument, a file or standard input,
 * depending on the face. A failed step returns through TRY before the reply is built.
 */
#include "cli/registry/invoices_write.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/registry/invoice_create.hpp"
#include "cli/registry/registry.hpp"
#include "commands/held_writes.hpp"
#include "commands/invoices/commands.hpp"
#include "commands/invoices/read.hpp"
#include "commands/ksef.hpp"
#include "crypto/wipe.hpp"
#include "invoices/copy.hpp"
#include "invoices/finalize.hpp"
#include "nbp/client.hpp"
#include "util/util.hpp"

namespace tolvka_cli::cli::registry::invoices_write {

using records::defaulted;
using records::field;
using records::omissible;
using records::optional;

const records::RecordDesc& describe(const CopyInvoiceParams*) {
    using R = CopyInvoiceParams;
    static const records::RecordDesc desc(
        "CopyInvoiceParams",
        {
            field<&R::id>("id").doc(
                "Invoice ID to copy (ID faktury do skopiowania). Use list_invoices to find the ID."),
            field<&R::issue_date>("issue_date", optional)
                .doc("New issue date YYYY-MM-DD (Data wystawienia, domyslnie dzis)"),
            field<&R::sale_date>("sale_date", optional)
                .doc("New sale date YYYY-MM-DD (Data sprzedazy, domyslnie dzis)"),
            field<&R::due_date>("due_date", optional).doc("New due date YYYY-MM-DD (Termin platnosci, domyslnie brak)"),
        });
    return desc;
}

// Only token appears in the table. The record's token_file, which ksef_authorize also reads, is
// not described here.
const records::RecordDesc& describe(const KsefAuthorizeParams*) {
    using R = KsefAuthorizeParams;
    static const records::RecordDesc desc(
        "KsefAuthorizeParams",
        {
            field<&R::token>("token").doc("KSeF authorization token (Token autoryzacyjny KSeF z portalu)"),
        });
    return desc;
}

// These texts are what a caller learns of the two-step confirmation. The 300 s and 120 s are plain
// words with no link to a constant, so they must be kept in step with the values in force.
const records::RecordDesc& describe(const FinalizeInvoiceParams*) {
    using R = FinalizeInvoiceParams;
    static const records::RecordDesc desc(
        "FinalizeInvoiceParams",
        {
            field<&R::id>("id").doc("Invoice ID to finalize (ID faktury do zatwierdzenia)"),
            field<&R::confirmation_token>("confirmation_token", omissible)
                .doc("Confirmation token from the previous `finalize_invoice` call (Token potwierdzenia z poprzedniego "
                     "wywolania). Required only in the `production` environment: the first call without it returns a "
                     "preview and a token valid for 300 s; the second call with the token finalizes. Ignored in `test` "
                     "and `demo`."),
            field<&R::send_now>("send_now", defaulted)
                .doc("Send to KSeF right after finalizing (Wyslij od razu do KSeF) through the background daemon, "
                     "waiting up to 120 s; the reply then carries `send` with the final KSeF status. In `production` "
                     "pass the same value on both calls: it is part of what the user confirms, and it takes effect "
                     "on the call that finalizes (the one with `confirmation_token`)."),
        });
    return desc;
}

const records::RecordDesc& describe(const UnfinalizeInvoiceParams*) {
    using R = UnfinalizeInvoiceParams;
    static const records::RecordDesc desc(
        "UnfinalizeInvoiceParams", {
                                       field<&R::id>("id").doc("Invoice ID to unfinalize (ID faktury do cofniecia)"),
                                   });
    return desc;
}

// Here the wanted state is an argument, while MarkByNumberParams carries just a reference and
// leaves the state to the body that is called.
const records::RecordDesc& describe(const MarkInvoicePaidParams*) {
    using R = MarkInvoicePaidParams;
    static const records::RecordDesc desc(
        "MarkInvoicePaidParams",
        {
            field<&R::id>("id").doc("Invoice ID (ID faktury)"),
            field<&R::is_paid>("is_paid").doc(
                "true = mark as paid, false = mark as unpaid (Oznacz jako zaplacona/niezaplacona)"),
        });
    return desc;
}

const records::RecordDesc& describe(const MarkByNumberParams*) {
    using R = MarkByNumberParams;
    static const records::RecordDesc desc("MarkByNumberParams", {
                                                                    field<&R::id>("id").doc("ID lub numer faktury"),
                                                                });
    return desc;
}

// The confirmation text tells the same two-call story as the one of finalize_invoice, with its own
// exception: when no invoice is eligible, no token is issued. A change to the token's lifetime
// concerns both texts.
const records::RecordDesc& describe(const GeneratePaymentFileParams*) {
    using R = GeneratePaymentFileParams;
    static const records::RecordDesc desc(
        "GeneratePaymentFileParams",
        {
            field<&R::invoice_ids>("invoice_ids").doc("Received invoice IDs to pay (ID faktur otrzymanych do zaplaty)"),
            field<&R::format>("format", defaulted)
                .doc("Payment file format: \"elixir\" (zwykly), \"elixir-mpp\" (split payment / MPP) or \"sepa\" "
                     "(EUR) (Format pliku platnosci). Default: \"elixir\""),
            field<&R::output_dir>("output_dir", optional)
                .as_path()
                .doc("Output directory (Katalog docelowy). Default: system temp dir"),
            field<&R::confirmation_token>("confirmation_token", omissible)
                .doc("Confirmation token from the previous `generate_payment_file` call (Token potwierdzenia z "
                     "poprzedniego wywolania). Required only in the `production` environment when at least one "
                     "transfer would be written: the first call without it returns a preview and a token valid for "
                     "300 s; the second call with the token writes the file. With no eligible invoices the call "
                     "returns `no_eligible_invoices` without a token. Ignored in `test` and `demo`."),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::invoices_write

namespace tolvka_cli::cli::registry::invoices_write {

namespace db = app_lib::db;
namespace invoices = app_lib::invoices;
using app_lib::fail;
using nlohmann::ordered_json;

Result<ordered_json> unfinalize_invoice(ToolContext& context, const UnfinalizeInvoiceParams& params) {
    const std::int64_t id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    TRY(invoices::unfinalize_invoice_core(context.pool, context.company_id, id));
    // The "draft" in the reply is a fixed text given after success, not a status read back from
    // the database.
    return ordered_json{{"status", "unfinalized"}, {"invoice_id", id}, {"ksef_status", "draft"}};
}

namespace {

// Shared by the three paid and unpaid entries. The reply carries the resolved id, so a caller who
// gave an invoice number learns which record was changed.
Result<ordered_json> set_paid_state(ToolContext& context, const InvoiceRef& reference, bool is_paid) {
    const std::int64_t id = TRY(resolve_invoice_id(reference, context.pool, context.company_id));
    TRY(app_lib::commands::invoice_commands::set_invoice_paid(context.pool, context.company_id, id, is_paid));
    return ordered_json{{"status", is_paid ? "paid" : "unpaid"}, {"invoice_id", id}};
}

} // namespace

Result<ordered_json> mark_invoice_paid_mcp(ToolContext& context, const MarkInvoicePaidParams& params) {
    // The MCP record holds a bare number, so it is wrapped in a reference whose text part is
    // empty.
    return set_paid_state(context, InvoiceRef{params.id, {}}, params.is_paid);
}
Result<ordered_json> mark_invoice_paid_cli(ToolContext& context, const MarkByNumberParams& params) {
    return set_paid_state(context, params.id, true);
}
Result<ordered_json> mark_unpaid(ToolContext& context, const MarkByNumberParams& params) {
    return set_paid_state(context, params.id, false);
}

// Dates that were not given are passed on as empty optionals; no default is filled in here.
Result<ordered_json> copy_invoice(ToolContext& context, const CopyInvoiceParams& params) {
    const std::int64_t id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    // The client is dereferenced without a test, so the context must have nbp_client set before
    // this body runs. The adapter is a local object and lasts for the copy call below.
    invoices::NbpClientRateSource rates{*context.nbp_client};
    // The copy goes through held_pool, not through context.pool as the other bodies here do.
    auto copied = TRY(app_lib::commands::held::copy_invoice(held_pool(context), rates, context.company_id, id,
                                                            params.issue_date, params.sale_date, params.due_date));
    // The snaps argument is left at its default, LineSnaps::Left, so the reply has no
    // line_snap_info.
    return invoice_create::tool_result_json(context, copied);
}

// One limit for both sources, the piped input and the token file.
constexpr std::size_t max_token_bytes = 65536;

// Reads a single line with echo off when a person sits at a terminal, and everything up to end of
// input when the token is piped in. The typed line loses its newline through getline; piped bytes
// are returned as they came, a final newline included.
Result<std::string> read_token_from_stdin() {
    std::string token;
    if (::isatty(STDIN_FILENO)) {
        termios saved{};
        // If the terminal settings cannot be read, the prompt still works, only with echo on;
        // quiet then also prevents restoring settings that were never saved.
        const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (quiet) {
            termios silent = saved;
            silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
        }
        // The prompt uses standard error, so it does not mix with standard output. It has no
        // newline, hence the explicit flush.
        std::fputs("Token KSeF: ", stderr);
        std::fflush(stderr);
        std::getline(std::cin, token);
        // Terminal settings outlast the process, so without this the user's shell would stay
        // silent. It runs before the error check so that a failed read restores them too.
        if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line is ended here.
        std::fputs("\n", stderr);
        if (std::cin.bad()) return fail("Nie udało się odczytać stdin");
        return token;
    }
    char buffer[4096];
    // The test comes before each read, so the text may pass the limit by at most one buffer: 65536
    // bytes still allow another read, giving no more than 69632. Longer input is left unread.
    while (token.size() <= max_token_bytes) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            return fail(fmt::format("Nie udało się odczytać stdin: {}", app_lib::util::os_error_text(errno)));
        }
        token.append(buffer, static_cast<std::size_t>(n));
    }
    return token;
}

Result<ordered_json> ksef_authorize(ToolContext& context, const KsefAuthorizeParams& params) {
    std::string token = params.token;
    // Declared after token and therefore destroyed before it, while the string still exists. The
    // early returns below are covered as well, so this order must stay.
    app_lib::crypto::WipeOnExit wipe(token);
    // Standard input is the MCP server's channel: only the console reads a token from it.
    if (!context.from_mcp && params.token_file) {
        // A token file takes precedence over the token argument, even when that is "-". Over MCP
        // both special cases are passed by, and "-" is handled as an ordinary token text.
        token = TRY(read_params_file(*params.token_file, max_token_bytes));
        // Exactly 65536 bytes are accepted and 65537 refused; the message names the file and the
        // limit but not the content.
        if (token.size() > max_token_bytes)
            return fail(fmt::format("Nie udało się odczytać pliku '{}': token dłuższy niż {} bajtów",
                                    *params.token_file, max_token_bytes));
    } else if (!context.from_mcp && token == "-") {
        token = TRY(read_token_from_stdin());
    }
    TRY(app_lib::commands::store_ksef_token(context.pool, context.company_id, context.environment, token));
    // The reply names the environment the token was stored for and leaves the token itself out.
    return ordered_json{{"environment", std::string(db::to_text(context.environment))},
                        {"message", "Token KSeF zapisany"},
                        {"status", "saved"}};
}

} // namespace tolvka_cli::cli::registry::invoices_write
