/*
 * Checks for a newer program version, installs it, and shortens release notes to one line for
 * display. A check asks the platform updater first; when that answers UpdateNotInstallable, a
 * published release list is downloaded, parsed and searched for the newest version with an
 * installer for this system. A packaged build reports no update whatever the check finds, and
 * refuses to install. Installing performs its own check with the same base configuration and has
 * no release-list fallback. Technical causes go to the log, and several failures are replaced by a
 * sentence written for the user.
 */
#include "commands/updater.hpp"

#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "net/http.hpp"
#include "net/updater.hpp"
#include "platform/dirs.hpp"
#include "platform/packaging.hpp"
#include "records/parse.hpp"
#include "settings/settings.hpp"
#include "usage.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace app_lib::commands::updater {

namespace up = platform::updater;

namespace {

// Counted in characters, not bytes, and without the ellipsis, so a shortened summary can reach 141
// characters.
constexpr std::size_t summary_limit = 140;

// A release counts as installable when one of its asset names ends with one of these.
std::vector<std::string> installer_suffixes() { return {".deb"}; }

// The lines a note offers: trimmed, without blank lines, "#" lines and leading "-"/"*" runs.
std::optional<std::string> first_usable_line(std::string_view text) {
    // Takes one line off the front per round. From "## Zmiany", an empty line and "- Szybszy
    // start", the first two are skipped and the third gives "Szybszy start".
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // The last line may have no newline; emptying the text then ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = util::trim(line);
        if (line.empty() || line.starts_with('#')) continue;
        while (!line.empty() && (line.front() == '-' || line.front() == '*')) line.remove_prefix(1);
        // Trimmed again because removing a bullet leaves the blank that followed it. A rule such
        // as "---" is empty by now, and the search goes on with the next line.
        line = util::trim(line);
        if (!line.empty()) return std::string(line);
    }
    return std::nullopt;
}

// Asks whether any readable word is left in a text. Letters beyond ASCII count too, such as "ł",
// which is why the text is decoded into code points first.
bool has_letter_or_digit(std::string_view text) {
    // Uses a locale of its own, so the answer does not depend on the locale the process runs
    // under. It is created once and kept. If the system lacks it, only ASCII letters and digits
    // count, and the test for values below 128 keeps isalnum within its defined range.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The decoder moves pos forward; the loop has no other step.
        const char32_t c = util::decode_utf8(text, pos);
        if (utf8 ? iswalnum_l(static_cast<wint_t>(c), utf8) : (c < 128 && std::isalnum(static_cast<int>(c))))
            return true;
    }
    return false;
}

// An offer from the updater carries no download address, whereas one found in the release list
// does. That is how the two kinds of result differ for the receiver.
AvailableUpdate from_offer(const up::UpdateOffer& offer) {
    return {offer.version, release_summary(offer.notes, offer.version), std::nullopt};
}

// No update becomes a plain JSON null. An update has all three keys, with null for a missing body
// or address, so a reader need not test whether a key exists.
nlohmann::ordered_json to_json(const std::optional<AvailableUpdate>& update) {
    if (!update) return nullptr;
    nlohmann::ordered_json out;
    out["version"] = update->version;
    out["body"] = update->body ? nlohmann::ordered_json(*update->body) : nlohmann::ordered_json(nullptr);
    out["download_url"] =
        update->download_url ? nlohmann::ordered_json(*update->download_url) : nlohmann::ordered_json(nullptr);
    return out;
}

// Shared by check and install, so that both ask the same endpoints with the same key and version.
// The usage headers are not part of it; the check adds them itself.
up::UpdaterConfig base_config(const CommandContext& context) {
    up::UpdaterConfig config;
    config.endpoints = settings::update_endpoints();
    config.public_key = settings::update_public_key();
    config.current_version = app_lib::version;
    config.opener = context.app.opener;
    config.ca_file = settings::update_ca_file();
    // Without a cache directory the downloads go to "updates" under the system's temporary
    // directory.
    config.download_dir = platform::app_cache_dir().value_or(std::filesystem::temp_directory_path()) / "updates";
    return config;
}

