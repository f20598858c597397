/*
 * Carries out the KSeF commands of the program: storing and reporting a company's certificate and
 * token, signing in and out, synchronising invoices, and writing status replies as JSON. An
 * uploaded certificate is fully checked and encrypted before the database is touched, and its
 * replacement is one transaction. A synchronisation may first be offered to the background
 * service; run here, it passes the rate-limit block, the company's lease, the context and the
 * database in that order. The environment's generation, taken at the start, is checked again after
 * steps that can take time, so work begun in one environment does not go on in another. Session,
 * availability and database pool are shared through the application state, and `ksef_command_rows`
 * binds the functions to their command names.
 */
#include "commands/ksef.hpp"

#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app_state.hpp"
#include "background/ready_queue.hpp"
#include "background/whitelist_pass.hpp"
#include "commands/result_records.hpp"
#include "companies/credential_error.hpp"
#include "companies/store.hpp"
#include "coordination/waits.hpp"
#include "core_events/ksef_records.hpp"
#include "core_events/payloads.hpp"
#include "crypto/pkcs8_decrypt.hpp"
#include "crypto/primitives.hpp"
#include "crypto/token_crypto.hpp"
#include "crypto/wipe.hpp"
#include "crypto/xades.hpp"
#include "daemon/daemon_host.hpp"
#include "db/sqlite.hpp"
#include "db/validation.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/rewind.hpp"
#include "ksef/store.hpp"
#include "ksef/sync/store_markers.hpp"
#include "ksef/sync_failures.hpp"
#include "records/record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::commands {

namespace {

// Target of the log lines about reading certificates and their dates; the commands further down
// log under `commands_target`.
constexpr std::string_view auth_target = "app_lib::ksef::orchestration::auth";

// Lets a `unique_ptr` own what `d2i_X509` allocates, so every early return releases it through
// OpenSSL's own function.
struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

// `struct tm` counts years from 1900 and months from 0, so 125 and 0 are written as 2025-01. The
// result, as in "2025-01-31T12:00:00Z", is the form `days_until_certificate_expiry` reads back
// once the Z is removed.
Result<std::string> certificate_time(const ASN1_TIME* time) {
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return fail("nieczytelna data ważności certyfikatu");
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Reads "2025-03-01 10:00:00" with the given character between date and time. The format holds
// eight conversions and exactly seven must succeed: the eighth matches when anything follows the
// seconds, so a fraction or an offset makes the text unreadable here instead of being dropped.
std::optional<util::SysTime> read_utc(std::string_view text, char separator) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char between = 0;
    char tail = 0;
    if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &year, &month, &day, &between, &hour,
                    &minute, &second, &tail) != 7 ||
        between != separator)
        return std::nullopt;
    // The fields are only digits so far; `ok()` refuses days the calendar lacks, such as
    // 2025-02-30. A second of 60 is let through for a leap second and lands on the start of the
    // next minute.
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

} // namespace

// Gives the serial number, the names and the validity period of a DER certificate as texts.
// Anything that does not parse is refused in the user's language, while OpenSSL's own reason goes
// to the log.
Result<CertificateMetadata> extract_certificate_metadata(std::string_view certificate_der) {
    // A separate pointer is needed because `d2i_X509` moves the one it is given past the bytes it
    // has read.
    const auto* data = reinterpret_cast<const unsigned char*>(certificate_der.data());
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &data, static_cast<long>(certificate_der.size())));
    if (!certificate) {
        log::warn(auth_target, "Failed to parse X.509 DER: {}", crypto::openssl_error_text());
        return fail("plik nie jest certyfikatem X.509 w formacie DER");
    }
    CertificateMetadata metadata;
    // The getters called with `get0` return pointers into the certificate, which are not freed
    // here and are valid while `certificate` lives.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
    const auto* serial_bytes = ASN1_STRING_get0_data(serial);
    // Bytes become pairs of capital hex digits joined by colons: 0x0A, 0x1F gives "0A:1F". The
    // colon goes before each byte but the first, so none trails.
    for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
        if (i > 0) metadata.serial_number += ':';
        metadata.serial_number += fmt::format("{:02X}", serial_bytes[i]);
    }
    metadata.subject = crypto::distinguished_name_text(X509_get_subject_name(certificate.get()));
    metadata.issuer = crypto::distinguished_name_text(X509_get_issuer_name(certificate.get()));
    metadata.valid_from = TRY(certificate_time(X509_get0_notBefore(certificate.get())));
    metadata.valid_to = TRY(certificate_time(X509_get0_notAfter(certificate.get())));
    return metadata;
}

// Whole days from `now` to the expiry, or none when the text cannot be read. With an expiry of
// 2025-03-11T12:00:00Z and `now` at 2025-03-01T13:00:00Z, 860400 seconds remain, which gives 9. An
// expiry a day or more in the past gives a negative number.
std::optional<std::int64_t> days_until_certificate_expiry(std::string_view valid_to, util::SysTime now) {
    std::string_view text = valid_to;
    while (text.ends_with('Z')) text.remove_suffix(1);
    // Two spellings are accepted, a blank or a "T" between date and time; the second is tried only
    // after the first fails, and the warning comes when neither fits.
    auto expiry = read_utc(text, ' ');
    if (!expiry) expiry = read_utc(text, 'T');
    if (!expiry) {
        log::warn(auth_target, "Could not parse certificate valid_to '{}': {}", valid_to,
                  "expected %Y-%m-%d %H:%M:%S or %Y-%m-%dT%H:%M:%S");
        return std::nullopt;
    }
    // Both sides in UTC: the stored time is UTC, so the local wall clock would be off by the zone's offset.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
    // Integer division drops the part of a day towards zero, so the last 24 hours before the
    // expiry count as 0.
    return seconds / 86400;
}

// Trims, checks and encrypts the token, then writes it to the company's row for the given
// environment. The plain text gets no further than the encryption: what the update receives is
// `protected_token`.
Result<void> store_ksef_token(const db::Pool& pool, std::int64_t company_id, db::KsefEnvironment environment,
                              std::string_view token) {
    const std::string_view trimmed = util::trim(token);
    // Asked after trimming, so a token of blanks alone counts as empty and is refused under the
    // field "token".
    if (trimmed.empty()) return fail_field("token", "Token nie może być pusty.");
    TRY(db::check_ksef_token("token", trimmed));
    std::string protected_token = TRY(crypto::encrypt_stored_secret(trimmed));
    // The lambda gathers a failed `acquire` and a failed update into one result, so both get the
    // same message, and the connection is given up before the outcome is judged.
    auto changed = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return companies::set_ksef_token(*connection, company_id, protected_token, db::to_text(environment));
    }();
    if (!changed) return fail(util::logged_error(changed.error().context("Nie udało się zapisać tokenu KSeF")));
    // An update that matches no row is no database error, so the count has to be looked at:
    // without this the user would be told of success while nothing was stored.
    if (*changed == 0) {
        log::error("app_lib::commands::ksef", "KSeF token save: UPDATE matched 0 rows (company_id={})", company_id);
        return fail(ErrorKind::NotFound, "Nie znaleziono konfiguracji firmy — token nie został zapisany.");
    }
    log::info("app_lib::commands::ksef", "KSeF token saved for company {} (env={})", company_id,
              db::to_text(environment));
    return {};
}

