// The signed-update facility: the update manifest ("latest.json") from the
// configured endpoints, its entry for the running platform, the download of
// the offered package (over https only) with chunk callbacks, the minisign
// check of the package against the configured public key, and the hand-over
// to the system's package installer (on Linux the verified .deb goes to the
// opener).
//
// Manifest: {"version": "0.20.0", "notes": "...", "platforms": {"linux-x86_64":
// {"url": "https://...", "signature": "<Base64 of the minisign signature file>"}}}.
// Invariant: nothing reaches the installer before its signature has been
// verified over the whole downloaded package, and nothing is downloaded from
// an address that is not https.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.hpp"
#include "util/result.hpp"

namespace app_lib::platform::updater {

// The platform keys of this build, in the order they are looked for.
std::vector<std::string> platform_keys();

// The endpoint with its placeholders ("{{current_version}}", "{{target}}",
// "{{arch}}", "{{bundle_type}}", also percent-encoded) replaced by this
// build's values.
std::string endpoint_address(std::string_view endpoint, std::string_view current_version);

// Semantic Versioning 2.0.0 with the build part as the last tie-break
// (a version without build metadata ranks below one with it).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    std::string text() const;
};
Result<SemVer> parse_semver(std::string_view text);
int compare(const SemVer& a, const SemVer& b);

struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature; // Base64
};

// None: no newer version. A manifest without this platform fails with kind
// UpdateNotInstallable; every other failure keeps the kind of its cause.
using CheckOutcome = Result<std::optional<UpdateOffer>>;

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string public_key; // Base64 of the minisign public-key file
    std::string current_version;
    std::vector<std::pair<std::string, std::string>> headers; // sent with the manifest requests
    std::chrono::seconds timeout{30};
    std::shared_ptr<Opener> opener; // none: the system's
    std::filesystem::path download_dir;
    std::string ca_file; // PEM trusted instead of the system's CAs for the download; empty: the system's
};

// What a build lacks to check for updates at all: the manifest's address,
// the key that signs the packages, or both.
enum class MissingSetup : std::uint8_t { Nothing, Address, Key, AddressAndKey };
MissingSetup missing_setup(const UpdaterConfig& config);

// Refuses a header value that could not go on one header line.
Result<void> check_header_value(std::string_view value);

class Updater {
  public:
    // Fails without endpoints or a public key (saying which it lacks), or with an unreadable key.
    static Result<Updater> build(UpdaterConfig config);
    // The first endpoint that answers decides.
    CheckOutcome check() const;
    // Downloads, verifies and installs; `on_chunk(length, announced total)` per chunk.
    Result<void> download_and_install(const UpdateOffer& offer,
                                      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                                      const std::function<void()>& on_done) const;

  private:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
    UpdaterConfig config_;
};

} // namespace app_lib::platform::updater