// Finds an update without the updater's manifest. The result can only point to the download page,
// as a list entry holds nothing install_update could use.
Result<std::optional<AvailableUpdate>> check_release_list() {
    // Connecting and the whole request are each limited to 15 seconds and the answer to 16 MiB, so
    // a stalled or endless response cannot hold the check up for good.
    auto client = net::HttpClient::open({.connect_timeout = std::chrono::seconds(15),
                                         .request_timeout = std::chrono::seconds(15),
                                         .max_response_bytes = 16 * 1024 * 1024,
                                         .redirects = net::Redirects::Follow,
                                         .share = nullptr});
    if (!client) {
        log::warn(log_target, "Nie udało się zbudować klienta HTTP: {}", client.error().text());
        return fail(client.error());
    }
    auto response = client->get(settings::release_list_url());
    // Only 400-599 are failures; a status past the classes HTTP defines is read like any other answer.
    if (response && response->status >= 400 && response->status < 600) {
        log::warn(log_target, "Lista wydań: {} odpowiada {}", settings::release_list_url(),
                  net::status_text(response->status));
        Error refused(ErrorKind::Http,
                      fmt::format("Serwer listy wydań odpowiedział błędem (HTTP {}).", response->status));
        refused.http_status = static_cast<int>(response->status);
        // Turns the refused answer into a failed Result, so the block below logs and returns it
        // just like a connection error.
        response = fail(std::move(refused));
    }
    if (!response) {
        log::warn(log_target, "Nie udało się pobrać listy wydań: {}", response.error().text());
        return fail(response.error());
    }
    auto parsed = records::parse_json(response->body);
    // Text that does not parse becomes a JSON null, which is not an array, so one test below
    // covers both bad JSON and a wrong shape. Moving the value out does not change whether parsed
    // holds one, so the log can still tell the two apart.
    const nlohmann::json array = parsed ? std::move(*parsed) : nlohmann::json();
    if (!array.is_array()) {
        log::warn(log_target, "Lista wydań ma nieoczekiwany kształt: {}",
                  !parsed ? parsed.error().text() : std::string("expected a JSON array"));
        return fail("Serwer listy wydań podał listę, której program nie odczytał.");
    }
    return select_release_from_list(parse_release_entries(array), app_lib::version, installer_suffixes(),
                                    settings::download_page_url());
}

// Why this build never checks for updates, by what it lacks, in the user's
// words: no connection would help, so the page says so instead of asking to
// try again.
std::string cannot_check_text(up::MissingSetup missing) {
    const std::string_view lacks = [&] {
        switch (missing) {
        case up::MissingSetup::Address: return "zbudowano ją bez adresu aktualizacji";
        case up::MissingSetup::Key: return "zbudowano ją bez klucza aktualizacji";
        case up::MissingSetup::AddressAndKey: return "zbudowano ją bez adresu i klucza aktualizacji";
        case up::MissingSetup::Nothing: break;
        }
        // With both there, what the build refuses is the key (the version is
        // the program's own, the headers are checked before they are set).
        return "jej klucz aktualizacji jest nieczytelny";
    }();
    return fmt::format("Ta wersja programu nie sprawdza aktualizacji sama ({}). Nowsze wersje znajdziesz u tego, od "
                       "kogo masz program.",
                       lacks);
}