// ---- certificates of the active company

namespace {

constexpr std::string_view commands_target = "app_lib::commands::ksef";
// Sent after an upload or a deletion that succeeded. It carries null, so a listener learns that
// something changed but not for which company or type.
constexpr std::string_view certificate_changed_event = "ksef:certificate-changed";

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
// For memory OpenSSL allocates and hands over, which must go back through `OPENSSL_free` and not
// through `delete` or `free`.
struct OpensslFree {
    void operator()(void* data) const noexcept { OPENSSL_free(data); }
};
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const noexcept { PKCS8_PRIV_KEY_INFO_free(info); }
};

Error logged_context(std::string_view context, const Error& error) {
    return util::logged_error(error.context(context));
}

// A refusal of the uploaded texts in our words; what OpenSSL said goes to the log.
Error openssl_refusal(std::string cause) {
    // The log line takes its text from OpenSSL's error queue, so call this right after the failing
    // call, before another OpenSSL call can add to the queue or clear it.
    log::warn(commands_target, "Certificate upload refused: {}: {}", cause, crypto::openssl_error_text());
    return Error(ErrorKind::Invalid, std::move(cause));
}

// `label` is the word of the BEGIN line, such as CERTIFICATE; `bytes` are the decoded contents.
// For a private key the bytes are key material, and whoever holds the block has to wipe them.
struct PemBlock {
    std::string label;
    std::string bytes;
};

// One PEM block without headers (RFC 7468).
Result<PemBlock> read_pem_block(std::string_view text) {
    // The BIO reads straight from `text` without copying it, so the text has to outlive it, as it
    // does within this function.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return fail(openssl_refusal("zabrakło pamięci na odczytanie tekstu PEM"));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Removes errors left by earlier calls, so that the reason logged for a refusal belongs to
    // this read.
    ERR_clear_error();
    // On success OpenSSL allocates the name, the header and the data, and all three are the
    // caller's to free.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
        return fail(openssl_refusal("to nie jest tekst PEM: wklej całą zawartość pliku .pem, od linii „-----BEGIN "
                                    "…-----” do linii „-----END …-----”"));
    std::unique_ptr<char, OpensslFree> name_owner(name);
    std::unique_ptr<char, OpensslFree> header_owner(header);
    PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
    // The buffer may hold a private key, so it is overwritten as it is freed; `block.bytes` is
    // then the copy that remains.
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    // A block without headers yields an empty string, not necessarily a null pointer, so the first
    // character is checked too. The refusal wipes the copied bytes, since the block does not reach
    // a caller that would.
    if (header && *header) {
        crypto::wipe(block.bytes);
        return fail(ErrorKind::Invalid, "blok PEM ma nagłówki (jak Proc-Type albo DEK-Info), a program przyjmuje "
                                        "tylko blok bez nagłówków: zapisz klucz jako zaszyfrowany PKCS#8 (BEGIN "
                                        "ENCRYPTED PRIVATE KEY)");
    }
    return block;
}

// The last argument asks for the dotted number instead of a name, so an RSA key gives
// 1.2.840.113549.1.1.1. Both sides of the algorithm comparison use this form. The buffer starts
// zeroed, so it is valid text even if nothing is written.
std::string oid_text(const ASN1_OBJECT* object) {
    char buffer[128] = {};
    OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return buffer;
}

// A missing type means "authentication"; a given one must match one of the two words exactly, so
// an empty string or another letter case is refused. Uploading and deleting both pass through here
// before they touch the database.
Result<std::string> certificate_type_of(const std::optional<std::string>& given) {
    std::string type = given.value_or("authentication");
    if (type != "authentication" && type != "offline")
        return fail_field("certificateType",
                          fmt::format("Nieprawidłowy typ certyfikatu: {}. Dozwolone: authentication, offline", type));
    return type;
}

// By the time this runs the change is already stored, so a failed send is logged and the command
// still succeeds. Without a front-end there is no one to tell, and nothing happens.
void emit_certificate_changed(const AppHandle& app) {
    if (!app.frontend) return;
    if (auto sent = app.frontend->emit(certificate_changed_event, nullptr); !sent)
        log::warn(commands_target, "Failed to emit ksef:certificate-changed event: {}", sent.error().text());
}

// Shared by the upload and the status command so that both answer with the same keys: a value that
// is absent is written as null, never left out.
nlohmann::ordered_json certificate_status_json(bool has_certificate, const std::string& type,
                                               const std::optional<std::string>& enrollment_status,
                                               const std::optional<std::string>& valid_from,
                                               const std::optional<std::string>& valid_to,
                                               const std::optional<std::string>& serial_number) {
    nlohmann::ordered_json reply;
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // Counted at the moment of the reply and not stored. It is null both without an expiry date
    // and with one that cannot be read.
    std::optional<std::int64_t> days;
    if (valid_to) days = days_until_certificate_expiry(*valid_to, util::now());
    reply["has_certificate"] = has_certificate;
    reply["certificate_type"] = type;
    reply["enrollment_status"] = text_or_null(enrollment_status);
    reply["valid_from"] = text_or_null(valid_from);
    reply["valid_to"] = text_or_null(valid_to);
    reply["days_until_expiry"] = days ? nlohmann::ordered_json(*days) : nlohmann::ordered_json(nullptr);
    reply["serial_number"] = text_or_null(serial_number);
    return reply;
}

// What `prepare_certificate` hands to the database step. The metadata is plain text; the
// certificate's DER and the decrypted PKCS#8 key are each encoded in base64 and then encrypted, so
// no readable key leaves that function.
struct PreparedCertificate {
    CertificateMetadata metadata;
    std::string protected_certificate;
    std::string protected_key;
};

// A refusal of one of the upload's inputs, named by its argument key.
Error refused_input(std::string field, Error error) {
    // The kind is overwritten whatever it was before, so that the failure counts as bad input and
    // the form can point at the field; the error's text stays.
    error.kind = ErrorKind::Invalid;
    error.field = std::move(field);
    return error;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// Compares the public half of the private key with the certificate's public key. A key OpenSSL
// cannot load gives false, the same as a key of another pair.
bool key_belongs_to_certificate(const PKCS8_PRIV_KEY_INFO& key_info, const X509& certificate) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(&key_info));
    const EVP_PKEY* public_key = X509_get0_pubkey(&certificate);
    // `EVP_PKEY_eq` answers 1 for equal keys, 0 for different ones and a negative number when it
    // cannot compare, so the result is tested against 1 and not merely as true.
    const bool same = key && public_key && EVP_PKEY_eq(key.get(), public_key) == 1;
    // A failed load or comparison leaves entries in OpenSSL's error queue, which would otherwise
    // turn up in the log text of some later, unrelated refusal.
    ERR_clear_error();
    return same;
}

