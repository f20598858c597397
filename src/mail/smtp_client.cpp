/*
 * Talks SMTP through libcurl, either to test a connection or to send one message with an
 * attachment. Both entry points build a Session, which sets up the handle for encryption,
 * certificate checks, sign-in and timeouts, then run it and pass the code to Session::outcome for
 * translation into an Error. While libcurl works, the debug callback notes in a Watch which
 * commands went out, and the progress callback stops the transfer if mail would start without a
 * sign-in. The test goes on to exchange one command by hand over the open connection, while a send
 * adds envelope, headers and MIME parts before it runs.
 */
#include "mail/smtp_client.hpp"

#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "crypto/primitives.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"

namespace app_lib::mail {

namespace {

constexpr std::string_view smtp_client_target = "app_lib::mail::smtp_client";
constexpr const char* no_answer_text = "serwer poczty nie odpowiedział na czas";
constexpr const char* exchange_failed_text = "błąd wymiany z serwerem poczty";

// A failed exchange in our words by libcurl's code; its own words go to the log.
Error mail_failure(CURLcode code, std::string_view curl_words) {
    // The log line carries libcurl's detail, or its general text for the code when there is none,
    // as exchange passes an empty string. The returned Error has kind Mail, by which
    // send_invoice_by_email tells a failed exchange from a message that could not be built.
    log::warn(smtp_client_target, "SMTP: {} ({})", curl_words.empty() ? curl_easy_strerror(code) : curl_words,
              curl_easy_strerror(code));
    const char* text = exchange_failed_text;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: text = "nie znaleziono serwera poczty o tej nazwie"; break;
    case CURLE_COULDNT_CONNECT: text = "brak połączenia z serwerem poczty"; break;
    case CURLE_OPERATION_TIMEDOUT: text = no_answer_text; break;
    case CURLE_LOGIN_DENIED: text = "serwer poczty odrzucił użytkownika albo hasło"; break;
    case CURLE_USE_SSL_FAILED: text = "serwer poczty nie oferuje szyfrowania STARTTLS"; break;
    // These codes share one text because a wrong port, a wrong encryption mode and a bad
    // certificate all surface as a failed TLS setup. CURLE_SSL_CACERT_BADFILE also comes from
    // on_ssl_context when the extra CA file cannot be loaded.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        text = "nie udało się nawiązać szyfrowanego połączenia z serwerem poczty (sprawdź port, szyfrowanie i "
               "certyfikat serwera)";
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR: text = "serwer poczty zerwał połączenie"; break;
    case CURLE_SEND_ERROR: text = "serwer poczty odrzucił wiadomość albo zerwał połączenie"; break;
    case CURLE_WEIRD_SERVER_REPLY: text = "serwer poczty odpowiedział w nieoczekiwany sposób"; break;
    // Other codes keep the general text set before the switch; the log line above still names the
    // exact cause.
    default: break;
    }
    Error failure(ErrorKind::Mail, text);
    // The server was reached and refused the sign-in: the user name or the password is at fault, not the line.
    if (code == CURLE_LOGIN_DENIED) failure.field = "password";
    return failure;
}

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeFree {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl_slist_append copies the line and returns the head of the list, which for a non-empty list
// is the old head. Hence release() first: otherwise reset() would free the very list it was being
// given.
void append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// What the exchange showed of the sign-in: the capabilities of the last EHLO
// and whether AUTH went out before MAIL FROM.
struct Watch {
    bool in_ehlo = false;
    bool auth_sent = false;
    bool refuse = false; // MAIL FROM without a sign-in: the transfer is stopped
};

// libcurl calls this for everything it traces; commands to the server arrive as
// CURLINFO_HEADER_OUT. The data has no terminating zero, so it is read through a sized view. MAIL
// FROM seen before any AUTH sets refuse, which on_progress acts on. The return value must be 0.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* watch = static_cast<Watch*>(user);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
        if (text.starts_with("AUTH")) watch->auth_sent = true;
        if (text.starts_with("MAIL FROM") && !watch->auth_sent) watch->refuse = true;
    }
    return 0;
}

