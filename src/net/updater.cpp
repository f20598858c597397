/*
 * Finds a newer release on the configured update servers, then downloads its package, checks the
 * signature and hands the file to an opener. `Updater::build` refuses an unusable configuration,
 * so the later steps can rely on its key, version and headers. `check` asks the endpoints in turn
 * and yields an offer, nothing, or an error; `download_and_install` takes that offer, keeps the
 * whole package in memory, and writes it to disk only after its minisign signature has verified.
 * Users are shown the Polish sentences, while technical causes go to the log.
 */
#include "net/updater.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "crypto/minisign.hpp"
#include "crypto/primitives.hpp"
#include "net/http.hpp"
#include "records/parse.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::platform::updater {

namespace {

constexpr std::string_view updater_log_target = "app_lib::platform::updater";
constexpr std::string_view unreadable_key_text = "Klucz publiczny aktualizacji zapisany w programie jest nieczytelny.";
constexpr std::string_view no_key_text = "Program nie ma klucza, którym sprawdza podpis aktualizacji.";
constexpr std::string_view unreadable_signature_text = "Podpis pakietu aktualizacji jest nieczytelny.";
constexpr std::string_view target = "linux";
constexpr std::string_view bundle_type = "deb";
constexpr std::string_view unreadable_manifest_text = "Serwer aktualizacji podał nieczytelny opis nowej wersji.";

// Our sentence for a failure whose cause (the library's or the peer's words) goes to the log.
std::unexpected<Error> failed(std::string_view shown, std::string_view cause) {
    log::warn(updater_log_target, "{} ({})", shown, cause);
    return fail(std::string(shown));
}

// An empty text is no number, so "1..3" fails on its middle part.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value beyond 64 bits gives none instead of wrapping: 18446744073709551616 is refused. Leading
// zeros pass, so "007" reads as 7.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Keeps empty parts and returns at least one: "a..b" gives "a", "" and "b", and an empty text
// gives one empty part. Callers depend on this to detect missing identifiers. The parts are views
// into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = s.find(separator, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Takes the text after a "+" or "-": ASCII letters, digits and hyphens between dots. Since `split`
// returns an empty part for an empty text, "1.2.3-" with nothing after the dash is refused too.
bool valid_identifiers(std::string_view s) {
    for (const auto part : split(s, '.')) {
        if (part.empty()) return false;
        for (const char c : part)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    return true;
}

// Dot-separated identifiers: numbers numerically and below words, words by bytes, a prefix first.
int compare_identifiers(std::string_view a, std::string_view b) {
    const auto left = split(a, '.');
    const auto right = split(b, '.');
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        const auto x = number(left[i]);
        const auto y = number(right[i]);
        // "rc.9" comes before "rc.10" because 9 < 10 as numbers, though by bytes "10" would come
        // first. Equal values such as "01" and "1" move on to the next identifier. Digits too long
        // for 64 bits give no number and are compared as a word.
        if (x && y) {
            if (*x != *y) return *x < *y ? -1 : 1;
        } else if (x || y) {
            return x ? -1 : 1;
        } else if (left[i] != right[i]) {
            return left[i] < right[i] ? -1 : 1;
        }
    }
    if (left.size() == right.size()) return 0;
    // All shared identifiers were equal, so the shorter list is the lower: "rc" comes before
    // "rc.1".
    return left.size() < right.size() ? -1 : 1;
}

// libcurl reports -1 when the server named no length; that becomes none, so progress can be shown
// without a total.
std::optional<std::uint64_t> content_length(CURL* handle) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

// State of one transfer, reached from libcurl's callback through a plain pointer. It owns only
// `bytes`; the handle and the callback belong to `download_and_install` and must stay alive until
// the transfer ends.
struct Download {
    CURL* handle = nullptr;
    std::string bytes;
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>* on_chunk = nullptr;
    // 512 MiB, or 536,870,912 bytes; a package of exactly this size is still accepted.
    std::size_t limit = 512u * 1024 * 1024;
};

// Called by libcurl for each piece of the body. `on_chunk` is told the size of this piece, not the
// running total, so its receiver has to add the pieces up.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const auto length = size * count;
    // Tested before appending, so the buffer never grows past the limit. Returning fewer bytes
    // than were delivered makes libcurl abort the transfer with a write error, which the caller
    // then reports as a failed download.
    if (download->bytes.size() + length > download->limit) return 0;
    download->bytes.append(data, length);
    (*download->on_chunk)(length, content_length(download->handle));
    return length;
}

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The configured text is Base64 around a whole minisign key file, so it is decoded first and the
// result parsed as a key. An empty text gets a sentence of its own, because a missing key is a
// different matter from a damaged one.
Result<crypto::minisign::PublicKey> public_key(std::string_view base64) {
    if (base64.empty()) return fail(std::string(no_key_text));
    auto file = crypto::base64_decode(base64);
    if (!file) return failed(unreadable_key_text, "the key is not Base64");
    auto key = crypto::minisign::parse_public_key(*file);
    if (!key) return failed(unreadable_key_text, key.error().text());
    return std::move(*key);
}

