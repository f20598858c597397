#include "ksef/sync/export_chunk.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <archive.h>
#include <archive_entry.h>

#include "app_state.hpp"
#include "coordination/lease.hpp"
#include "fa3/untrusted_xml.hpp"
#include "identifiers/ksef_number.hpp"
#include "invoices/save_support.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/sync/months.hpp"
#include "ksef/sync/store.hpp"
#include "ksef/sync/store_markers.hpp"
#include "ksef/sync_failures.hpp"
#include "ksef/types.hpp"
#include "nbp/client.hpp"
#include "records/parse.hpp"
#include "records/record.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::ksef::sync {

namespace {

constexpr int max_status_polls = 30;
constexpr std::chrono::seconds status_poll_wait{5};
constexpr std::chrono::seconds sleep_gap{60};
constexpr std::uint32_t max_poll_errors = 5;

std::string_view subject_name(SubjectType subject_type) { return records::enum_text(subject_type); }

std::string format_utc_seconds(util::SysTime at) { return sync_timestamp(at); }

util::SysTime add_three_months(util::SysTime at) { return add_calendar_months(at, 3); }

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// Why the package or a member of it does not read: `shown` in the user's
// words, the technical `detail` only in the log.
std::unexpected<Error> unreadable(std::string_view shown, std::string_view detail) {
    log::warn(export_log_target, "KSeF export package: {}", detail);
    return fail(std::string(shown));
}

constexpr std::string_view not_zip_text = "to nie jest archiwum ZIP";
constexpr std::string_view damaged_directory_text = "spis zawartości archiwum ZIP jest uszkodzony";

} // namespace

std::string sync_stopped_text(net::StopCause cause) {
    return cause == net::StopCause::GivingWay ? "Synchronizacja przerwana — praca w tle ustępuje pracy użytkownika"
                                              : "Synchronizacja przerwana — praca w tle jest zatrzymywana";
}

Result<void> check_sync_lease(const app_state::EnvironmentField& environment, app_state::HeldLeases& held_leases,
                              std::string_view phase, std::int64_t company_id) {
    auto renewal = coordination::renew_sync_lease(environment, held_leases, company_id);
    if (renewal) return {};
    log::error(export_log_target, "KSeF sync: sync lease of company {}: {} — stopping before {}", company_id,
               coordination::lease_lost_text(renewal.error()), phase);
    return fail(coordination::lease_lost_error(renewal.error()));
}

SessionAccess state_session_access(const app_state::SharedAppState& state) {
    return SessionAccess{
        [state](std::int64_t company_id) { return orchestration::cached_session(state->ksef_session, company_id); },
        [state](std::int64_t company_id) {
            return orchestration::refresh_or_reauthenticate(orchestration::auth_parts(*state), company_id);
        }};
}

Result<crypto::RsaPublicKey> sync_encryption_key(const KsefClient& client) {
    auto key = to_result(symmetric_key_encryption_key(client));
    if (!key) return fail(util::log_error_with_context(key.error(), "Nie udało się pobrać klucza publicznego MF"));
    return std::move(*key);
}

Result<ExportWindow> export_window(std::string_view from, const std::optional<std::string>& to, util::SysTime now) {
    if (to) return ExportWindow{std::string(from), *to, true};
    std::string normalised(from);
    if (normalised.size() > 10 && (normalised[10] == 't' || normalised[10] == ' ')) normalised[10] = 'T';
    if (!normalised.empty() && normalised.back() == 'z') normalised.back() = 'Z';
    auto start = util::parse_rfc3339(normalised);
    if (!start)
        return fail(util::log_error_with_context(Error("oczekiwano daty i godziny RFC 3339, np. 2026-01-01T00:00:00Z"),
                                                 fmt::format("Nieprawidłowy format daty synchronizacji '{}'", from)));
    const auto window_end = add_three_months(*start);
    if (window_end < now) return ExportWindow{std::string(from), format_utc_seconds(window_end), false};
    return ExportWindow{std::string(from), format_utc_seconds(now), true};
}