// A non-zero return makes libcurl abort the transfer. This is how the mark set in on_debug takes
// effect, since the debug callback cannot stop anything itself.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Watch*>(user)->refuse ? 1 : 0;
}

// The extra CA joins the trust store libcurl has already loaded.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
    const auto* ca_file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    // The file adds to the trusted certificates and replaces none. If it cannot be loaded, the
    // returned code fails the connection instead of going on without the CA that was asked for.
    if (X509_STORE_load_file(store, ca_file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

std::string host_for_url(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The server offers no password sign-in: the port and encryption chosen
// reach a service of the server that is not the one for sending with a password.
Error no_sign_in() {
    Error refused(ErrorKind::Mail, no_auth_mechanism_text);
    // Points at the encryption setting, whereas a rejected password points at "password" in
    // mail_failure.
    refused.field = "encryption";
    return refused;
}

// Owns one libcurl handle and all that its callbacks use. libcurl keeps raw pointers to ca_file_,
// watch_ and error_, so a Session must stay where it was built and must not be moved. A caller
// checks get() for null before use, adds its own options, performs, and passes the code to
// outcome().
class Session {
  public:
    Session(const SmtpTransport& transport) : handle_(curl_easy_init()), ca_file_(settings::smtp_ca_file()) {
        // Emptied at once so that outcome() never reads an uninitialised buffer; an empty text
        // makes mail_failure fall back to libcurl's wording for the code.
        error_[0] = '\0';
        CURL* h = handle_.get();
        if (!h) return;
        const bool implicit_tls = transport.encryption == db::SmtpEncryption::Tls;
        // "smtps" starts TLS with the first byte; "smtp" starts in the clear and, for STARTTLS, is
        // upgraded through the option below.
        url_ = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", host_for_url(transport.host), transport.port);
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        // CURLUSESSL_ALL makes encryption a condition: a server without STARTTLS fails with
        // CURLE_USE_SSL_FAILED, and the password is not sent in the clear.
        curl_easy_setopt(h, CURLOPT_USE_SSL,
                         transport.encryption == db::SmtpEncryption::None ? CURLUSESSL_NONE : CURLUSESSL_ALL);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 demands that the certificate match the host name; VERIFYPEER alone would accept a
        // valid certificate issued for another host.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_file_.empty()) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file_);
        }
        curl_easy_setopt(h, CURLOPT_USERNAME, transport.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, transport.password.reveal().c_str());
        // Limits sign-in to the two password mechanisms. If the server offers neither, no AUTH
        // goes out, and outcome() reports that separately from a wrong password.
        curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
        const long seconds = static_cast<long>(transport.timeout.count());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
        // Bounds the whole transfer, attachment included, not just a silent stretch; the option
        // above bounds the connecting phase.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, seconds);
        // Keeps libcurl from using signals for timeouts, which is needed because automatic e-mails
        // run on threads of their own.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
        // Without verbose mode libcurl does not call the debug function, and the Watch would never
        // see AUTH. As a function is set, the trace goes there and not to stderr.
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &watch_);
        // Progress reporting is off by default; it is switched on so that on_progress is called
        // and can abort.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch_);
    }

    CURL* get() const { return handle_.get(); }
    const Watch& watch() const { return watch_; }

    // The failure of a finished perform: the sign-in rule first, then libcurl's own text.
    Result<void> outcome(CURLcode code) const {
        // Comes before the test for success because a stopped transfer carries only a generic
        // abort code. Denied with no AUTH sent means no usable mechanism was offered; denied after
        // AUTH means the server rejected the user name or password, which mail_failure reports.
        if (watch_.refuse || (code == CURLE_LOGIN_DENIED && !watch_.auth_sent)) return fail(no_sign_in());
        if (code == CURLE_OK) return {};
        return fail(mail_failure(code, error_));
    }

  private:
    std::unique_ptr<CURL, CurlFree> handle_;
    std::string ca_file_;
    std::string url_;
    Watch watch_;
    char error_[CURL_ERROR_SIZE];
};

// Sends one command on a connected handle and waits for its reply line(s).
Result<void> exchange(CURL* handle, std::string_view command, std::chrono::seconds timeout) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return fail(ErrorKind::Mail, "połączenie z serwerem poczty zostało zerwane");
    std::size_t sent_total = 0;
    // One call may take only part of the command, so the loop goes on from sent_total until all of
    // it is out.
    while (sent_total < command.size()) {
        std::size_t sent = 0;
        const auto code = curl_easy_send(handle, command.data() + sent_total, command.size() - sent_total, &sent);
        // The socket is non-blocking: CURLE_AGAIN means not ready yet. poll takes milliseconds, so
        // 30 s becomes 30000, and each wait gets the full timeout anew. Zero (time ran out) and a
        // negative result (poll failed) are both reported as no answer.
        if (code == CURLE_AGAIN) {
            pollfd fd{socket, POLLOUT, 0};
            if (poll(&fd, 1, static_cast<int>(timeout.count() * 1000)) <= 0)
                return fail(ErrorKind::Mail, no_answer_text);
            continue;
        }
        if (code != CURLE_OK) return fail(mail_failure(code, ""));
        sent_total += sent;
    }
    std::string reply;
    for (;;) {
        char buffer[512];
        std::size_t received = 0;
        const auto code = curl_easy_recv(handle, buffer, sizeof buffer, &received);
        if (code == CURLE_AGAIN) {
            pollfd fd{socket, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(timeout.count() * 1000)) <= 0)
                return fail(ErrorKind::Mail, no_answer_text);
            continue;
        }
        if (code != CURLE_OK) return fail(mail_failure(code, ""));
        // Success with zero bytes means the server closed the connection; without this check the
        // loop would go on reading for nothing.
        if (received == 0) return fail(ErrorKind::Mail, "serwer poczty zamknął połączenie");
        reply.append(buffer, received);
        // A reply may arrive in pieces, so nothing is judged until the text ends with a line
        // break.
        if (!reply.ends_with("\r\n")) continue;
        // The last line of a reply has a blank after its code.
        const std::string_view lines(reply.data(), reply.size() - 2);
        const auto end = lines.rfind("\r\n");
        const auto last = lines.substr(end == std::string_view::npos ? 0 : end + 2);
        // For "250-A" and "250 OK" on two lines, last is "250 OK" with a blank at index 3, so the
        // reply is complete. Had only "250-A" arrived, the hyphen there would mean more lines
        // follow. A line under four characters, such as a bare "250", also ends it.
        if (last.size() < 4 || last[3] == ' ') return {};
    }
}

