// Each company's SMTP settings (table `smtp_config`), the connection test and
// the invoice e-mail: the contractor's language picks the template pair and
// the PDF's language, the five placeholders are filled, the PDF goes as
// "Faktura-{number}.pdf".
//
// Invariants: the password is kept only in the protected form of
// `encrypt_stored_secret`, opened only to connect, and never logged or
// answered (the view says only whether one is stored). Nothing here writes
// to the database but `smtp_save_config`, with one upsert.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "mail/smtp_client.hpp"
#include "util/result.hpp"

namespace app_lib::mail {

inline constexpr std::string_view log_target = "app_lib::commands::smtp";

struct SmtpTemplates {
    std::string subject_pl, body_pl, subject_en, body_en, subject_de, body_de;
};
// The built-in templates (the column defaults).
const SmtpTemplates& default_templates();

struct SmtpConfig {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string host;
    std::int64_t port = 587;
    db::SmtpEncryption encryption = db::SmtpEncryption::Starttls;
    std::string username;
    std::string password_encrypted;
    std::string sender_email;
    std::string sender_name;
    bool enabled = false;
    bool auto_send_after_ksef = false;
    SmtpTemplates templates;
    std::string created_at;
    std::string updated_at;
};

// None when the company has no settings. An unknown `encryption` text reads as starttls (WARN).
Result<std::optional<SmtpConfig>> load_smtp_config(const db::Pool& pool, std::int64_t company_id);

// Decrypts the password and checks the port; opens no connection.
Result<SmtpTransport> build_smtp_transport(const SmtpConfig& config);

struct InvoiceEmailFields {
    std::string company_name;
    std::string invoice_number;
    std::string issue_date;
    std::string currency_code;
    std::string account_text;
    double amount = 0;
    db::EmailLanguage language = db::EmailLanguage::Pl;
};

std::string render_email_template(std::string_view text, const InvoiceEmailFields& fields);
struct RenderedEmail {
    std::string subject;
    std::string body;
};
RenderedEmail render_invoice_email(const SmtpConfig& config, const InvoiceEmailFields& fields);
std::string resolve_email_account_text(const std::vector<db::models::BankAccountSnapshot>& accounts, bool use_iban);
std::string slashes_to_dashes(std::string_view text);

struct EmailSendResult {
    std::string recipient;
    std::string subject;
};

// Steps shared by the command and the automatic e-mail: load, render, send.
// Returns the recipient as stored and the subject.
Result<EmailSendResult> send_invoice_by_email(const std::filesystem::path& data_dir, const db::Pool& pool,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const SmtpConfig& config);

// The body of the task started after KSeF accepts an invoice: sends only when
// the company's settings are enabled with `auto_send_after_ksef` on; the
// outcome is only logged. The caller runs it on a thread of its own with its own pool handle.
void auto_send_invoice_email(db::Pool pool, std::filesystem::path data_dir, std::int64_t company_id,
                             std::int64_t invoice_id);

// Runs `auto_send_invoice_email` on a thread of its own; the caller goes on
// without waiting and learns nothing of the outcome. The thread is owned by
// the process and joined at its exit.
void start_auto_invoice_email(db::Pool pool, std::filesystem::path data_dir, std::int64_t company_id,
                              std::int64_t invoice_id);

// Makes this process start the automatic e-mail of every invoice that KSeF
// accepts (core_events::InvoiceAccepted). A program calls it once at its
// start; a later call adds nothing.
void follow_accepted_invoices();

// Waits until every automatic e-mail started in this process has ended. A
// program that exits soon after a send calls it first (before closing its
// pool), so that the e-mail is not cut off.
void wait_for_auto_invoice_emails();

} // namespace app_lib::mail