// The processor architecture as the update server names it.
constexpr std::string_view architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// Keeps the characters that a URL may carry unescaped and writes each other byte as "%" and two
// hex digits: "1.2.3+5" becomes "1.2.3%2B5". A bare "+" in a query is often read as a space.
std::string percent_encoded(std::string_view value) {
    std::string out;
    for (const char c : value) {
        // `char` may be signed; the cast keeps bytes from 0x80 upwards in 128..255, so each gives
        // exactly two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += c;
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
}

} // namespace

// The more specific key comes first, and `check` takes the first one that the manifest holds: on
// x86-64 "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> platform_keys() {
    const auto platform = fmt::format("{}-{}", target, architecture());
    return {platform + "-" + std::string(bundle_type), platform};
}

// Fills the placeholders of an endpoint template: "/{{target}}/{{arch}}" becomes "/linux/x86_64"
// on x86-64. A placeholder may occur several times or not at all.
std::string endpoint_address(std::string_view endpoint, std::string_view current_version) {
    std::string address(endpoint);
    const std::pair<std::string_view, std::string_view> values[] = {{"current_version", current_version},
                                                                    {"target", target},
                                                                    {"arch", architecture()},
                                                                    {"bundle_type", bundle_type}};
    for (const auto& [name, value] : values) {
        const auto encoded = percent_encoded(value);
        // Parsing an address may have encoded the braces, in either case of hex digits.
        for (const auto& placeholder : {fmt::format("{{{{{}}}}}", name), fmt::format("%7B%7B{}%7D%7D", name),
                                        fmt::format("%7b%7b{}%7d%7d", name)})
            util::replace_all(address, placeholder, encoded);
    }
    return address;
}

// The reverse of `parse_semver`, except that leading zeros in the three numbers are gone.
std::string SemVer::text() const {
    auto out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build.empty()) out += "+" + build;
    return out;
}

namespace {
// The version comes from the release feed: quoted as a text from outside.
std::string invalid_version_text(std::string_view text) {
    return fmt::format("Numer wersji „{}” jest nieprawidłowy.", util::quoted_outside_text(text));
}
} // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    auto rest = text;
    // The build part is cut off before the dash is looked for, since it may hold dashes itself:
    // "1.2.3-rc.1+x-5" gives build "x-5" and pre-release "rc.1". In the other order, the dash in
    // "1.2.3+x-5" would be taken for the start of a pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build)) return fail(invalid_version_text(text));
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(version.pre_release)) return fail(invalid_version_text(text));
        rest = rest.substr(0, dash);
    }
    const auto parts = split(rest, '.');
    if (parts.size() != 3) return fail(invalid_version_text(text));
    const auto major = number(parts[0]);
    const auto minor = number(parts[1]);
    const auto patch = number(parts[2]);
    if (!major || !minor || !patch) return fail(invalid_version_text(text));
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// Returns -1, 0 or 1. The build part counts here, as the last criterion, so a release that differs
// only in its build can still be newer.
int compare(const SemVer& a, const SemVer& b) {
    const std::uint64_t left[] = {a.major, a.minor, a.patch};
    const std::uint64_t right[] = {b.major, b.minor, b.patch};
    for (int i = 0; i < 3; ++i)
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    if (a.pre_release != b.pre_release) {
        // A pre-release ranks below its release: 1.2.0-rc.1 comes before 1.2.0.
        if (a.pre_release.empty()) return 1;
        if (b.pre_release.empty()) return -1;
        if (const int c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    }
    if (a.build == b.build) return 0;
    // The opposite of the pre-release rule: no build ranks lowest, so 1.2.0 comes before 1.2.0+1.
    if (a.build.empty()) return -1;
    if (b.build.empty()) return 1;
    return compare_identifiers(a.build, b.build);
}

// Refuses control bytes other than tab, above all CR and LF, which would end the header line and
// start another. Bytes from 0x80 upwards pass, so UTF-8 text is accepted.
Result<void> check_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return fail("Nagłówek zapytania o aktualizację zawiera niedozwolone znaki.");
    }
    return {};
}