std::string rfc5322_date() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Mail headers need English names, so they come from tables and not from locale-dependent
    // formatting. The order matches std::tm, where weekday 0 is Sunday and month 0 is January;
    // tm_year counts from 1900, so 125 gives 2025.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                       utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// A file name for the Content-Disposition header: no control characters, quotes or backslashes.
std::string safe_file_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Each unwanted byte becomes one underscore. Bytes from 0x80 up pass, so UTF-8 letters in
        // a name survive. Slashes pass too; the caller has already turned those of the invoice
        // number into dashes.
        out += byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' ? '_' : c;
    }
    return out;
}

} // namespace

// A plausibility check that keeps an address from breaking out of its angle brackets, not a full
// parse. It asks for exactly one '@' with something on both sides, and a domain without a leading,
// trailing or doubled dot: "jan@firma..pl" fails, "jan@localhost" passes. Bytes above 0x7f are let
// through.
Result<void> check_mail_address(std::string_view address) {
    if (address.empty()) return fail("pusty adres");
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return fail("odstęp albo znak sterujący w adresie");
        // strchr would also match a zero byte, as the list's own terminator, but the test above
        // has already refused it.
        if (std::strchr("<>()[]\\,;:\"", c) != nullptr) return fail(fmt::format("znak '{}' w adresie", c));
    }
    const auto at = address.find('@');
    if (at == std::string_view::npos) return fail("brak znaku '@'");
    if (address.find('@', at + 1) != std::string_view::npos) return fail("więcej niż jeden znak '@'");
    if (at == 0) return fail("brak nazwy użytkownika przed '@'");
    const auto domain = address.substr(at + 1);
    if (domain.empty() || domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
        return fail("nieprawidłowa domena");
    return {};
}

