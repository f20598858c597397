// The gates for agent writes in production and the two tool bodies that go
// through them: finalising an invoice and writing a bank payment file.
//
// A call is gated when it comes through the MCP server and its environment is
// production. A gated call needs the user's production-write switch, and its
// first call only answers a preview with a single-use token; the repeated
// call with that token writes, and only while the digest of everything the
// write acts upon (the invoice's columns, lines, accounts and settlement
// items, the payment file's invoices, accounts, format and target path, and
// whether the invoice is sent at once) hashes to what the preview showed.
// The digest takes every column of the document's rows, not only those the
// preview shows, so a change within the whole second of `updated_at` counts.
// Command-line calls and the test and demo environments are never gated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_confirmations.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/registry.hpp"

namespace tolvka_cli::cli::registry {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A double as the digests write it: the shortest text that reads back the
// same, with at least one decimal (100.0); exponent form from 1e16 up and
// below 1e-4 (1e16, 1.5e-5); -0.0, NaN, inf, -inf.
std::string digest_number(double value);

// Fails with kind ProductionWritesDisabled (its coded text) unless the user
// allowed agent writes in production; a failed read is the database's failure.
app_lib::Result<void> require_production_writes(const app_lib::db::Pool& pool);

// Either go on with the write, or the answer object that carries the preview
// and a new token.
struct GateOutcome {
    std::optional<nlohmann::ordered_json> confirmation_required; // none: proceed
};

// Refuses a token that is not accepted with kind ConfirmationInvalid (its coded text).
app_lib::Result<GateOutcome> confirmation_gate(app_lib::db::KsefEnvironment environment, const app_lib::db::Pool& pool,
                                               const app_lib::agent_confirmations::ConfirmationSubject& subject,
                                               const nlohmann::ordered_json& preview,
                                               const std::optional<std::string>& confirmation_token);

// Appends "  account {order}|{number}|{iban}|{currency}\n" per bank account of
// the invoice, by display order (a NULL text as empty).
app_lib::Result<void> append_invoice_account_lines(const app_lib::db::Pool& pool, std::int64_t invoice_id,
                                                   std::string& digest);

ToolResult run_finalize_invoice_tool(ToolContext& context, const invoices_write::FinalizeInvoiceParams& params);
ToolResult run_generate_payment_file(ToolContext& context, const invoices_write::GeneratePaymentFileParams& params);

} // namespace tolvka_cli::cli::registry