// Turns the uploaded texts into what is stored, or refuses them, without touching the database.
// The order is certificate, key and password, algorithm, pair, metadata, encryption; each step
// relies on the ones before. `password` is a mutable reference because it is wiped here as soon as
// it has been used.
Result<PreparedCertificate> prepare_certificate(const std::string& certificate_pem, const std::string& private_key_pem,
                                                std::string& password) {
    auto certificate_block = read_pem_block(certificate_pem);
    // A private key pasted into the certificate's field is valid PEM, so the label has to tell
    // them apart. The result is replaced by a failure so that the next check answers for both
    // cases.
    if (certificate_block && certificate_block->label != "CERTIFICATE")
        certificate_block = fail(fmt::format("blok PEM nie jest certyfikatem, tylko „{}”: wklej plik certyfikatu "
                                             "(BEGIN CERTIFICATE)",
                                             util::quoted_outside_text(certificate_block->label)));
    if (!certificate_block)
        return fail(refused_input("certificatePem",
                                  logged_context("Nie udało się odczytać certyfikatu PEM", certificate_block.error())));
    const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_block->bytes.data());
    std::unique_ptr<X509, X509Free> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(certificate_block->bytes.size())));
    if (!certificate)
        return fail(refused_input(
            "certificatePem",
            logged_context("Nie udało się odczytać certyfikatu PEM",
                           openssl_refusal("blok PEM nie zawiera poprawnego certyfikatu X.509: sprawdź, czy plik "
                                           "certyfikatu nie jest uszkodzony albo ucięty"))));
    // Given a null pointer, `i2d_X509` allocates the buffer itself. The stored DER is written from
    // the parsed certificate, so bytes that followed it in the uploaded block are not stored.
    unsigned char* der_bytes = nullptr;
    const int der_length = i2d_X509(certificate.get(), &der_bytes);
    if (der_length <= 0)
        return fail(logged_context("Nie udało się zakodować certyfikatu do DER",
                                   openssl_refusal("certyfikat nie daje się zapisać w postaci DER")));
    std::string certificate_der(reinterpret_cast<const char*>(der_bytes), static_cast<std::size_t>(der_length));
    OPENSSL_free(der_bytes);

    auto key_block = read_pem_block(private_key_pem);
    if (!key_block)
        return fail(
            refused_input("privateKeyPem", logged_context("Nie udało się odczytać klucza PEM", key_block.error())));
    // Wipes the key's bytes on every way out of the function, including the returns hidden in
    // `TRY`.
    crypto::WipeOnExit wipe_key_block(key_block->bytes);
    auto decrypted = crypto::decrypt_encrypted_private_key(key_block->bytes, password);
    // Placed before the result is looked at, so the password is gone after a failed decryption as
    // well as after a successful one.
    crypto::wipe(password);
    if (!decrypted) {
        log::warn(commands_target, "Private key decryption failed: {}", decrypted.error().text());
        // The decryption names the password or the key's encryption; anything else is the key file's.
        const auto named = decrypted.error().field;
        // The field was copied into `named` beforehand: the order in which arguments are evaluated
        // is not fixed, and the second one moves the error away. The names chosen here are
        // argument keys of the upload command, with "privateKeyPem.encryption" setting apart a
        // fault in how the key is encrypted.
        return fail(refused_input(named == "password"     ? "keyPassword"
                                  : named == "encryption" ? "privateKeyPem.encryption"
                                                          : "privateKeyPem",
                                  std::move(decrypted.error())));
    }
    // From here the readable private key is in memory; this covers every later refusal as well as
    // success.
    crypto::WipeOnExit wipe_decrypted(*decrypted);
    const auto* key_cursor = reinterpret_cast<const unsigned char*>(decrypted->data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> key_info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_cursor, static_cast<long>(decrypted->size())));
    // A decryption can end without an error and still yield bytes that are no PKCS#8 structure, so
    // the result is parsed before it is believed.
    if (!key_info)
        return fail(refused_input(
            "privateKeyPem",
            logged_context("Nie udało się sparsować odszyfrowanego klucza prywatnego",
                           openssl_refusal("odszyfrowane dane nie są kluczem prywatnym PKCS#8: sprawdź, czy to plik "
                                           "klucza tego certyfikatu"))));
    const ASN1_OBJECT* key_algorithm = nullptr;
    // This call and the one for the certificate lend pointers into `key_info` and `certificate`;
    // both objects must stay alive until the two texts are made.
    PKCS8_pkey_get0(&key_algorithm, nullptr, nullptr, nullptr, key_info.get());
    ASN1_OBJECT* certificate_algorithm = nullptr;
    X509_PUBKEY_get0_param(&certificate_algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(certificate.get()));
    const std::string key_oid = oid_text(key_algorithm);
    const std::string certificate_oid = oid_text(certificate_algorithm);
    // Tested before the pair itself so that the message can name both algorithms: an
    // elliptic-curve key (1.2.840.10045.2.1) beside an RSA certificate (1.2.840.113549.1.1.1) is
    // refused here.
    if (key_oid != certificate_oid) {
        std::string message =
            fmt::format("Algorytm klucza prywatnego ({}) nie pasuje do certyfikatu ({})", key_oid, certificate_oid);
        log::warn(commands_target, "Certificate upload rejected: {}", message);
        return fail(std::move(message));
    }
    // Same algorithm is not same pair: a key of another pair would be stored and fail only at the first signature.
    if (!key_belongs_to_certificate(*key_info, *certificate)) {
        log::warn(commands_target, "Certificate upload rejected: the private key is not the certificate's key");
        return fail(refused_input("privateKeyPem",
                                  Error("Klucz prywatny nie należy do tego certyfikatu: wskaż klucz z tej samej pary "
                                        "co certyfikat.")));
    }
    // Read from the DER that will be stored, so the serial number and dates kept beside the
    // certificate describe exactly those bytes.
    auto metadata = extract_certificate_metadata(certificate_der);
    if (!metadata) return fail(logged_context("Nie udało się odczytać metadanych certyfikatu", metadata.error()));
    // Base64 hides nothing, so this text is as secret as the key and is wiped like it once its
    // encrypted form exists.
    std::string key_base64 = crypto::base64_encode(*decrypted);
    crypto::WipeOnExit wipe_key_base64(key_base64);
    return PreparedCertificate{std::move(*metadata),
                               TRY(crypto::encrypt_stored_secret(crypto::base64_encode(certificate_der))),
                               TRY(crypto::encrypt_stored_secret(key_base64))};
}

// The deletion of the old certificate and the insertion of the new one share a transaction, and
// both take effect at the commit. A failure in between must not leave the company with neither.
// Only the given type is replaced, so an "offline" certificate stays when an "authentication" one
// is uploaded.
Result<void> replace_certificate(const db::Pool& pool, std::int64_t company_id, const std::string& type,
                                 const PreparedCertificate& prepared) {
    auto connection = pool->acquire();
    if (!connection) return fail(logged_context("Nie udało się rozpocząć transakcji", connection.error()));
    auto transaction = db::Transaction::begin(**connection, db::Begin::Deferred);
    if (!transaction) return fail(logged_context("Nie udało się rozpocząć transakcji", transaction.error()));
    if (auto deleted = ksef::delete_current_certificates(transaction->connection(), company_id, type); !deleted)
        return fail(logged_context("Nie udało się usunąć starego certyfikatu", deleted.error()));
    const auto& m = prepared.metadata;
    if (auto inserted =
            ksef::insert_active_certificate(transaction->connection(), company_id, type,
                                            {prepared.protected_certificate, prepared.protected_key, m.serial_number,
                                             m.subject, m.issuer, m.valid_from, m.valid_to});
        !inserted)
        return fail(logged_context("Nie udało się zapisać certyfikatu", inserted.error()));
    if (auto committed = transaction->commit(); !committed)
        return fail(logged_context("Nie udało się zatwierdzić transakcji certyfikatu", committed.error()));
    return {};
}