MissingSetup missing_setup(const UpdaterConfig& config) {
    const bool address = !config.endpoints.empty(), key = !config.public_key.empty();
    if (address && key) return MissingSetup::Nothing;
    if (address) return MissingSetup::Key;
    return key ? MissingSetup::Address : MissingSetup::AddressAndKey;
}

// The only checks of the configuration as a whole. The parsed key and version are dropped: the
// texts are kept and parsed again when needed, and `check` counts on the version parsing by then.
Result<Updater> Updater::build(UpdaterConfig config) {
    switch (missing_setup(config)) {
    case MissingSetup::Nothing: break;
    case MissingSetup::Address: return fail("Program nie ma adresu, pod którym sprawdza aktualizacje.");
    case MissingSetup::Key: return fail(std::string(no_key_text));
    case MissingSetup::AddressAndKey:
        return fail("Program nie ma adresu, pod którym sprawdza aktualizacje, ani klucza, którym sprawdza podpis "
                    "aktualizacji.");
    }
    TRY(public_key(config.public_key));
    TRY(parse_semver(config.current_version));
    for (const auto& [name, value] : config.headers) TRY(check_header_value(value));
    return Updater(std::move(config));
}

// Endpoints are asked in order. A transport fault or a status outside 200 to 299 moves on to the
// next one, while a 2xx answer settles the check, even when its manifest is unusable. An empty
// result means that there is nothing newer.
CheckOutcome Updater::check() const {
    auto client = net::HttpClient::open({.connect_timeout = config_.timeout,
                                         .request_timeout = config_.timeout,
                                         .max_response_bytes = 1024 * 1024,
                                         .redirects = net::Redirects::Follow,
                                         .share = nullptr});
    if (!client) return fail(client.error());
    // Replaced by each failing endpoint, so the error finally returned is that of the last one
    // asked.
    Error last_error(ErrorKind::Network, "Żaden serwer aktualizacji nie odpowiedział.");
    for (const auto& endpoint : config_.endpoints) {
        net::Request request;
        request.url = endpoint_address(endpoint, config_.current_version);
        for (const auto& [name, value] : config_.headers) request.headers.push_back({name, value});
        auto response = client->send(request);
        if (!response) {
            last_error = std::move(response.error());
            continue;
        }
        // 204 No Content is the server's way to say that no update exists; it has no body to
        // parse, so it is handled before the manifest.
        if (response->status == 204) return std::nullopt;
        if (response->status < 200 || response->status > 299) {
            log::warn(updater_log_target, "The update endpoint {} answered {}", net::redact_url_query(endpoint),
                      net::status_text(response->status));
            last_error = Error(ErrorKind::Http,
                               fmt::format("Serwer aktualizacji odpowiedział błędem (HTTP {}).", response->status));
            last_error.http_status = static_cast<int>(response->status);
            continue;
        }
        // A body that is not JSON becomes a null value, which then fails the object test below.
        // Presence and type are tested before each use because reading a missing key of a constant
        // object is undefined in nlohmann::json, and converting a value of the wrong type throws.
        const auto manifest = records::parse_json(response->body).value_or(nlohmann::json());
        if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
            return failed(unreadable_manifest_text, "the manifest is no object with a `version` text");
        // The conditional yields a copy whose life this reference extends to the end of the loop
        // body; `entry` points into it and must not be kept longer.
        const auto& platforms = manifest.contains("platforms") ? manifest["platforms"] : nlohmann::json();
        if (!platforms.is_object()) return failed(unreadable_manifest_text, "the manifest has no `platforms` object");
        const nlohmann::json* entry = nullptr;
        for (const auto& key : platform_keys())
            if (platforms.contains(key)) {
                entry = &platforms[key];
                break;
            }
        if (!entry)
            return fail(
                ErrorKind::UpdateNotInstallable,
                fmt::format("Nowa wersja nie ma pakietu dla tego systemu ({}).", fmt::join(platform_keys(), ", ")));
        if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
            !entry->contains("signature") || !(*entry)["signature"].is_string())
            return failed(unreadable_manifest_text, "the platform's entry has no `url` and `signature` texts");
        const std::string version_text = manifest["version"];
        // One leading "v" is dropped for parsing only: "v1.4.0" compares as 1.4.0, while the offer
        // keeps the text as the server sent it.
        auto offered = parse_semver(version_text.starts_with('v') ? version_text.substr(1) : version_text);
        if (!offered) return fail(offered.error());
        // An equal or older version is no offer, so the program is never moved back to a lower
        // version. `MUST` relies on `build` having parsed the same text.
        if (compare(*offered, MUST(parse_semver(config_.current_version))) <= 0) return std::nullopt;
        UpdateOffer offer{version_text, std::nullopt, (*entry)["url"], (*entry)["signature"]};
        if (manifest.contains("notes") && manifest["notes"].is_string()) offer.notes = manifest["notes"];
        return offer;
    }
    return fail(std::move(last_error));
}