// Runs the check and shapes its answer for the caller: null for no update, otherwise an object.
// Usage headers are optional, and a problem with them does not stop the check.
Result<nlohmann::ordered_json> check_for_updates(const CommandContext& context) {
    auto config = base_config(context);
    if (context.usage) {
        const auto tag = usage::usage_install_tag(*context.usage);
        auto checked = up::check_header_value(tag);
        // The second value is tested only if the first passed, so the logged error belongs to the
        // first one that failed. The headers are set as a pair or not at all.
        if (checked) checked = up::check_header_value(context.usage->event);
        if (checked)
            config.headers = {{"X-Tolvka-Install", tag}, {"X-Tolvka-Event", context.usage->event}};
        else
            log::warn(log_target, "Nie udało się ustawić nagłówków usage: {}", checked.error().text());
    }
    const bool store = packaging::is_packaged();
    auto outcome = [&]() -> Result<std::optional<AvailableUpdate>> {
        // Must be read before the next line moves the configuration away.
        const auto missing = up::missing_setup(config);
        auto built = up::Updater::build(std::move(config));
        if (!built) {
            log::warn(log_target, "Nie udało się zainicjalizować updater: {}", built.error().text());
            // A build without the update address or key cannot check at all.
            Error unconfigured = std::move(built.error());
            // The kind is replaced so the caller can tell a build that cannot check from a
            // connection that failed. The user's sentence comes first and the technical cause
            // follows on a second line.
            unconfigured.kind = ErrorKind::UpdateNotInstallable;
            unconfigured.set_text(fmt::format("{}\n{}", cannot_check_text(missing), unconfigured.text()));
            return fail(std::move(unconfigured));
        }
        auto checked = built->check();
        if (checked) {
            if (!*checked) return std::nullopt;
            return from_offer(**checked);
        }
        // This kind of failure means the manifest has no entry for this platform, so another
        // source may still know of a release. Other failures are returned as they are, without
        // trying the list.
        if (checked.error().kind == ErrorKind::UpdateNotInstallable) {
            if (store) return std::nullopt;
            log::info(log_target, "Manifest nie zawiera tej platformy ({}) — sprawdzam listę wydań",
                      checked.error().text());
            return check_release_list();
        }
        log::warn(log_target, "Nie udało się sprawdzić aktualizacji: {}", checked.error().text());
        return fail(std::move(checked.error()));
    }();
    // A packaged build still runs the check, but a failure is merely logged and an offer is
    // dropped: the caller gets null either way.
    if (store) {
        if (!outcome)
            log::info(log_target, "Sprawdzenie aktualizacji w paczce Store nie powiodło się: {}",
                      outcome.error().text());
        return nlohmann::ordered_json(nullptr);
    }
    return to_json(TRY(std::move(outcome)));
}

// Fails without a usage record, unlike the check, which then just sends no headers.
Result<void> reset_usage_tag(const CommandContext& context) {
    if (!context.usage) return fail("Brak rekordu użycia");
    TRY(usage::store_usage_record(context.state->data_dir, app_lib::version, *context.usage));
    log::info(log_target, "Usage: install tag reset by user");
    return {};
}

std::string vendor_message() {
    auto address = settings::download_page_url();
    // Drops everything up to and including "://", whose length is the 3 added here. An address
    // without a scheme is shown unchanged.
    if (const auto scheme = address.find("://"); scheme != std::string::npos) address.erase(0, scheme + 3);
    return fmt::format("Tej wersji nie da się zainstalować z poziomu aplikacji. Pobierz instalator ze strony {}.",
                       address);
}

// Takes no version or offer from the caller and checks again by itself, so what gets installed is
// what the server offers now, which may differ from what was shown earlier. A packaged build is
// turned away before any request is made.
Result<void> install_update(const CommandContext& context) {
    if (packaging::is_packaged())
        return fail(ErrorKind::UpdateNotInstallable, "Ta wersja aplikacji aktualizuje się przez Microsoft Store");
    auto built = up::Updater::build(base_config(context));
    if (!built) {
        log::error(log_target, "Nie udało się zainicjalizować updatera do instalacji: {}", built.error().text());
        // The user gets the advice to download by hand; the technical cause stays in the log line
        // above.
        return fail(ErrorKind::UpdateNotInstallable, vendor_message());
    }
    auto checked = built->check();
    if (!checked) {
        // Here the release list is not consulted, since it yields no package to install. The user
        // is sent to the download page instead.
        if (checked.error().kind == ErrorKind::UpdateNotInstallable) {
            log::warn(log_target, "Próba instalacji na platformie spoza manifestu: {}", checked.error().text());
            return fail(ErrorKind::UpdateNotInstallable, vendor_message());
        }
        log::error(log_target, "Błąd sprawdzania aktualizacji przy instalacji: {}", checked.error().text());
        return fail(checked.error().text());
    }
    // The check succeeded but found nothing, so this has a kind of its own, separate from the
    // failures above.
    if (!*checked) {
        log::warn(log_target, "Aktualizacja zniknęła między sprawdzeniem a próbą instalacji");
        return fail(ErrorKind::UpdateNotAvailable, "Aktualizacja nie jest już dostępna. Sprawdź ponownie za chwilę.");
    }
    std::uint64_t received = 0;
    auto installed = built->download_and_install(
        **checked,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            // Each call reports the size of the latest piece, not the sum so far: pieces of 1000
            // and 500 bytes are logged as 1000 and then 1500. The total may be unknown.
            received += length;
            if (total)
                log::info(log_target, "Pobieranie aktualizacji: {} / {}", received, *total);
            else
                log::info(log_target, "Pobieranie aktualizacji: {} (rozmiar nieznany)", received);
        },
        [] { log::info(log_target, "Pobieranie zakończone, instalowanie..."); });
    if (!installed) {
        log::error(log_target, "Błąd instalacji aktualizacji: {}", installed.error().text());
        return fail(installed.error().text());
    }
    log::info(log_target, "Aktualizacja zainstalowana, restart aplikacji...");
    return {};
}

} // namespace