namespace {

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// One member as the central directory names it.
struct DirectoryEntry {
    std::string name;
    std::uint64_t local_header = 0;
};

// The central directory: its entries, or why it cannot be read. An entry
// whose own record is damaged ends the list there (what follows cannot be
// found), with the reason for that entry.
struct Directory {
    std::vector<DirectoryEntry> entries;
    std::optional<std::string> damaged; // the technical reason, for the entry after the last listed
};

Result<Directory> read_central_directory(std::string_view zip) {
    constexpr std::size_t end_record = 22;
    if (zip.size() < end_record)
        return unreadable(not_zip_text, fmt::format("{} bytes, too short for a ZIP archive", zip.size()));
    std::size_t end = std::string_view::npos;
    const std::size_t lowest = zip.size() > end_record + 0xFFFF ? zip.size() - end_record - 0xFFFF : 0;
    for (std::size_t at = zip.size() - end_record + 1; at-- > lowest;)
        if (little_endian(zip, at, 4) == 0x06054b50) {
            end = at;
            break;
        }
    if (end == std::string_view::npos) return unreadable(not_zip_text, "no ZIP end of central directory record");
    std::uint64_t count = little_endian(zip, end + 10, 2);
    std::uint64_t offset = little_endian(zip, end + 16, 4);
    if ((count == 0xFFFF || offset == 0xFFFFFFFF) && end >= 20 && little_endian(zip, end - 20, 4) == 0x07064b50) {
        const std::uint64_t record = little_endian(zip, end - 20 + 8, 8);
        if (record + 56 > zip.size() || little_endian(zip, record, 4) != 0x06064b50)
            return unreadable(damaged_directory_text, "damaged ZIP64 end of central directory");
        count = little_endian(zip, record + 32, 8);
        offset = little_endian(zip, record + 48, 8);
    }
    if (offset > zip.size())
        return unreadable(damaged_directory_text,
                          fmt::format("central directory at {} outside the archive of {} bytes", offset, zip.size()));
    Directory directory;
    std::uint64_t at = offset;
    for (std::uint64_t index = 0; index < count; ++index) {
        if (at + 46 > zip.size() || little_endian(zip, at, 4) != 0x02014b50) {
            directory.damaged = "damaged central directory record";
            break;
        }
        const std::uint64_t name_length = little_endian(zip, at + 28, 2);
        const std::uint64_t extra_length = little_endian(zip, at + 30, 2);
        const std::uint64_t comment_length = little_endian(zip, at + 32, 2);
        if (at + 46 + name_length + extra_length + comment_length > zip.size()) {
            directory.damaged = "damaged central directory record";
            break;
        }
        DirectoryEntry entry{std::string(zip.substr(at + 46, name_length)), little_endian(zip, at + 42, 4)};
        if (entry.local_header == 0xFFFFFFFF) {
            // The ZIP64 field holds the sizes first when they overflow too.
            const std::uint64_t extra = at + 46 + name_length;
            for (std::uint64_t x = extra; x + 4 <= extra + extra_length;) {
                const std::uint64_t id = little_endian(zip, x, 2), size = little_endian(zip, x + 2, 2);
                if (id == 0x0001) {
                    std::uint64_t field = x + 4;
                    if (little_endian(zip, at + 24, 4) == 0xFFFFFFFF) field += 8;
                    if (little_endian(zip, at + 20, 4) == 0xFFFFFFFF) field += 8;
                    if (field + 8 <= x + 4 + size) entry.local_header = little_endian(zip, field, 8);
                }
                x += 4 + size;
            }
        }
        directory.entries.push_back(std::move(entry));
        at += 46 + name_length + extra_length + comment_length;
    }
    return directory;
}

// The content of the member `name` whose local header starts the text, read
// as a one-member archive; the reason when its header or data does not read.
Result<std::string> read_member(std::string_view name, std::string_view from_local_header, std::size_t limit) {
    std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return unreadable("nie udało się przygotować odczytu archiwum", "archive_read_new failed");
    const auto damaged = [&](std::string_view shown) {
        return unreadable(shown, fmt::format("{}: {}", util::excerpt(name), archive_text(reader.get())));
    };
    archive_read_support_format_zip_streamable(reader.get());
    if (archive_read_open_memory(reader.get(), from_local_header.data(), from_local_header.size()) != ARCHIVE_OK)
        return damaged("uszkodzony nagłówek pliku");
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return damaged("uszkodzony nagłówek pliku");
    // The reader of the text refuses larger ones anyway; stop inflating there.
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
        if (got < 0) return damaged("uszkodzone dane pliku");
        if (got == 0) break;
        if (text.size() + static_cast<std::size_t>(got) > limit)
            return fail(fmt::format("plik przekracza {} MiB", limit >> 20));
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (auto at = util::invalid_utf8_at(text)) return fail(fmt::format("niepoprawny UTF-8 w bajcie {}", *at));
    return text;
}

} // namespace