// Runs in a fixed order: address, key and signature, download, verification, file, opener. Each
// step returns on failure, so the later ones do not run. Both callbacks are called without a test
// for emptiness and must hold a function.
Result<void>
Updater::download_and_install(const UpdateOffer& offer,
                              const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                              const std::function<void()>& on_done) const {
    if (!starts_with_https(offer.url))
        return failed("Adres pakietu aktualizacji nie jest adresem https: pakietu nie pobrano.",
                      net::redact_url_query(offer.url));
    // The key and the signature are read before the download: a package
    // that could never be verified is not fetched.
    const auto key = TRY(public_key(config_.public_key));
    const auto signature_file = crypto::base64_decode(offer.signature);
    if (!signature_file) return failed(unreadable_signature_text, "the signature is not Base64");
    const auto signature = crypto::minisign::parse_signature(*signature_file);
    if (!signature) return failed(unreadable_signature_text, signature.error().text());

    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return failed("Nie udało się rozpocząć pobierania aktualizacji.", "curl_easy_init failed");
    Download download;
    download.handle = handle.get();
    download.on_chunk = &on_chunk;
    // Starts empty so that, after a failure, an unfilled buffer can be told apart and libcurl's
    // general text for the code used instead. It must outlive the transfer, because libcurl keeps
    // the pointer.
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle.get(), CURLOPT_URL, offer.url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate be issued for the host asked; the peer check alone only
    // proves that a trusted authority signed it.
    curl_easy_setopt(handle.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config_.ca_file.empty()) curl_easy_setopt(handle.get(), CURLOPT_CAINFO, config_.ca_file.c_str());
    // The first address and the redirects have separate protocol lists; this one keeps a redirect
    // from leading to plain http.
    curl_easy_setopt(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(config_.timeout.count()));
    // There is no limit on the total time, as a large package may take long on a slow line. The
    // transfer ends only when it stays below 1 byte per second for the configured time, which
    // libcurl reads in seconds.
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.timeout.count()));
    // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    // Makes a status of 400 or above a failed transfer; otherwise the server's error page would be
    // collected as if it were the package.
    curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &download);
    const auto code = curl_easy_perform(handle.get());
    if (code != CURLE_OK)
        return failed(
            "Nie udało się pobrać pakietu aktualizacji. Sprawdź połączenie z internetem i spróbuj ponownie.",
            fmt::format("{}: {}", net::redact_url_query(offer.url), error[0] ? error : curl_easy_strerror(code)));
    // Tells that the bytes have arrived, not that they are accepted: verification comes next and
    // may still refuse them.
    on_done();

    // Verification covers the bytes in memory, and those same bytes are written below, so no file
    // exists for a refused package.
    switch (crypto::minisign::verify(key, *signature, download.bytes)) {
    case crypto::minisign::Verdict::Valid: break;
    case crypto::minisign::Verdict::OtherKey:
        return failed("Pakiet aktualizacji podpisano innym kluczem niż klucz programu: pakietu nie zainstalowano.",
                      "the signature's key id is not the key's");
    case crypto::minisign::Verdict::BadSignature:
        return failed("Podpis pakietu aktualizacji nie zgadza się z kluczem programu: pakietu nie zainstalowano.",
                      "the signature does not verify over the package");
    case crypto::minisign::Verdict::BadTrustedComment:
        return failed("Podpis pakietu aktualizacji nie zgadza się z kluczem programu: pakietu nie zainstalowano.",
                      "the global signature does not verify over the trusted comment");
    }

    std::error_code ec;
    // A folder that already exists is no error here; `ec` is set only when it could not be made.
    std::filesystem::create_directories(config_.download_dir, ec);
    if (ec)
        return failed(
            fmt::format("Nie udało się utworzyć folderu {} na pobraną aktualizację.", config_.download_dir.string()),
            util::os_error_text(ec.value()));
    const auto package = config_.download_dir / fmt::format("tolvka_{}_amd64.deb", offer.version);
    TRY(util::write_file_atomic(package, download.bytes));
    // An opener from the configuration takes precedence over the system's. Its result is the
    // result of the whole method.
    const auto opener = config_.opener ? config_.opener : system_opener();
    return opener->open(package);
}

} // namespace app_lib::platform::updater