// The secrets arrive by value, so the copies wiped here are the command's own. The wipers are set
// up before the first check that can return, which makes even a refusal over a wrong type clear
// them.
Result<nlohmann::ordered_json> ksef_upload_certificate(const CommandContext& context, std::string certificate_pem,
                                                       std::string private_key_pem, std::string key_password,
                                                       std::optional<std::string> certificate_type) {
    crypto::WipeOnExit wipe_password(key_password);
    crypto::WipeOnExit wipe_key_pem(private_key_pem);
    const std::string type = TRY(certificate_type_of(certificate_type));
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // Parsing and decrypting happen before the pool's guard is taken, so a bad upload never holds
    // it and changes no row.
    const auto prepared = TRY(prepare_certificate(certificate_pem, private_key_pem, key_password));
    {
        // The guard lasts for this block only and is released before the front-end is told of the
        // change.
        auto guard = app_state::read_db_pool(*context.state);
        TRY(replace_certificate(*guard, company_id, type, prepared));
    }
    log::info(commands_target, "KSeF certificate uploaded and stored for company {}, type={}, serial={}", company_id,
              type, prepared.metadata.serial_number);
    emit_certificate_changed(context.app);
    // Answered from what was just stored, without reading it back; "active" therefore has to agree
    // with the state `insert_active_certificate` gives the row.
    return certificate_status_json(true, type, std::string("active"), prepared.metadata.valid_from,
                                   prepared.metadata.valid_to, prepared.metadata.serial_number);
}

// Reports the current certificate without decrypting it: the two encrypted columns are looked at
// only to see whether they hold anything.
Result<nlohmann::ordered_json> ksef_get_certificate_status(const CommandContext& context,
                                                           std::optional<std::string> certificate_type) {
    const std::string type = certificate_type.value_or("authentication");
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    struct Row {
        std::optional<std::string> serial_number, valid_from, valid_to, enrollment_status, certificate, key;
    };
    auto row = [&]() -> Result<std::optional<Row>> {
        auto guard = app_state::read_db_pool(*context.state);
        auto connection = TRY((*guard)->acquire());
        // Columns are taken by position and all six are nullable texts, so a changed order in the
        // query would still compile and fill the wrong fields.
        return ksef::select_current_certificate(*connection, company_id, type, [](const db::Row& r) -> Result<Row> {
            return Row{r.opt_text(0), r.opt_text(1), r.opt_text(2), r.opt_text(3), r.opt_text(4), r.opt_text(5)};
        });
    }();
    // The error is rebuilt from its text alone with the kind Unknown, so the kind and field of the
    // database's error do not reach the caller.
    if (!row)
        return fail(Error(ErrorKind::Unknown,
                          logged_context("Nie udało się sprawdzić statusu certyfikatu", row.error()).text()));
    if (!*row) return certificate_status_json(false, type, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const Row& r = **row;
    // A row counts as a certificate only when both encrypted parts are there and not empty.
    // Otherwise the reply says `has_certificate` false but still gives the row's dates, status and
    // serial number.
    const bool complete = r.certificate && !r.certificate->empty() && r.key && !r.key->empty();
    if (!complete)
        log::warn(commands_target,
                  "Certificate record for company {} type={} has active status but missing encrypted data — "
                  "reporting as no certificate",
                  company_id, type);
    return certificate_status_json(complete, type, r.enrollment_status, r.valid_from, r.valid_to, r.serial_number);
}

// Deletes the current certificate of one type. When there was none the user gets NotFound, and no
// event is sent because nothing changed.
Result<void> ksef_delete_certificate(const CommandContext& context, std::optional<std::string> certificate_type) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    const std::string type = TRY(certificate_type_of(certificate_type));
    auto deleted = [&]() -> Result<std::int64_t> {
        auto guard = app_state::read_db_pool(*context.state);
        auto connection = TRY((*guard)->acquire());
        return ksef::delete_current_certificates(*connection, company_id, type);
    }();
    if (!deleted) return fail(logged_context("Nie udało się usunąć certyfikatu", deleted.error()));
    if (*deleted == 0) return fail(ErrorKind::NotFound, "Brak aktywnego certyfikatu do usunięcia");
    log::info(commands_target, "KSeF certificate deleted for company {}, type={}", company_id, type);
    emit_certificate_changed(context.app);
    return {};
}

// ---- token and authentication commands

nlohmann::ordered_json environment_status(std::string_view key, bool value, db::KsefEnvironment environment) {
    // The yes-or-no value stands first under the name the caller gives, followed by the
    // environment it holds for; `auth_status` adds its further keys to the same object.
    nlohmann::ordered_json reply;
    reply[std::string(key)] = value;
    reply["environment"] = std::string(db::to_text(environment));
    return reply;
}

// The company and the environment are read before the pool's guard is taken, which keeps that
// guard last in the order of locks. It is then held until the token is written.
Result<void> ksef_save_token(const CommandContext& context, std::string token) {
    crypto::WipeOnExit wipe_token(token);
    auto& state = *context.state;
    const auto company_id = TRY(app_state::require_active_company_id(state));
    const auto environment = app_state::read_environment(state);
    auto guard = app_state::read_db_pool(state);
    return store_ksef_token(*guard, company_id, environment, token);
}

Result<nlohmann::ordered_json> ksef_get_token_status(const CommandContext& context) {
    auto& state = *context.state;
    const auto company_id = TRY(app_state::require_active_company_id(state));
    const auto environment = app_state::read_environment(state);
    // The two optionals mean different things: the outer one is empty when the company has no
    // configuration row, the inner one when the row holds no token.
    auto stored = [&]() -> Result<std::optional<std::optional<std::string>>> {
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY((*guard)->acquire());
        return companies::read_ksef_token(*connection, company_id);
    }();
    if (!stored) return fail(logged_context("Nie udało się sprawdzić statusu tokenu", stored.error()));
    if (!*stored)
        log::warn(commands_target, "No company_config row found for company {} — treating as no token", company_id);
    // Three conditions in this order, as each guards the next: a row, a value in it, and a value
    // that is not empty. A missing row is thus reported as no token and not as an error.
    const bool has_token = *stored && **stored && !(**stored)->empty();
    return environment_status("has_token", has_token, environment);
}

// The KSeF session of the active company as the program holds it and,
// beside it, the refusal of the company's stored credentials that every
// program reads from the database: one answer, so the window never says
// "signed in" next to a refused token. The program holds a session when this
// process does, or when the background service that does the company's KSeF
// work does (`service_session`; null while this process does that work).
// `own_session`: this process's, which signing out ends.
nlohmann::ordered_json auth_status(bool own, std::optional<bool> service, db::KsefEnvironment environment,
                                   const std::optional<ksef::CredentialError>& refusal) {
    // With `own` false and `service` true the reply says authenticated true, own_session false,
    // service_session true. Without a service, `own` alone decides and service_session is null,
    // which differs from a service that answers but holds no session (false).
    auto reply = environment_status("authenticated", own || service.value_or(false), environment);
    reply["credential_error"] = refusal ? records::to_value(*refusal) : nlohmann::ordered_json(nullptr);
    reply["own_session"] = own;
    reply["service_session"] = service ? nlohmann::ordered_json(*service) : nlohmann::ordered_json(nullptr);
    return reply;
}