std::string encode_header_words(std::string_view raw) {
    // A header value is one line, also once decoded: control characters become blanks.
    std::string text(raw);
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // 45 bytes give 60 Base64 characters: with "=?UTF-8?B?" and "?=" a word stays within 75.
    constexpr std::size_t chunk = 45;
    std::string out;
    std::size_t pos = 0;
    // Runs at least once, so an empty text still gives one encoded word.
    do {
        std::size_t end = std::min(text.size(), pos + chunk);
        // Never split a character between two words.
        while (end < text.size() && end > pos && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?" + crypto::base64_encode(text.substr(pos, end - pos)) + "?=";
        pos = end;
    } while (pos < text.size());
    return out;
}

Result<void> test_smtp_connection(const SmtpTransport& transport) {
    Session session(transport);
    if (!session.get()) return fail("nie udało się rozpocząć połączenia z serwerem poczty");
    // Connects and signs in but starts no mail transaction, and leaves the connection open for
    // exchange().
    curl_easy_setopt(session.get(), CURLOPT_CONNECT_ONLY, 1L);
    TRY(session.outcome(curl_easy_perform(session.get())));
    // Needed although the perform succeeded: libcurl also connects without signing in when the
    // server offers no authentication, and such a server would pass the test but refuse to send
    // with a password.
    if (!session.watch().auth_sent) return fail(no_sign_in());
    // Only a failure of the connection counts; the reply to NOOP itself does not.
    TRY(exchange(session.get(), "NOOP\r\n", transport.timeout));
    return {}; // QUIT goes out as the handle closes
}

Result<void> send_mail(const SmtpTransport& transport, const MailMessage& message) {
    Session session(transport);
    if (!session.get())
        return fail("Błąd budowania wiadomości e-mail: nie udało się rozpocząć połączenia z serwerem poczty");
    CURL* h = session.get();
    const auto from = "<" + message.from_address + ">";
    // libcurl copies string options but not lists: recipients, headers and the MIME tree are used
    // by pointer, so they must live until the perform at the end has returned.
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    Slist recipients;
    append(recipients, "<" + message.to_address + ">");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());

    Slist headers;
    append(headers, "Date: " + rfc5322_date());
    append(headers, message.from_name
                        ? fmt::format("From: {} <{}>", encode_header_words(*message.from_name), message.from_address)
                        : fmt::format("From: <{}>", message.from_address));
    append(headers, fmt::format("To: <{}>", message.to_address));
    // Encoding also turns line breaks in the subject into blanks, so its text cannot start a
    // header of its own.
    append(headers, "Subject: " + encode_header_words(message.subject));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init(h));
    curl_mimepart* text = curl_mime_addpart(mime.get());
    curl_mimepart* file = curl_mime_addpart(mime.get());
    const auto file_name = safe_file_name(message.attachment_name);
    // The null tests come first, so that no part is used if its creation failed. Quoted-printable
    // and Base64 keep the UTF-8 text and the binary file within plain ASCII lines, whatever the
    // server supports.
    if (!mime || !text || !file || curl_mime_data(text, message.body.data(), message.body.size()) != CURLE_OK ||
        curl_mime_type(text, "text/plain; charset=UTF-8") != CURLE_OK ||
        curl_mime_encoder(text, "quoted-printable") != CURLE_OK ||
        curl_mime_data(file, message.attachment.data(), message.attachment.size()) != CURLE_OK ||
        curl_mime_type(file, message.attachment_type.c_str()) != CURLE_OK ||
        curl_mime_filename(file, file_name.c_str()) != CURLE_OK || curl_mime_encoder(file, "base64") != CURLE_OK)
        return fail("Błąd budowania wiadomości e-mail: nie udało się dołączyć treści albo załącznika");
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    return session.outcome(curl_easy_perform(h));
}

} // namespace app_lib::mail