// Returns one line worth showing beside the version, or none. The candidate keeps its spelling for
// display, while a lowercase copy is stripped of expected words to see whether anything is left.
// With version 1.4.0, "Nowa wersja 1.4.0" leaves only blanks and gives none.
std::optional<std::string> release_summary(const std::optional<std::string>& notes, std::string_view version) {
    if (!notes) return std::nullopt;
    auto line = first_usable_line(*notes);
    if (!line) return std::nullopt;
    std::string candidate = *line;
    util::replace_all(candidate, "**", "");
    util::replace_all(candidate, "`", "");
    std::string probe = util::to_lower(candidate);
    // The form with "v" must come before the bare version: otherwise "v1.4.0" would leave a lone
    // "v", which counts as a letter and would let an empty note through.
    for (const auto& word : {"v" + std::string(version), std::string(version), std::string("tolvka"),
                             std::string("nowa"), std::string("wersja")})
        util::replace_all(probe, word, " ");
    if (!has_letter_or_digit(probe)) {
        log::info(log_target, "Notatka {} nie mówi nic ponad nagłówek banera — pomijam", candidate);
        return std::nullopt;
    }
    if (util::utf8_length(candidate) <= summary_limit) return candidate;
    std::string cut = util::first_chars(candidate, summary_limit);
    // Goes back to the last blank so that no word is cut in half. A text without a blank keeps all
    // 140 characters.
    if (const auto blank = cut.rfind(' '); blank != std::string::npos) cut.erase(blank);
    while (cut.ends_with(',')) cut.pop_back();
    // Commas were removed first, so the ellipsis does not follow one.
    return cut + "\u2026";
}

// Reads each element on its own, so one malformed release is logged and skipped while the others
// stay usable. The order of the list is kept, which matters later when two versions are equal.
std::vector<ReleaseEntry> parse_release_entries(const nlohmann::json& array) {
    std::vector<ReleaseEntry> entries;
    for (const auto& element : array) {
        auto entry = [&]() -> Result<ReleaseEntry> {
            if (!element.is_object()) return fail("a release is not a JSON object");
            ReleaseEntry read;
            // The key is tested before it is read, because operator[] on a const JSON object must
            // not be used with a key that is absent.
            if (!element.contains("tag_name") || !element["tag_name"].is_string())
                return fail("missing or non-text field `tag_name`");
            read.tag_name = element["tag_name"];
            // A missing or null body is fine and simply leaves no notes; any other type rejects
            // the entry.
            if (element.contains("body") && !element["body"].is_null()) {
                if (!element["body"].is_string()) return fail("field `body` is not text");
                read.body = element["body"].get<std::string>();
            }
            // Missing assets leave an empty list, so the release is kept but will not count as
            // having an installer. One bad asset rejects the whole entry.
            if (element.contains("assets")) {
                if (!element["assets"].is_array()) return fail("field `assets` is not an array");
                for (const auto& asset : element["assets"]) {
                    if (!asset.is_object() || !asset.contains("name") || !asset["name"].is_string())
                        return fail("an asset has no text field `name`");
                    read.assets.push_back(asset["name"]);
                }
            }
            return read;
        }();
        if (entry)
            entries.push_back(std::move(*entry));
        else
            log::warn(log_target, "Pomijam wpis releases.json o nieoczekiwanym kształcie: {}", entry.error().text());
    }
    // An empty array is a valid answer. Entries that all failed to read point to a changed format,
    // hence an error on top of the single warnings.
    if (!array.empty() && entries.empty())
        log::error(log_target,
                   "Żaden z {} wpisów releases.json nie dał się odczytać — powiadomienia o aktualizacji nie zadziałają",
                   array.size());
    return entries;
}

