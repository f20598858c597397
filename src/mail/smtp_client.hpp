// The SMTP client over libcurl: one connection per call, implicit TLS,
// required STARTTLS or no TLS, always signing in with PLAIN or LOGIN (PLAIN
// preferred), certificates always verified (the system's store plus the
// extra CA file of the setting TOLVKA_SMTP_CA_FILE), a time-out of the
// transport's (30 seconds unless the caller sets another).
//
// Invariants: the password is never logged, and a message is never handed on
// without a sign-in: a server that announces neither mechanism fails the
// connection before MAIL FROM. Header values that come from templates or
// settings (Subject, display names) are written as RFC 2047 encoded words,
// so no CR or LF of theirs ever reaches a header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace app_lib::mail {

// The client's failures are its own Polish words (written without
// diacritics, as every text of the mail settings is); libcurl's go to the log.
inline constexpr const char* no_auth_mechanism_text = "serwer nie oferuje logowania hasłem (PLAIN ani LOGIN)";

struct SmtpTransport {
    std::string host;
    std::uint16_t port = 0;
    db::SmtpEncryption encryption = db::SmtpEncryption::Starttls;
    std::string username;
    Secret password;
    std::chrono::seconds timeout{30}; // of the connection, and of the whole exchange
};

// Greets, upgrades (STARTTLS), signs in, NOOP, QUIT. A negative NOOP reply is no failure.
Result<void> test_smtp_connection(const SmtpTransport& transport);

// A plain address "local@domain": nothing else (no display name, no blanks or
// control characters, exactly one "@", both sides non-empty).
Result<void> check_mail_address(std::string_view address);

// "=?UTF-8?B?...?=" words, each of at most 75 characters, joined by blanks;
// control characters (CR and LF among them) become blanks first.
std::string encode_header_words(std::string_view text);

struct MailMessage {
    std::string from_address;
    std::optional<std::string> from_name; // shown when present
    std::string to_address;
    std::string subject;
    std::string body; // text/plain, UTF-8
    std::string attachment_name;
    std::string attachment_type;
    std::string attachment;
};

// Fails with "Błąd budowania wiadomości e-mail: {}" when the message cannot be
// built, else with the client's text of the failed exchange (kind Mail).
Result<void> send_mail(const SmtpTransport& transport, const MailMessage& message);

} // namespace app_lib::mail