// Whether the service holds a KSeF session for the company, when the service
// does the company's KSeF work: the window's supervised service answers on
// its environment and reports the company. None: this process does the work.
std::optional<bool> service_session(const app_state::AppState& state, std::int64_t company_id) {
    // The host is kept in a local for the length of the probe, which receives a plain pointer to
    // it.
    const auto host = startup::registered_host();
    auto service = startup::probe_daemon_status(host.get(), state.environment, state.environment_epoch, state.data_dir);
    if (!service) return std::nullopt;
    // A service that answers but does not list this company gives none, just as if there were no
    // service.
    for (const auto& company : service->status.companies)
        if (company.id == company_id) return company.ksef_session;
    return std::nullopt;
}

// Answers from three sources: this process's session, the refusal stored for the company, and the
// service. With no active company the last two cannot be asked for, so the reply holds this
// process's session alone and does not fail.
Result<nlohmann::ordered_json> ksef_check_auth(const CommandContext& context) {
    auto& state = *context.state;
    const auto environment = app_state::read_environment(state);
    const bool own = state.ksef_session.access_token.copy().has_value();
    const auto company_id = app_state::read_active_company_id(state);
    if (!company_id) return auth_status(own, std::nullopt, environment, std::nullopt);
    // The guard ends with the lambda, so it is not held while the service is being asked.
    auto refusal = [&] {
        auto guard = app_state::read_db_pool(state);
        return ksef::load_credential_error(*guard, *company_id);
    }();
    if (!refusal) return fail(logged_context("Nie udało się sprawdzić stanu logowania do KSeF", refusal.error()));
    return auth_status(own, service_session(state, *company_id), environment, *refusal);
}

// A refusal of the credentials is kept as the company's credential error, as
// background work keeps it: the token stays marked refused, and background
// work leaves the company alone, until the credentials change. KSeF's 429
// binds the sign-in as every other call: it waits out the NIP's block, and a
// 429 it meets is that block.
Result<nlohmann::ordered_json> ksef_authenticate(const CommandContext& context) {
    auto& state = *context.state;
    const auto company_id = TRY(app_state::require_active_company_id(state));
    const auto limits = ksef::orchestration::rate_limit_parts(state);
    // Taken before the sign-in, so that an answer of 429 arriving after an environment switch can
    // be recognised as belonging to the earlier environment.
    const auto generation = state.environment_epoch.current();
    TRY(ksef::orchestration::refuse_during_block(limits, company_id));
    // The pool is copied and the guard dropped at the end of this statement, so the sign-in over
    // the network does not hold it.
    const db::Pool pool = app_state::read_db_pool(state).get();
    // Taken before the sign-in, so that a refusal is tied to the credentials that were tried and
    // not to ones saved while KSeF was answering.
    auto fingerprint = ksef::current_credential_fingerprint(pool, company_id);
    auto signed_in =
        ksef::orchestration::authenticate_and_store_session(ksef::orchestration::auth_parts(state), company_id);
    if (!signed_in) {
        core_events::LogSink log_only;
        core_events::EventSink& sink = context.app.events ? *context.app.events : log_only;
        // Has to come before the return below, which moves the error out of `signed_in`.
        ksef::record_credential_error(pool, company_id, signed_in.error(), std::move(fingerprint), sink);
        return fail(
            ksef::orchestration::answer_rate_limit(limits, company_id, std::move(signed_in.error()), generation));
    }
    // Success is answered with the full status, so the window gets the same keys as from a plain
    // check.
    return ksef_check_auth(context);
}

// Empties what this process keeps in memory: both tokens, the sessions kept for other companies,
// the background errors and the marks of runs in flight. The stored token and certificate are not
// touched, so the user can sign in again without entering them.
Result<void> ksef_logout(const CommandContext& context) {
    auto& state = *context.state;
    state.ksef_session.access_token.write([](auto& slot) { slot.reset(); });
    state.ksef_session.refresh_token.write([](auto& slot) { slot.reset(); });
    state.ksef_session.sessions.write([](auto& sessions) { sessions.clear(); });
    state.bg_sync_errors.write([](auto& errors) { errors.clear(); });
    state.background_syncs_in_flight.with([](auto& companies) { companies.clear(); });
    log::info(commands_target, "KSeF auth tokens cleared (logout) — including inactive sessions and sync errors");
    return {};
}

} // namespace

// ---- synchronisation with KSeF in this process

namespace {

// A block in force ends the run before it touches the lease or KSeF.
Result<void> check_rate_limit_block(app_state::AppState& state, std::string_view label, std::int64_t company_id) {
    // Asked twice by `run_company_sync`, before the lease and again after the context is prepared,
    // because preparing it talks to KSeF and a block may have begun meanwhile.
    auto refused = ksef::orchestration::refuse_during_block(ksef::orchestration::rate_limit_parts(state), company_id);
    if (!refused) log::info(commands_target, "{}: pominięty — trwa blokada 429 dla firmy {}", label, company_id);
    return refused;
}

} // namespace

// Takes the company's lease or says who holds it. A lease held by another process is refused at
// once; one held by this process is tried again about every 100 ms until the time allowed has run
// out. An error of the database comes back unchanged, and the caller tells it apart by its kind.
Result<coordination::SyncLease> claim_sync_lease(app_state::AppState& state, std::string_view label,
                                                 std::int64_t company_id) {
    // Empty until the first wait, so background work is asked to give way only when it is really
    // in the way; the request ends when the function returns.
    std::optional<app_state::UserWorkWaiting> giving_way;
    // Measured on the steady clock, so a correction of the system time neither shortens nor
    // prolongs the wait.
    const auto until = std::chrono::steady_clock::now() + own_work_give_way;
    for (;;) {
        auto acquisition = TRY(coordination::acquire_sync_lease(state, company_id));
        if (auto* acquired = std::get_if<coordination::LeaseAcquired>(&acquisition)) return std::move(acquired->lease);
        const auto& holder = std::get<coordination::LeaseHeld>(acquisition).holder;
        // This process's own background work (the UPO catch-up) gives way to the user's run: a short wait for it.
        if (holder.pid == state.process_id && std::chrono::steady_clock::now() < until) {
            // Created once and kept across the attempts. When the pause reports that it was
            // stopped, control leaves this branch and the user gets the refusal below.
            if (!giving_way) giving_way.emplace(state, company_id);
            if (!coordination::pause_unless_stopped(std::chrono::milliseconds(100))) continue;
        }
        log::info(commands_target, "{}: pominięty — lease firmy {} trzyma {}", label, company_id, holder.display());
        return fail(fmt::format("Trwa synchronizacja w tle ({})", holder.display()));
    }
}