// Picks the greatest version and offers it if it is newer than the installed one and has an
// installer. An older release is not offered in its place: with 1.2.0 installed, 1.3.0 complete
// and 1.4.0 without an installer, the answer is none.
std::optional<AvailableUpdate> select_release_from_list(const std::vector<ReleaseEntry>& entries,
                                                        std::string_view installed,
                                                        const std::vector<std::string>& suffixes,
                                                        std::string_view download_url) {
    // Points into the caller's entries instead of copying them, so it must not outlive that
    // vector.
    struct Versioned {
        up::SemVer version;
        const ReleaseEntry* entry;
    };
    std::vector<Versioned> versioned;
    for (const auto& entry : entries) {
        // Tags such as "v1.4.0" are read as "1.4.0".
        std::string_view tag = entry.tag_name;
        while (tag.starts_with('v')) tag.remove_prefix(1);
        auto version = up::parse_semver(tag);
        if (!version) {
            log::warn(log_target, "Pomijam wydanie o nieczytelnym tagu {}: {}", entry.tag_name, version.error().text());
            continue;
        }
        versioned.push_back({std::move(*version), &entry});
    }
    // Past this point there is at least one version, so newest below is sure to be set. An empty
    // list is no error; a list without a single readable version is.
    if (versioned.empty()) {
        if (!entries.empty())
            log::error(log_target,
                       "Żaden z {} wpisów releases.json nie ma czytelnej wersji — powiadomienia o aktualizacji nie "
                       "zadziałają",
                       entries.size());
        return std::nullopt;
    }
    auto has_installer = [&](const ReleaseEntry& entry) {
        for (const auto& name : entry.assets)
            for (const auto& suffix : suffixes)
                if (name.ends_with(suffix)) return true;
        return false;
    };
    // Greatest version; of equal ones the later in the list.
    const Versioned* newest = nullptr;
    for (const auto& v : versioned)
        if (!newest || up::compare(v.version, newest->version) >= 0) newest = &v;
    auto current = up::parse_semver(installed);
    // An equal version is no update either. If the installed version cannot be read, the
    // comparison is skipped and the newest release is treated as newer.
    if (current && up::compare(newest->version, *current) <= 0) return std::nullopt;
    if (has_installer(*newest->entry)) {
        // The parsed version's text is used instead of the tag, so the summary looks for the same
        // spelling that is shown.
        const auto text = newest->version.text();
        return AvailableUpdate{text, release_summary(newest->entry->body, text), std::string(download_url)};
    }
    // Found for the log message alone: the greatest version that does have an installer, to show
    // how far back the last complete release lies.
    const Versioned* complete = nullptr;
    for (const auto& v : versioned)
        if (&v != newest && has_installer(*v.entry) && (!complete || up::compare(v.version, complete->version) >= 0))
            complete = &v;
    log::warn(log_target,
              "Najnowsze wydanie {} nie ma instalatora dla tego systemu — baner ukryty. Ostatnie kompletne: {}. "
              "Dobuduj paczki i przebuduj releases.json.",
              newest->version.text(), complete ? fmt::format("Some(\"{}\")", complete->version.text()) : "None");
    return std::nullopt;
}

// The handlers take nothing but the context, so the rows list no parameters.
std::vector<CommandRow> updater_command_rows() {
    return {
        command("check_for_updates", RunMode::Task, ErrorForm::Text, &check_for_updates),
        command("reset_usage_tag", RunMode::Inline, ErrorForm::Text, &reset_usage_tag),
        command("install_update", RunMode::Task, ErrorForm::AppError, &install_update),
    };
}

} // namespace app_lib::commands::updater