namespace {

// Room for the metadata of a whole package of 10,000 invoices, well within.
constexpr std::size_t max_metadata_bytes = 64u << 20;
constexpr std::string_view metadata_member = "_metadata.json";

// A name KSeF gives a member: one file name, no folder, nothing absolute.
bool plain_member_name(std::string_view name) {
    return name.find_first_of("/\\:") == std::string_view::npos && name != "." && name != ".." &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

Result<UnpackedPackage> unpack_export_zip(std::string_view archive) {
    // Members are found through the central directory and read one by one,
    // so a damaged member costs only itself.
    const Directory directory = TRY(read_central_directory(archive));
    UnpackedPackage out;
    for (std::size_t index = 0; index < directory.entries.size(); ++index) {
        const auto& [name, local_header] = directory.entries[index];
        if (name == metadata_member && local_header < archive.size()) {
            if (auto text = read_member(name, archive.substr(local_header), max_metadata_bytes))
                out.metadata = std::move(*text);
            else
                log::warn(export_log_target, "Nie udało się odczytać {} z paczki KSeF: {}", metadata_member,
                          text.error().text());
            continue;
        }
        if (name.empty() || name.front() == '_' || name.size() < 4 || !name.ends_with(".xml")) {
            log::debug(export_log_target, "Skipping non-invoice file in export ZIP: {}", util::excerpt(name));
            continue;
        }
        if (!plain_member_name(name)) {
            log::error(export_log_target,
                       "Plik paczki KSeF o nazwie, która nie jest zwykłą nazwą pliku: {} — "
                       "pominięto plik",
                       util::excerpt(name));
            out.unplain_names.push_back(name);
            continue;
        }
        auto text =
            local_header < archive.size()
                ? read_member(name, archive.substr(local_header), xml_parser::max_document_bytes)
                : Result<std::string>(unreadable("spis zawartości wskazuje plik poza archiwum",
                                                 fmt::format("{}: local header at {} outside the archive of {} bytes",
                                                             util::excerpt(name), local_header, archive.size())));
        if (!text) {
            log::error(export_log_target, "Nie udało się odczytać XML z archiwum ({}): {} — pominięto plik", name,
                       text.error().text());
            out.unreadable.emplace_back(name, text.error().text());
            continue;
        }
        out.documents.emplace_back(name, std::move(*text));
    }
    if (directory.damaged) {
        const std::size_t index = directory.entries.size();
        log::error(export_log_target, "Nie udało się odczytać wpisu {} z archiwum ZIP: {} — pominięto wpis", index,
                   *directory.damaged);
        out.unreadable.emplace_back(fmt::format("<entry {}>", index), "uszkodzony wpis spisu zawartości archiwum");
    }
    return out;
}

namespace {

struct Run {
    const ExportChunkInput& in;
    SessionAccess session;
    ExportWindow window;
    std::string token;
    std::string reference;
    util::SysTime ordered_at{};
    // KSeF refused the export in a way a change of its keys explains.
    bool refused_for_the_key = false;
};

// Tells the front-end where the run is, with the whole seconds since the order.
void emit_step(const Run& run, core_events::SyncStep step) {
    const auto waited = std::chrono::floor<std::chrono::seconds>(util::now() - run.ordered_at).count();
    const core_events::SyncProgressPayload progress{
        core_events::SyncStepProgress{step, run.in.subject_type, std::max<std::int64_t>(waited, 0)}};
    run.in.sink->emit(core_events::CoreEvent::KsefSyncProgress, core_events::event_value(progress));
}

std::unexpected<Error> ksef_failure(const KsefError& error, std::string_view context) {
    // The work's own stop ended the request: the run gives way or stops, nothing failed.
    if (net::current_stop().stop_requested()) {
        log::info(export_log_target, "{}: {}", context, net::stop_reason_text(net::current_stop_cause()));
        return fail(sync_stopped_text(net::current_stop_cause()));
    }
    if (error.is<KsefError::RateLimited>())
        return std::unexpected(util::log_warning_with_context(error.to_error(), context));
    return std::unexpected(util::log_error_with_context(error.to_error(), context));
}

bool environment_is_active(const Run& run) {
    return app_state::read_environment(*run.in.state) == run.in.client->environment();
}

// Polls until the export is complete; the package, or none when KSeF gave none.
//
// A 401 means the access token expired: it is renewed once in the polling,
// and the next poll, after its pause, carries the new token. A later 401 is
// a failed poll like any other, so a token KSeF keeps refusing ends the run
// with the failed polls instead of a renewal at every poll; only a sleep of
// the machine, after which the token may well have expired, allows another.
Result<std::optional<ExportPackage>> await_package(Run& run) {
    const KsefClient& client = *run.in.client;
    const std::string path = "/invoices/exports/" + path_segment(run.reference);
    util::SysTime last_poll = util::now();
    std::uint32_t errors = 0;
    bool renewal_allowed = true;
    const auto interval = client.poll_interval(status_poll_wait);
    for (int attempt = 1; attempt <= max_status_polls; ++attempt) {
        if (client.pause(interval)) {
            log::info(export_log_target, "KSeF export {}: status polling stopped", run.reference);
            return fail(sync_stopped_text(net::current_stop_cause()));
        }
        emit_step(run, core_events::SyncStep::WaitingForPackage);
        const auto gap = util::now() - last_poll;
        if (gap > sleep_gap) {
            log::warn(export_log_target,
                      "KSeF export status poll {}/30: {} s since the previous poll (system sleep?) — dropping {} "
                      "counted error(s) and allowing a session renewal",
                      attempt, std::chrono::duration_cast<std::chrono::seconds>(gap).count(), errors);
            errors = 0;
            renewal_allowed = true;
        }
        auto status = ksef_get_json<ExportStatusResponse>(client, path, run.token);
        last_poll = util::now();
        if (!status && net::current_stop().stop_requested()) {
            log::info(export_log_target, "KSeF export {}: status polling stopped", run.reference);
            return fail(sync_stopped_text(net::current_stop_cause()));
        }
        if (status) {
            errors = 0;
            const auto code = status->status.code;
            log::info(export_log_target, "KSeF export status poll {}/30: code={}, parts={}", attempt, code,
                      status->package ? status->package->parts.size() : 0);
            if (code == 200) return std::move(status->package);
            // KSeF could not decrypt the symmetric key it was given.
            if (code == 415) run.refused_for_the_key = true;
            const auto unsigned_code = static_cast<std::uint32_t>(code);
            if (unsigned_code > 399)
                return std::unexpected(util::log_error_with_context(
                    Error(status->status.description),
                    fmt::format("Eksport KSeF nie powiódł się (ref={}): {}", run.reference, code)));
            if (unsigned_code >= 300)
                return std::unexpected(util::log_error_with_context(
                    Error(status->status.description),
                    fmt::format("Nieoczekiwany kod statusu eksportu KSeF (ref={}): {}", run.reference, code)));
            continue;
        }
        const KsefError& error = status.error();
        // Not waited out here: the run ends with the 429's text, the
        // synchronisation records the block for every company of the NIP and
        // every process on the database, and the next run comes after it;
        // meanwhile nothing holds the company's lease.
        if (error.is<KsefError::RateLimited>()) {
            log::warn(export_log_target, "KSeF export status poll {}/30 aborted, not retried: {}", attempt,
                      error.display());
            return fail(error.to_error());
        }
        const auto* http = error.as<KsefError::Http>();
        if (http && http->status == 401 && renewal_allowed && environment_is_active(run)) {
            renewal_allowed = false;
            TRY(check_sync_lease(run.in.state->environment, run.in.state->held_leases, "renewing the session",
                                 run.in.company_id));
            log::warn(export_log_target, "KSeF export status poll {}/30: 401 — renewing the session and polling on",
                      attempt);
            auto renewed = run.session.renew(run.in.company_id);
            last_poll = util::now();
            if (renewed) {
                log::info(export_log_target, "KSeF export status poll {}/30: session renewed", attempt);
                run.token = std::move(*renewed);
                continue;
            }
            const std::string& text = renewed.error().text();
            if (orchestration::rate_limit_wait(renewed.error())) {
                log::warn(export_log_target, "KSeF export status poll {}/30: renewal rate limited: {}", attempt, text);
                return fail(renewed.error());
            }
            if (is_transient(renewed.error())) {
                log::warn(export_log_target, "KSeF export status poll {}/30: renewal failed, KSeF unreachable: {}",
                          attempt, text);
                return fail(renewed.error());
            }
            return std::unexpected(util::log_error_with_context(
                error.to_error(),
                fmt::format("Nie udało się odnowić sesji podczas sprawdzania statusu eksportu ({})", text)));
        }
        ++errors;
        log::warn(export_log_target, "KSeF export status poll {}/30 error ({} consecutive): {}", attempt, errors,
                  error.display());
        if (errors >= max_poll_errors)
            return std::unexpected(util::log_error_with_context(
                error.to_error(),
                fmt::format("Nie udało się sprawdzić statusu eksportu po {} kolejnych błędach", errors)));
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(interval * max_status_polls).count();
    log::error(export_log_target, "KSeF export {}: still not ready after {} status polls ({} s)", run.reference,
               max_status_polls, waited);
    return fail(ErrorKind::TimedOut,
                fmt::format("KSeF nie przygotował eksportu faktur w ciągu {} s. Aplikacja spróbuje ponownie przy "
                            "następnej synchronizacji.",
                            waited));
}

// The library's reason goes to the log; the user reads which part it was.
std::unexpected<Error> decrypt_failure(const Run& run, std::uint32_t ordinal, std::string_view reason) {
    log::error(export_log_target, "KSeF export {}: part {} does not decrypt: {}", run.reference, ordinal, reason);
    return std::unexpected(
        Error(ErrorKind::Damaged, fmt::format("Nie udało się odszyfrować części {} paczki eksportu KSeF.", ordinal)));
}

// The parts in order, each checked against its sizes and hashes and
// decrypted on its own (every part carries its own padding), then joined.
Result<std::string> download_parts(Run& run, std::vector<ExportPart> parts, const crypto::AesKey& key,
                                   const crypto::AesIv& iv) {
    std::stable_sort(parts.begin(), parts.end(), [](const ExportPart& a, const ExportPart& b) {
        return static_cast<std::int32_t>(a.ordinal_number) < static_cast<std::int32_t>(b.ordinal_number);
    });
    std::string archive;
    for (const auto& part : parts) {
        log::info(export_log_target, "Downloading export part {}: {}", part.ordinal_number, redact_url_query(part.url));
        const std::string context = fmt::format("Nie udało się pobrać części eksportu {}", part.ordinal_number);
        auto bytes = ksef_download(*run.in.client, part.url, part.method.value_or("GET"));
        if (!bytes) return ksef_failure(bytes.error(), context);
        auto mismatch = [&](std::string_view what) {
            return std::unexpected(util::log_error_with_context(
                Error(ErrorKind::Damaged, fmt::format("{} części nie zgadza się z opisem paczki", what)), context));
        };
        if (part.encrypted_part_size && *part.encrypted_part_size != bytes->size()) return mismatch("rozmiar");
        if (part.encrypted_part_hash && *part.encrypted_part_hash != crypto::sha256_base64(*bytes))
            return mismatch("skrót");
        auto plain = crypto::aes256_cbc_decrypt(key, iv, *bytes);
        if (!plain) return decrypt_failure(run, part.ordinal_number, plain.error().text());
        if (part.part_size && *part.part_size != plain->size()) return mismatch("rozmiar odszyfrowanej");
        if (part.part_hash && *part.part_hash != crypto::sha256_base64(*plain)) return mismatch("skrót odszyfrowanej");
        archive += *plain;
    }
    return archive;
}

std::optional<std::string> counterparty_of(const xml_parser::ParsedFaInvoice& invoice, db::Direction direction) {
    if (direction == db::Direction::Received) return invoice.seller.name;
    if (invoice.buyer) return invoice.buyer->name;
    return std::nullopt;
}

std::string digits_only(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

struct Counters {
    std::uint32_t added = 0, updated = 0, skipped = 0, parked = 0, failed = 0, issued = 0, received = 0;
};

void take_nbp_rate(const Run& run, std::string_view ksef_number, const std::string& currency_code,
                   const std::string& issue_date, std::int64_t company_id) {
    auto rate = nbp::fetch_nbp_rate(run.in.state->nbp_client, currency_code, issue_date);
    if (!rate) {
        log::warn(export_log_target, "Failed to fetch NBP rate for {} ({} {}): {}", ksef_number, currency_code,
                  issue_date, rate.error().text());
        return;
    }
    auto stored = [&]() -> Result<void> {
        auto connection = TRY(run.in.pool->acquire());
        TRY(invoices::store_nbp_rate_by_ksef_number(connection.get(), *rate, ksef_number, company_id));
        return {};
    }();
    if (!stored)
        log::warn(export_log_target, "Failed to store NBP rate for {}: {}", ksef_number, stored.error().text());
}

// The package's documents read on a thread of their own, at most `window`
// ahead of the storing loop, which takes each result once and in order:
// reading and storing overlap. Without a thread the documents are read
// when taken.
class ReadAhead {
  public:
    using Documents = std::vector<std::pair<std::string, std::string>>;
    ReadAhead(const Documents& documents, std::size_t window)
        : documents_(documents), slots_(std::min(window, documents.size())) {
        if (slots_.empty()) return;
        try {
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        } catch (const std::system_error& e) {
            log::warn(export_log_target, "KSeF export: documents read while storing (no reading thread: {})", e.what());
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        if (!thread_.joinable()) return;
        {
            // Under the lock, so that the reader cannot miss it between its test and its wait.
            std::lock_guard lock(mutex_);
            thread_.request_stop();
        }
        room_.notify_all();
        thread_.join();
    }

    // Document `index`, the one after the last taken.
    Result<xml_parser::ParsedFaInvoice> take(std::size_t index) {
        if (!thread_.joinable()) return read(documents_[index]);
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return read_ > index; });
        Result<xml_parser::ParsedFaInvoice> out = std::move(*slots_[index % slots_.size()]);
        slots_[index % slots_.size()].reset();
        taken_ = index + 1;
        lock.unlock();
        room_.notify_one();
        return out;
    }

  private:
    // The reader's exception goes to the log; the user reads that the document did not read.
    static Result<xml_parser::ParsedFaInvoice> read(const std::pair<std::string, std::string>& document) {
        constexpr std::string_view shown = "Nie udało się odczytać dokumentu faktury.";
        try {
            return xml_parser::parse_fa_xml(document.second);
        } catch (const std::exception& e) {
            log::error(export_log_target, "FA(3) reader threw on {}: {}", util::excerpt(document.first), e.what());
        } catch (...) {
            log::error(export_log_target, "FA(3) reader threw on {}", util::excerpt(document.first));
        }
        return fail(std::string(shown));
    }
    void run(const std::stop_token& stop) {
        for (std::size_t index = 0; index < documents_.size(); ++index) {
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return stop.stop_requested() || index < taken_ + slots_.size(); });
                if (stop.stop_requested()) return;
            }
            auto parsed = read(documents_[index]);
            {
                std::lock_guard lock(mutex_);
                slots_[index % slots_.size()].emplace(std::move(parsed));
                read_ = index + 1;
            }
            ready_.notify_one();
        }
    }

    const Documents& documents_;
    std::vector<std::optional<Result<xml_parser::ParsedFaInvoice>>> slots_;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::size_t read_ = 0, taken_ = 0;
    std::jthread thread_; // last: started once everything it uses is there
};

// Documents read ahead of the one being stored.
constexpr std::size_t documents_read_ahead = 64;

// Documents stored in one transaction: a commit writes each page of the
// invoice table and its indexes once for all of them, where one commit per
// document wrote some twenty pages each time.
constexpr std::size_t documents_per_batch = 200;

// A document handled while a batch is open: its failure, or what it left in
// the batch, kept in document order until the batch is committed.
struct BatchEntry {
    std::optional<SyncFailure> failure;
    StoreOutcome outcome;
    std::string name;
    std::string ksef_number;
    std::string invoice_number;
    std::optional<std::string> counterparty;
    std::string currency_code;
    std::string issue_date;
};

// What the package's metadata lists: each document's KSeF number with what
// it says of the document (its hash, SHA-256 in Base64 as KSeF computes it,
// its number and its seller's NIP), and the numbers it gives each hash.
// Nothing is listed when the package has no metadata or it does not read.
struct ListedDocument {
    std::string hash;
    std::optional<std::string> invoice_number;
    std::optional<std::string> seller_nip;
};
struct PackageListing {
    bool given = false;
    std::unordered_map<std::string, std::vector<std::string>> numbers_by_hash;
    std::unordered_map<std::string, ListedDocument> by_number;
};

std::optional<std::string> text_at(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

PackageListing package_listing(const std::optional<std::string>& text, std::string_view reference) {
    PackageListing out;
    if (!text) return out;
    auto value = records::parse_json(*text);
    const auto invoices = value && value->is_object() ? value->find("invoices") : nlohmann::json::iterator{};
    if (!value || !value->is_object() || invoices == value->end() || !invoices->is_array()) {
        log::warn(export_log_target,
                  "KSeF export {}: metadane paczki nie dają się odczytać ({}) — numery KSeF "
                  "sprawdzone tylko co do postaci i NIP sprzedawcy",
                  reference, value ? "brak listy invoices" : value.error().text());
        return out;
    }
    out.given = true;
    for (const auto& entry : *invoices) {
        if (!entry.is_object()) continue;
        auto number = text_at(entry, "ksefNumber");
        auto hash = text_at(entry, "invoiceHash");
        if (!number || !hash) continue;
        const auto seller = entry.find("seller");
        out.numbers_by_hash[*hash].push_back(*number);
        out.by_number.insert_or_assign(
            *number,
            ListedDocument{*std::move(hash), text_at(entry, "invoiceNumber"),
                           seller != entry.end() && seller->is_object() ? text_at(*seller, "nip") : std::nullopt});
    }
    return out;
}

// Whether the NIP a KSeF number carries is one the document gives its
// issuer: the seller's, or for a self-billed invoice, which the buyer issues
// in the seller's name, one of the parties it names.
bool issuer_named(const xml_parser::ParsedFaInvoice& invoice, std::string_view nip) {
    const auto is = [&](const std::optional<std::string>& value) { return value && digits_only(*value) == nip; };
    if (invoice.seller.tax_id_type == xml_parser::TaxIdType::Nip && is(invoice.seller.tax_id_value)) return true;
    if (!invoice.is_self_billing) return false;
    if (invoice.buyer && is(invoice.buyer->tax_id_value)) return true;
    return std::any_of(invoice.additional_subjects.begin(), invoice.additional_subjects.end(),
                       [&](const xml_parser::ParsedFaSubject& subject) { return is(subject.tax_id_value); });
}

// The day KSeF took the document comes on or after the day it was issued;
// a day earlier is let through, as the two days may be told in other zones.
bool taken_before_issue(const identifiers::KsefNumberParts& number, std::string_view issue_date) {
    const auto issued = util::parse_date(issue_date);
    return issued && std::chrono::sys_days(number.taken_on) + std::chrono::days(1) < std::chrono::sys_days(*issued);
}

// Why the metadata, where the package has it, does not let the document
// stand under `number`; none when it does.
std::optional<MemberRefusal> metadata_refusal(const PackageListing& listing, const std::string& number,
                                              const std::string& hash, const xml_parser::ParsedFaInvoice& invoice) {
    if (!listing.given) return std::nullopt;
    const auto found = listing.by_number.find(number);
    if (found == listing.by_number.end()) return MemberRefusal::NotInMetadata;
    const ListedDocument& listed = found->second;
    const bool seller_differs = listed.seller_nip && invoice.seller.tax_id_value &&
                                digits_only(*listed.seller_nip) != digits_only(*invoice.seller.tax_id_value);
    if (listed.hash != hash ||
        (listed.invoice_number && util::trim(*listed.invoice_number) != util::trim(invoice.invoice_number)) ||
        seller_differs)
        return MemberRefusal::MetadataListsAnotherOne;
    return std::nullopt;
}

Result<ExportChunkOutcome> store_package(Run& run, const UnpackedPackage& package, const ExportPackage& info) {
    const auto& in = run.in;
    TRY(check_sync_lease(in.state->environment, in.state->held_leases, "storing the package", in.company_id));
    ExportChunkOutcome outcome;
    Counters n;
    for (const auto& [name, reason] : package.unreadable) {
        ++n.failed;
        outcome.failures.push_back(sync_failure_archive_text(name, reason));
    }
    for (const auto& name : package.unplain_names) {
        ++n.failed;
        outcome.failures.push_back(sync_failure_member_refused(name, MemberRefusal::NotPlainName));
    }
    const PackageListing listing = package_listing(package.metadata, run.reference);
    const std::size_t counted = package.documents.size() + package.unreadable.size() + package.unplain_names.size();
    log::info(export_log_target, "KSeF export {}: {} XML files extracted, {} failed to read", run.reference,
              package.documents.size(), package.unreadable.size());
    if (info.invoice_count && *info.invoice_count != counted) {
        std::string text = fmt::format("KSeF export {}: niezgodność liczby faktur — API zgłosiło {}, pobrano {} plików",
                                       run.reference, *info.invoice_count, counted);
        log::warn(export_log_target, "{}", text);
        SyncFailure failure;
        failure.kind = SyncFailureKind::Retry;
        failure.message = std::move(text);
        outcome.failures.push_back(std::move(failure));
    }

    // The environment the documents came from, whatever the state holds now.
    const db::KsefEnvironment environment = in.client->environment();
    std::optional<StoreFence> fence;
    if (in.generation) fence.emplace(StoreFence{in.state->db_pool, in.state->environment_epoch, *in.generation});
    std::optional<StoreBatch> batch;
    std::vector<BatchEntry> entries;
    // Commits the open batch, then counts its documents (or fails them all
    // with the commit's text) and takes the rates of its new invoices.
    auto settle = [&] {
        std::optional<Error> lost;
        if (batch) {
            if (auto committed = batch->commit(in.state, *in.sink); !committed) lost = committed.error();
            batch.reset(); // the connection back before the rates are stored
        }
        for (BatchEntry& entry : entries) {
            if (entry.failure) {
                outcome.failures.push_back(std::move(*entry.failure));
                continue;
            }
            if (lost) {
                log::error(export_log_target, "Failed to store invoice {} from {}: {}", entry.invoice_number,
                           entry.name, lost->text());
                ++n.failed;
                outcome.failures.push_back(
                    sync_failure_from_store_error(entry.name, entry.invoice_number, entry.counterparty, *lost));
                continue;
            }
            if (std::holds_alternative<StoreUpdated>(entry.outcome))
                ++n.updated;
            else if (std::holds_alternative<StoreSkipped>(entry.outcome))
                ++n.skipped;
            else if (std::holds_alternative<StoreParked>(entry.outcome))
                ++n.parked;
            else {
                ++n.added;
                if (entry.currency_code != "PLN")
                    take_nbp_rate(run, entry.ksef_number, entry.currency_code, entry.issue_date,
                                  std::get<StoreInserted>(entry.outcome).company_id);
            }
        }
        entries.clear();
    };
    auto failed = [&](SyncFailure failure) {
        ++n.failed;
        entries.emplace_back().failure = std::move(failure);
    };

    const std::size_t total = package.documents.size();
    const auto* company_nip = std::get_if<CompanyNipDirection>(&in.direction_rule);
    ReadAhead documents(package.documents, documents_read_ahead);
    for (std::size_t i = 0; i < total; ++i) {
        const auto& [name, xml] = package.documents[i];
        if (i % 5 == 0 || i + 1 == total) {
            core_events::SyncProgressPayload progress{core_events::SyncInvoiceProgress{
                static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(total), in.subject_type}};
            in.sink->emit(core_events::CoreEvent::KsefSyncProgress, core_events::event_value(progress));
        }
        auto invoice = documents.take(i);
        // The name is the document's KSeF number: taken only in its own form,
        // and only where the metadata, naming one for this document, agrees.
        const std::string_view number =
            std::string_view(name).substr(0, name.size() - std::min<std::size_t>(4, name.size()));
        if (!name.ends_with(".xml") || !identifiers::is_ksef_number(number)) {
            log::error(export_log_target, "Plik paczki KSeF bez numeru KSeF w nazwie: {} — pominięto dokument",
                       util::excerpt(name));
            failed(sync_failure_member_refused(name, MemberRefusal::NotKsefNumber));
            continue;
        }
        const std::string hash = crypto::sha256_base64(xml);
        if (const auto found = listing.numbers_by_hash.find(hash);
            found != listing.numbers_by_hash.end() &&
            std::find(found->second.begin(), found->second.end(), number) == found->second.end()) {
            log::error(export_log_target,
                       "Plik paczki KSeF {}: metadane paczki podają dla tego dokumentu numer {} — pominięto dokument",
                       name, found->second.front());
            failed(sync_failure_member_refused(name, MemberRefusal::DisagreesWithMetadata, found->second.front()));
            continue;
        }
        if (!invoice) {
            log::error(export_log_target, "Failed to parse invoice XML from {}: {}", name, invoice.error().text());
            OwnIdentity own =
                company_nip ? OwnIdentity(company_nip->nip)
                            : OwnIdentity(std::get<FixedDirection>(in.direction_rule).direction == db::Direction::Issued
                                              ? DocumentSide::Issued
                                              : DocumentSide::Received);
            failed(sync_failure_for_file(name, invoice.error().text(), invoice_parties_from_xml(xml), own));
            continue;
        }
        const std::string ksef_number(number);
        // The number, the document and the metadata must tell of one document.
        const auto parts = identifiers::ksef_number_parts(number);
        std::optional<MemberRefusal> refusal = metadata_refusal(listing, ksef_number, hash, *invoice);
        if (!issuer_named(*invoice, parts->nip))
            refusal = MemberRefusal::AnotherSellersNumber;
        else if (!refusal && taken_before_issue(*parts, invoice->issue_date))
            refusal = MemberRefusal::NumberBeforeIssue;
        if (refusal) {
            SyncFailure refused = sync_failure_member_refused(name, *refusal, parts->nip);
            log::error(export_log_target, "Plik paczki KSeF {} ({}): {}", name, invoice->invoice_number,
                       refused.message);
            failed(std::move(refused));
            continue;
        }
        db::Direction direction;
        if (company_nip) {
            const std::string own = digits_only(company_nip->nip);
            const bool seller_is_nip = invoice->seller.tax_id_type == xml_parser::TaxIdType::Nip;
            const std::string seller =
                seller_is_nip && invoice->seller.tax_id_value ? digits_only(*invoice->seller.tax_id_value) : "";
            direction = !own.empty() && seller_is_nip && invoice->seller.tax_id_value && seller == own
                            ? db::Direction::Issued
                            : db::Direction::Received;
            ++(direction == db::Direction::Issued ? n.issued : n.received);
            if (seller_is_nip && invoice->seller.tax_id_value && !seller.empty())
                log::debug(export_log_target, "Subject3 {}: direction={} (NIP sprzedawcy: {})", ksef_number,
                           db::to_text(direction), *invoice->seller.tax_id_value);
            else
                log::info(export_log_target,
                          "Subject3 {}: brak użytecznego NIP sprzedawcy (typ: {}) — kierunek domyślnie '{}'",
                          ksef_number, xml_parser::tax_id_type_text(invoice->seller.tax_id_type),
                          db::to_text(direction));
        } else {
            direction = std::get<FixedDirection>(in.direction_rule).direction;
        }
        auto stored = [&]() -> Result<StoreOutcome> {
            if (!batch) batch.emplace(TRY(StoreBatch::begin(in.pool, environment, fence)));
            return batch->store(ksef_number, in.company_id, *invoice, direction);
        }();
        if (!stored && fence && !in.state->environment_epoch.check(fence->generation)) {
            // Nothing more lands anywhere and the markers stay: the documents
            // come again when the environment is back.
            settle();
            return fail(stored.error());
        }
        if (!stored) {
            log::error(export_log_target, "Failed to store invoice {} from {}: {}", invoice->invoice_number, name,
                       stored.error().text());
            failed(sync_failure_from_store_error(name, invoice->invoice_number, counterparty_of(*invoice, direction),
                                                 stored.error()));
        } else {
            entries.push_back({std::nullopt, *stored, name, ksef_number, invoice->invoice_number,
                               counterparty_of(*invoice, direction), invoice->currency_code, invoice->issue_date});
        }
        if (!batch || batch->size() >= documents_per_batch || !batch->open()) settle();
    }
    settle();
    if (company_nip)
        log::info(export_log_target,
                  "KSeF sync Subject3 (company {}): klasyfikacja kierunków w paczce {}: wystawione={}, otrzymane={}",
                  in.company_id, run.reference, n.issued, n.received);

    bool truncated = false;
    if (info.is_truncated)
        truncated = *info.is_truncated;
    else
        log::warn(export_log_target, "KSeF export {}: is_truncated not present in response, assuming complete",
                  run.reference);
    std::string mark;
    if (info.last_permanent_storage_date)
        mark = *info.last_permanent_storage_date;
    else {
        mark = run.window.to;
        if (truncated)
            log::warn(export_log_target,
                      "KSeF export {} is truncated but last_permanent_storage_date is missing — falling back to "
                      "to_date ({}) to ensure HWM progress",
                      run.reference, run.window.to);
    }
    if (in.update_markers)
        TRY(upsert_sync_markers(in.pool, in.company_id, in.subject_type, mark, truncated,
                                static_cast<std::int64_t>(counted), run.reference));
    if (truncated) {
        log::info(export_log_target, "KSeF export {} was truncated, continuing sync loop", run.reference);
        outcome.more_to_cover = true;
    } else if (!run.window.covers_full_range) {
        log::info(export_log_target, "KSeF sync {}: chunk complete, more time periods to cover",
                  subject_name(in.subject_type));
        outcome.more_to_cover = true;
    }
    if (n.parked > 0)
        log::info(export_log_target,
                  "KSeF sync {} (company {}): {} faktur oczekuje na przypisanie profilu (rozdzielanie firm po nazwie)",
                  subject_name(in.subject_type), in.company_id, n.parked);
    outcome.next_from = std::move(mark);
    outcome.covered_to = run.window.to;
    outcome.permanent_storage_hwm = info.permanent_storage_hwm_date;
    outcome.new_invoices = n.added;
    outcome.updated_invoices = n.updated;
    outcome.skipped_duplicates = n.skipped + n.parked;
    outcome.failed_invoices = n.failed;
    return outcome;
}

Result<ExportChunkOutcome> empty_package(Run& run, const std::optional<ExportPackage>& package) {
    std::string mark =
        package && package->last_permanent_storage_date ? *package->last_permanent_storage_date : run.window.to;
    if (run.in.update_markers)
        TRY(upsert_sync_markers(run.in.pool, run.in.company_id, run.in.subject_type, mark, false, 0, run.reference));
    ExportChunkOutcome outcome;
    outcome.next_from = std::move(mark);
    outcome.covered_to = run.window.to;
    if (package) outcome.permanent_storage_hwm = package->permanent_storage_hwm_date;
    outcome.more_to_cover = !run.window.covers_full_range;
    return outcome;
}

// The export ordered under `public_key` and waited for: its package, or none
// when KSeF gave none. A refusal that a change of KSeF's keys explains marks
// the run: a definite refusal of the order (a 4xx but 401 and 429), or the
// export's status 415, a symmetric key KSeF could not decrypt.
Result<std::optional<ExportPackage>> ordered_package(Run& run, const crypto::AesKey& key, const crypto::AesIv& iv,
                                                     const crypto::RsaPublicKey& public_key) {
    const auto& in = run.in;
    run.refused_for_the_key = false;
    auto encrypted_key = crypto::rsa_oaep_encrypt(public_key, key.view());
    if (!encrypted_key)
        return std::unexpected(
            util::log_error_with_context(encrypted_key.error(), "Nie udało się zaszyfrować klucza AES"));

    ExportRequest request;
    request.filters.subject_type = in.subject_type;
    request.filters.date_range.from = run.window.from;
    request.filters.date_range.to = run.window.to;
    if (in.restrict_to_hwm_date) request.filters.date_range.restrict_to_permanent_storage_hwm_date = true;
    request.encryption = {crypto::base64_encode(*encrypted_key), crypto::base64_encode(iv.view())};
    const std::string body = export_request_to_json(request);

    TRY(check_sync_lease(in.state->environment, in.state->held_leases, "ordering an export", in.company_id));
    run.token = in.access_token;
    if (environment_is_active(run))
        if (auto cached = run.session.cached_token(in.company_id)) run.token = std::move(*cached);

    run.ordered_at = util::now();
    emit_step(run, core_events::SyncStep::OrderingExport);
    long status = 0;
    auto started =
        ksef_post_json_noting_status<ExportStartResponse>(*in.client, "/invoices/exports", body, run.token, &status);
    if (!started) {
        run.refused_for_the_key = definite_refusal(started.error(), status) && status != 401;
        return ksef_failure(started.error(), "Nie udało się rozpocząć eksportu KSeF");
    }
    run.reference = started->reference_number;
    log::info(export_log_target, "KSeF export started: ref={}, subject={}", run.reference,
              subject_name(in.subject_type));
    emit_step(run, core_events::SyncStep::WaitingForPackage);
    return await_package(run);
}

// The export under the key the client's cache holds; refused for the key,
// KSeF's certificates are fetched again (into that cache) and, when they name
// another key now, the export is ordered once more under it (KSeF changed its
// keys). So a change of KSeF's keys costs a range one order more at most: the
// orders after it, of this run and of every other, find the new key cached.
Result<std::optional<ExportPackage>> exported_package(Run& run, const crypto::AesKey& key, const crypto::AesIv& iv) {
    const crypto::RsaPublicKey used = TRY(sync_encryption_key(*run.in.client));
    auto package = ordered_package(run, key, iv, used);
    if (package || !run.refused_for_the_key) return package;
    auto listed = refetch_public_key(*run.in.client, usage_symmetric_key_encryption);
    if (!listed) {
        log::warn(export_log_target, "KSeF refused the export ({}); its certificates could not be fetched again: {}",
                  package.error().text(), listed.error().display());
        return package;
    }
    if (*listed == used) return package;
    log::info(export_log_target, "KSeF refused the export ({}) and lists another key now — ordering once more",
              package.error().text());
    return ordered_package(run, key, iv, *listed);
}

// How long an export a run left when it gave way is taken up again; KSeF
// keeps its result longer.
constexpr auto parked_export_life = std::chrono::minutes(30);

auto parked_key(const Run& run) {
    return std::tuple{run.in.client->environment(), run.in.company_id, run.in.subject_type};
}

// A run that gives way to the user's work leaves the export KSeF prepares
// for it, so that the company's next run waits for the same one.
void park_export(const Run& run, const crypto::AesKey& key, const crypto::AesIv& iv) {
    if (run.reference.empty() || !run.in.state || !net::current_stop().stop_requested() ||
        net::current_stop_cause() != net::StopCause::GivingWay)
        return;
    log::info(export_log_target, "KSeF export {}: left for the company's next run, which takes it up", run.reference);
    run.in.state->parked_exports.with([&](auto& parked) {
        parked[parked_key(run)] = {run.reference, key, iv, run.in.from, run.window.to, run.window.covers_full_range,
                                   run.ordered_at};
    });
}

// The export a run that gave way left for this one (the same company,
// subject type and start): its key, window and reference become this run's
// and it is waited for again, not ordered anew. None when none was left, or
// when KSeF no longer knows it (it is then ordered anew under its window).
std::optional<Result<std::optional<ExportPackage>>> resumed_package(Run& run, crypto::AesKey& key, crypto::AesIv& iv) {
    const auto& in = run.in;
    if (!in.state) return std::nullopt;
    auto parked = in.state->parked_exports.with([&](auto& all) -> std::optional<app_state::ParkedExport> {
        const auto found = all.find(parked_key(run));
        if (found == all.end()) return std::nullopt;
        auto taken = std::move(found->second);
        all.erase(found);
        return taken;
    });
    if (!parked || parked->from != in.from || util::now() - parked->ordered_at > parked_export_life)
        return std::nullopt;
    if (auto lease =
            check_sync_lease(in.state->environment, in.state->held_leases, "taking up an export", in.company_id);
        !lease)
        return Result<std::optional<ExportPackage>>(fail(lease.error()));
    key = parked->key;
    iv = parked->iv;
    run.window.to = parked->to;
    run.window.covers_full_range = parked->covers_full_range;
    run.reference = parked->reference;
    run.ordered_at = parked->ordered_at;
    run.token = in.access_token;
    if (environment_is_active(run))
        if (auto cached = run.session.cached_token(in.company_id)) run.token = std::move(*cached);
    log::info(export_log_target, "KSeF export {} taken up again: subject={}, to={}", run.reference,
              subject_name(in.subject_type), run.window.to);
    auto package = await_package(run);
    if (!package && classify_sync_error(package.error()) == SyncFailureClass::ExportGone &&
        !net::current_stop().stop_requested()) {
        log::info(export_log_target, "KSeF no longer knows export {} — ordering it anew", run.reference);
        return std::nullopt;
    }
    return package;
}

Result<ExportChunkOutcome> run_with_key(Run& run, crypto::AesKey& key) {
    const auto& in = run.in;
    auto iv = TRY(crypto::generate_aes_iv());
    auto resumed = resumed_package(run, key, iv);
    auto exported = resumed ? std::move(*resumed) : exported_package(run, key, iv);
    if (!exported) park_export(run, key, iv);
    auto package = TRY(std::move(exported));
    TRY(check_sync_lease(in.state->environment, in.state->held_leases, "using the export result", in.company_id));
    log::info(export_log_target, "KSeF export {}: status=complete, parts_count={}", run.reference,
              package ? package->parts.size() : 0);
    if (!package || package->parts.empty()) {
        log::info(export_log_target, "KSeF export {} has no parts (no invoices in range)", run.reference);
        return empty_package(run, package);
    }

    emit_step(run, core_events::SyncStep::DownloadingPackage);
    const std::string archive = TRY(download_parts(run, package->parts, key, iv));
    auto unpacked = unpack_export_zip(archive);
    if (!unpacked) {
        Error damaged = std::move(unpacked.error());
        damaged.kind = ErrorKind::Damaged;
        return std::unexpected(util::log_error_with_context(damaged, "Nie udało się rozpakować paczki eksportu KSeF"));
    }
    return store_package(run, *unpacked, *package);
}

} // namespace

std::optional<std::string> kept_export_start(const app_state::SharedAppState& state, const KsefClient& client,
                                             std::int64_t company_id, SubjectType subject_type) {
    if (!state) return std::nullopt;
    return state->parked_exports.with([&](const auto& all) -> std::optional<std::string> {
        const auto found = all.find(std::tuple{client.environment(), company_id, subject_type});
        if (found == all.end() || util::now() - found->second.ordered_at > parked_export_life) return std::nullopt;
        return found->second.from;
    });
}

Result<ExportChunkOutcome> run_export_chunk(const ExportChunkInput& input) {
    Run run{input, input.session, {}, {}, {}, {}};
    SessionAccess own = state_session_access(input.state);
    if (!run.session.cached_token) run.session.cached_token = own.cached_token;
    if (!run.session.renew) run.session.renew = own.renew;

    run.window = TRY(export_window(input.from, input.to, util::now()));
    log::info(export_log_target, "KSeF sync {}: from={}, to={} (covers_full_range={})",
              subject_name(input.subject_type), input.from, run.window.to, run.window.covers_full_range);
    auto key = crypto::generate_aes_key();
    if (!key) return fail(key.error());
    auto outcome = run_with_key(run, *key);
    key->wipe();
    return outcome;
}

} // namespace app_lib::ksef::sync