// Builds the context and, when that fails, decides what the failure means before it is shown. It
// may count towards the outage, may be a 429 to record as a block, or may belong to an environment
// already left. The order matters: a rate limit is recorded first, and an ordinary error is logged
// last.
Result<ksef::orchestration::SyncContext> prepare_sync_context(const ksef::orchestration::AuthParts& parts,
                                                              app_state::KsefAvailability& availability,
                                                              std::int64_t company_id, util::EpochToken generation,
                                                              core_events::EventSink& sink) {
    namespace orchestration = ksef::orchestration;
    auto built = orchestration::build_active_sync_context(parts);
    if (built) return built;
    // A reference into `built`, which therefore must stay unmoved until the last log line has used
    // it.
    const std::string& error = built.error().text();
    // No answer while getting the token or the Ministry's key counts for the outage.
    if (parts.epoch.check(generation)) orchestration::observe_ksef_failure(built.error(), availability, sink);
    if (orchestration::rate_limit_wait(built.error())) {
        // The block is charged to the company this call names, which need not be the `company_id`
        // that was asked for.
        const auto charged = orchestration::attribute_sync_context_failure(parts.session, company_id);
        const orchestration::RateLimitParts limits{parts.environment, parts.epoch, parts.pool, availability};
        // Three outcomes: discarded reads as an environment switch, recorded gives the text of the
        // new block, and in any other case the original error is passed on.
        const auto recorded = orchestration::record_rate_limit_from(limits, charged, built.error(), generation);
        if (std::holds_alternative<orchestration::RateLimitDiscarded>(recorded))
            return fail(sync_environment_switched_text);
        if (const auto* block = std::get_if<orchestration::RateLimitRecorded>(&recorded)) return fail(block->message);
        return built;
    }
    // A failure that comes after a switch says nothing about the environment now in use, so the
    // user is told of the switch and the original error is only logged.
    if (auto unchanged = parts.epoch.check(generation, sync_environment_switched_text); !unchanged) {
        log::info(commands_target,
                  "KSeF sync: context failure for company {} landed after an environment switch — aborting instead of "
                  "reporting it: {}",
                  company_id, error);
        return fail(std::move(unchanged.error()));
    }
    log::error(commands_target, "KSeF sync: nie udało się przygotować kontekstu synchronizacji: {}", error);
    return built;
}

// Gives the user's text for a run that ended early. A completed run matches none of the cases and
// yields an empty string, so ask only when there is no `Completed`, as `run_company_sync` does.
std::string sync_abort_message(const ksef::orchestration::CompanySyncOutcome& outcome) {
    namespace orchestration = ksef::orchestration;
    if (std::holds_alternative<orchestration::EnvironmentSwitched>(outcome)) return sync_environment_switched_text;
    if (const auto* lost = std::get_if<coordination::LeaseLost>(&outcome))
        return std::string(coordination::lease_lost_sync_text(*lost));
    if (const auto* limited = std::get_if<orchestration::RateLimited>(&outcome)) return limited->message;
    if (const auto* failed = std::get_if<orchestration::Failed>(&outcome)) return failed->error.text();
    return {};
}

namespace {

// One run for one company, whose steps depend on their order: block, lease, environment, context,
// company, database, synchronisation. `end` collects what is to be recorded of the attempt. It
// stays as it came when the run was turned away by a block, by a lease held elsewhere or by a
// switch of environment or company.
Result<ksef::SyncResult> run_company_sync(const app_state::SharedAppState& shared,
                                          const core_events::EventSinkPtr& sink,
                                          ksef::orchestration::SyncDirection direction, std::int64_t company_id,
                                          util::EpochToken generation, ksef::SyncRunEnd& end) {
    namespace orchestration = ksef::orchestration;
    auto& state = *shared;
    const bool forward = direction == orchestration::SyncDirection::Forward;
    const std::string_view label = forward ? sync_label : backward_sync_label;

    TRY(check_rate_limit_block(state, label, company_id));
    auto claimed = claim_sync_lease(state, label, company_id);
    if (!claimed) {
        // The database refused the lease: the run could not start, which is a failure of its own.
        if (claimed.error().kind == ErrorKind::Database) end.not_started(claimed.error());
        return fail(std::move(claimed.error()));
    }
    auto lease = std::move(*claimed);
    // Claiming the lease may have waited for background work, time enough for the user to change
    // the environment.
    if (auto unchanged = state.environment_epoch.check(generation, sync_environment_switched_text); !unchanged) {
        coordination::release_sync_lease(std::move(lease));
        return fail(std::move(unchanged.error()));
    }
    auto prepared = prepare_sync_context(ksef::orchestration::auth_parts(state), state.ksef_availability, company_id,
                                         generation, *sink);
    if (!prepared) {
        // A switch is no failure of the company's synchronisation, so it is returned to the caller
        // but not noted in `end`.
        if (prepared.error().kind != ErrorKind::EnvironmentSwitched) end.failed(prepared.error());
        return fail(std::move(prepared.error()));
    }
    const auto context = std::move(*prepared);
    // The context is built for whichever company is active at that moment. If the user changed it
    // meanwhile, going on would synchronise one company under the lease of another.
    if (context.company_id != company_id) {
        log::info(commands_target, "{}: przerwany — aktywna firma zmieniła się z {} na {}", label, company_id,
                  context.company_id);
        coordination::release_sync_lease(std::move(lease));
        return fail(sync_company_switched_text);
    }
    TRY(state.environment_epoch.check(generation, sync_environment_switched_text));
    TRY(check_rate_limit_block(state, label, company_id));

    // Copied under the guard once the generation is the run's: the database of the context's environment.
    db::Pool pool;
    {
        // The pool is copied and the guard dropped at the end of the block, so the long run does
        // not hold up an environment switch. `generation` goes along to `sync_company`, which can
        // report such a switch as its outcome.
        auto guard = app_state::read_db_pool(state);
        TRY(state.environment_epoch.check(generation, sync_environment_switched_text));
        pool = guard.get();
    }
    auto subject_types = ksef::load_auth_context_idwew(pool, company_id);
    if (!subject_types) {
        end.failed(subject_types.error());
        return fail(std::move(subject_types.error()));
    }
    // The lease is lent to the run and not given away, because the work on the UPOs further down
    // still needs it.
    auto outcome = orchestration::sync_company(*subject_types, shared, label, context, lease, sink, company_id,
                                               direction, generation);
    auto* completed = std::get_if<orchestration::Completed>(&outcome);
    // An environment switch is the one ending that leaves `end` unmarked here; the other three
    // each note their own kind before the text is returned.
    if (!completed) {
        if (const auto* limited = std::get_if<orchestration::RateLimited>(&outcome)) end.ended(limited->message);
        if (const auto* failed = std::get_if<orchestration::Failed>(&outcome)) end.failed(failed->error);
        if (const auto* lost = std::get_if<coordination::LeaseLost>(&outcome)) end.lease_lost(*lost);
        return fail(sync_abort_message(outcome));
    }

    orchestration::update_outage_state(completed->outcomes, state.ksef_availability, *sink);
    // Set before the results are merged: should merging fail, `TRY` returns at once and the
    // recorded attempt would otherwise lack the failure of its subjects.
    end.ended_with(ksef::subject_run_failure(completed->outcomes));
    auto result = TRY(ksef::merge_subject_results(label, completed->outcomes));
    // Reached only when the results could be merged, so an aborted run leaves the failures saved
    // earlier as they are.
    ksef::save_last_sync_failures(pool, company_id, result.failures);
    // A synchronisation may have completed an invoice of ours whose send was
    // cut off: its UPO is fetched while the lease is still held.
    if (forward && result.updated_invoices > 0) {
        const auto upos = orchestration::fetch_missing_upos(orchestration::auth_parts(state), state.ksef_availability,
                                                            *sink, company_id, generation, lease);
        if (upos.missing > 0)
            log::info(commands_target, "{}: {} UPO nadal brak (firma {})", label, upos.missing, company_id);
    }
    // Released before the whitelist pass is scheduled, so that pass does not start while this run
    // keeps the company's lease.
    coordination::release_sync_lease(std::move(lease));
    if (forward) whitelist::schedule_whitelist_pass(shared, sink);
    return result;
}

} // namespace

// Runs the synchronisation in this process and records the attempt. A forward run is recorded
// whether it succeeded or not; a run towards older invoices is not, so it does not alter the
// company's last successful or failed time.
Result<ksef::SyncResult> sync_active_company(const app_state::SharedAppState& shared,
                                             const core_events::EventSinkPtr& sink,
                                             ksef::orchestration::SyncDirection direction) {
    auto& state = *shared;
    // Taken before the company is read: if a switch falls between the two lines, the company
    // belongs to the new environment but the generation to the old one, and the first check stops
    // the run.
    const auto generation = state.environment_epoch.current();
    const auto company_id = TRY(app_state::require_active_company_id(state));
    ksef::SyncRunEnd end;
    auto result = run_company_sync(shared, sink, direction, company_id, generation, end);
    // A forward run is the company's synchronisation, whichever program runs it.
    if (direction == ksef::orchestration::SyncDirection::Forward)
        ksef::record_sync_attempt(state, generation, company_id, end);
    return result;
}

// Goes straight to a forward run in this process, without offering it to the service as
// `sync_invoices_handing_off` does.
Result<ksef::SyncResult> subject_sync_console(const core_events::EventSinkPtr& sink,
                                              const app_state::SharedAppState& state) {
    return sync_active_company(state, sink, ksef::orchestration::SyncDirection::Forward);
}

// The default probe behind `ksef_sync_invoices`. An empty result means that no service answered
// and the run takes place here.
std::optional<daemon::DaemonClient> probe_supervised_service(const app_state::AppState& state) {
    const auto host = startup::registered_host();
    return startup::probe_daemon(host.get(), state.environment, state.environment_epoch, state.data_dir);
}

// Offers the run to the service first and does it here when there is none or when the service
// declines. The probe is a parameter, so the choice can be made without a real service.
Result<ksef::SyncResult> sync_invoices_handing_off(const app_state::SharedAppState& shared,
                                                   const core_events::EventSinkPtr& sink, const ServiceProbe& probe,
                                                   std::chrono::seconds wait) {
    auto& state = *shared;
    const auto company_id = TRY(app_state::require_active_company_id(state));
    const auto generation = state.environment_epoch.current();
    if (auto client = probe(state)) {
        // Probing takes time, and after a switch `company_id` could mean another company in the
        // service's database.
        TRY(state.environment_epoch.check(generation, sync_environment_switched_text));
        log::info(commands_target, "KSeF sync: zlecenie demonowi (firma {})", company_id);
        auto outcome = daemon::delegate_sync(*client, company_id, wait);
        // A result, a failure and a run that is still going on are final answers. The last is not
        // followed by a local run, which would only compete with the service for the same lease.
        if (auto* result = std::get_if<ksef::SyncResult>(&outcome)) return std::move(*result);
        if (auto* failed = std::get_if<daemon::ManualFailed>(&outcome)) return fail(failed->error.text());
        if (auto* running = std::get_if<daemon::ManualStillRunning>(&outcome)) return fail(running->message);
        // The only outcome left at this point; `std::get` throws for any other, so a new
        // alternative of the variant must be handled above.
        log::info(commands_target, "KSeF sync: lokalnie, bo {}", std::get<daemon::ManualRunLocally>(outcome).display());
    }
    return sync_active_company(shared, sink, ksef::orchestration::SyncDirection::Forward);
}

// ---- the service's status and the rewind reply

namespace {

// Adds the quotation marks and escapes what lies between them: a"b becomes "a\"b". The text must
// be valid UTF-8, for `dump` throws on anything else.
std::string json_text(std::string_view text) { return nlohmann::json(text).dump(); }

// An absent value becomes the word null. Strings go through `json_text`, numbers are written bare:
// an optional 90 gives 90, not "90".
template <class T> std::string json_or_null(const std::optional<T>& value) {
    if (!value) return "null";
    if constexpr (std::is_same_v<T, std::string>)
        return json_text(*value);
    else
        return std::to_string(*value);
}

// The comma comes before each item but the first, so one item has none and an empty list gives [].
template <class T, class Write> void write_array(std::string& out, const std::vector<T>& items, Write write) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        write(out, items[i]);
    }
    out += ']';
}

// UTC with "Z", a fraction only when it is not zero (3, 6 or 9 digits).
std::string started_at_text(std::string_view stored) {
    // A stored time that cannot be parsed is passed on as it is, so the status still gets written.
    // One with an offset is turned to UTC: 2025-01-02T10:00:00+02:00 becomes 2025-01-02T08:00:00Z.
    const auto at = util::parse_rfc3339(stored);
    if (!at) return std::string(stored);
    return util::rfc3339(*at, util::SecondsFormat::AutoSi, util::UtcSuffix::Z);
}

} // namespace

// In these format strings a doubled brace stands for one literal brace, and {} takes a value that
// must already be JSON. Texts therefore go through `json_text` or `json_or_null` first.
void write_subject_sync(std::string& out, const daemon::SubjectSync& subject) {
    out += fmt::format(R"({{"subject_type":{},"last_sync_at":{}}})", json_text(subject.subject_type),
                       json_or_null(subject.last_sync_at));
}

// The object is written in three pieces: the first stops after the key "last_sync_at":, the array
// follows as its value, and the last piece begins with the comma and closes the brace. A field
// added in the wrong piece would break the JSON without a compile error.
void write_company_status(std::string& out, const daemon::CompanyStatus& company) {
    out += fmt::format(R"({{"id":{},"name":{},"nip":{},"background":{},"last_background_sync_at":{},"last_sync_at":)",
                       company.id, json_text(company.name), json_text(company.nip), company.background,
                       json_or_null(company.last_background_sync_at));
    write_array(out, company.last_sync_at, write_subject_sync);
    out += fmt::format(R"(,"rate_limited_for_secs":{},"unread_received":{},"ready_to_send":{},)"
                       R"("last_successful_sync_at":{},"last_failed_sync_at":{},"last_sync_failure":{},)"
                       R"("last_sync_failure_stands":{}}})",
                       json_or_null(company.rate_limited_for_secs), company.unread_received, company.ready_to_send,
                       json_or_null(company.last_successful_sync_at), json_or_null(company.last_failed_sync_at),
                       json_or_null(company.last_sync_failure), company.last_sync_failure_stands);
}

void write_lease_status(std::string& out, const daemon::LeaseStatus& lease) {
    out += fmt::format(R"({{"company_id":{},"owner":{},"pid":{},"heartbeat_at":{},"expires_at":{}}})", lease.company_id,
                       json_text(lease.owner), lease.pid, json_text(lease.heartbeat_at), json_text(lease.expires_at));
}

// Builds the whole status by appending to `out`, with the keys in a fixed order. Each key of a
// list is written without its value, and the `write_array` after it supplies that value; the brace
// opened at the start is closed by the last line.
void write_daemon_status(std::string& out, const daemon::DaemonStatus& status) {
    out += fmt::format(R"({{"version":{},"pid":{},"started_at":{},"parent_pid":{},"shutting_down":{},)"
                       R"("environment":{},"migrations":)",
                       json_text(status.version), status.pid, json_text(started_at_text(status.started_at)),
                       json_or_null(status.parent_pid), status.shutting_down,
                       json_text(records::enum_text(status.environment)));
    write_array(out, status.migrations, [](std::string& o, const std::string& m) { o += json_text(m); });
    out += R"(,"companies":)";
    write_array(out, status.companies, write_company_status);
    out += R"(,"leases":)";
    write_array(out, status.leases, write_lease_status);
    out += '}';
}

// For the date 2025-03-01 the text is {"targetDate":"2025-03-01"}.
std::string write_rewind_reply(std::string_view target) {
    return fmt::format(R"({{"targetDate":{}}})", json_text(target));
}

// ---- the synchronisation commands

namespace {

// Without an event sink the events go to the log, so the code of a run need not ask whether there
// is one. It is a shared pointer because the whitelist pass scheduled after a run is handed it
// too.
core_events::EventSinkPtr run_sink(const CommandContext& context) {
    if (context.app.events) return context.app.events;
    return std::make_shared<core_events::LogSink>();
}

Result<ksef::SyncResult> ksef_sync_invoices(const CommandContext& context) {
    return sync_invoices_handing_off(context.state, run_sink(context), &probe_supervised_service);
}

// Older invoices are fetched in this process; this direction is not offered to the service.
Result<ksef::SyncResult> ksef_sync_older_invoices(const CommandContext& context) {
    return sync_active_company(context.state, run_sink(context), ksef::orchestration::SyncDirection::Backward);
}

// Null both when no company is active and when no block is in force. Parts of a second are cut
// off, so a reply of 0 still means a block in its last moment.
Result<nlohmann::ordered_json> ksef_rate_limit_remaining(const CommandContext& context) {
    auto& state = *context.state;
    const auto company_id = app_state::read_active_company_id(state);
    if (!company_id) {
        log::debug(commands_target, "ksef_rate_limit_remaining: no active company — reporting no block");
        return nlohmann::ordered_json(nullptr);
    }
    const auto left =
        ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(state), *company_id);
    if (!left) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(std::chrono::duration_cast<std::chrono::seconds>(*left).count());
}

Result<bool> ksef_get_outage_status(const CommandContext& context) {
    return ksef::orchestration::ksef_outage_in_force(context.state->ksef_availability);
}

Result<KsefSyncStateSummary> ksef_get_sync_state(const CommandContext& context) {
    auto& state = *context.state;
    // The company first: the lock order puts the database's guard last. The
    // guard is then held, so an environment switch waits for the reads.
    const auto company_id = TRY(app_state::require_active_company_id(state));
    const auto pool = app_state::read_db_pool(state);
    const auto subject_types = TRY(ksef::load_auth_context_idwew(*pool, company_id));
    // Reads one subject's pair of markers: the oldest synchronised date first, the high mark
    // second. It uses the guard taken above, so both come from the same database.
    const auto side = [&](ksef::SubjectType subject_type)
        -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        auto oldest = TRY(ksef::sync::read_oldest_synced_date(*pool, company_id, subject_type));
        auto hwm = TRY(ksef::sync::read_sync_markers(*pool, company_id, subject_type));
        return std::pair{std::move(oldest), std::move(hwm)};
    };
    KsefSyncStateSummary summary;
    // Holds only when Subject3 is the whole list. There is then a single pair of markers, shown on
    // the issued and the received side alike.
    if (subject_types == std::vector{ksef::SubjectType::Subject3}) {
        auto [oldest, hwm] = TRY(side(ksef::SubjectType::Subject3));
        summary.issued_oldest_date = summary.received_oldest_date = oldest;
        summary.issued_hwm_date = summary.received_hwm_date = hwm;
        return summary;
    }
    // `std::tie` assigns by position, and both halves of the pair have the same type, so swapping
    // the order here or in `side` would compile and exchange the two dates.
    std::tie(summary.issued_oldest_date, summary.issued_hwm_date) = TRY(side(ksef::SubjectType::Subject1));
    std::tie(summary.received_oldest_date, summary.received_hwm_date) = TRY(side(ksef::SubjectType::Subject2));
    return summary;
}

// The reply carries the date `rewind_sync_markers` returned, not the argument as it was typed.
Result<nlohmann::ordered_json> rewind_ksef_sync(const CommandContext& context, std::string target_date) {
    const auto target =
        TRY(ksef::orchestration::rewind_sync_markers(context.state->ksef_session, context.state->db_pool, target_date));
    return nlohmann::ordered_json::parse(write_rewind_reply(target));
}

} // namespace

// Parameters are matched to the function's arguments by position, so each row must keep the order
// of the signature. The names are also what refusals cite as their field, as with certificatePem,
// keyPassword and certificateType; renaming one here means changing it there too.
std::vector<CommandRow> ksef_command_rows() {
    return {
        command("ksef_upload_certificate", RunMode::Task, ErrorForm::Text, &ksef_upload_certificate,
                param<std::string>("certificatePem"), param<std::string>("privateKeyPem"),
                param<std::string>("keyPassword"), param<std::optional<std::string>>("certificateType")),
        command("ksef_get_certificate_status", RunMode::Task, ErrorForm::AppError, &ksef_get_certificate_status,
                param<std::optional<std::string>>("certificateType")),
        command("ksef_delete_certificate", RunMode::Task, ErrorForm::Text, &ksef_delete_certificate,
                param<std::optional<std::string>>("certificateType")),
        command("ksef_save_token", RunMode::Task, ErrorForm::Text, &ksef_save_token, param<std::string>("token")),
        command("ksef_get_token_status", RunMode::Task, ErrorForm::Text, &ksef_get_token_status),
        command("ksef_check_auth", RunMode::Task, ErrorForm::Text, &ksef_check_auth),
        command("ksef_authenticate", RunMode::Task, ErrorForm::Text, &ksef_authenticate),
        command("ksef_logout", RunMode::Task, ErrorForm::Text, &ksef_logout),
        command("ksef_sync_invoices", RunMode::Task, ErrorForm::Text, &ksef_sync_invoices),
        command("ksef_sync_older_invoices", RunMode::Task, ErrorForm::Text, &ksef_sync_older_invoices),
        command("ksef_rate_limit_remaining", RunMode::Task, ErrorForm::Text, &ksef_rate_limit_remaining),
        command("ksef_get_outage_status", RunMode::Task, ErrorForm::Text, &ksef_get_outage_status),
        command("ksef_get_sync_state", RunMode::Task, ErrorForm::Text, &ksef_get_sync_state),
        command("rewind_ksef_sync", RunMode::Task, ErrorForm::Text, &rewind_ksef_sync,
                param<std::string>("targetDate")),
    };
}

} // namespace app_lib::commands
