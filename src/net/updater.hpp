// The signed-update facility: the update manifest ("latest.json") from the
// configured endpoints, its entry for the running platform, the download of
// the offered package with chunk callbacks, the Ed25519 check of the package
// against the configured public key, and the hand-over to the system's
// package installer (on Linux the verified .deb goes to the opener).
//
// Manifest: {"version": "0.20.0", "notes": "...", "platforms": {"linux-x86_64":
// {"url": "...", "signature": "<Base64 of the 64-byte signature>"}}}.
// Invariant: nothing reaches the installer before its signature has been
// verified over the whole downloaded package.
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

enum class CheckFailure { PlatformMissing, Other };
struct CheckError {
    CheckFailure kind = CheckFailure::Other;
    std::string message;
};
using CheckOutcome = std::expected<std::optional<UpdateOffer>, CheckError>;

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string public_key; // Base64 of the 32-byte Ed25519 key
    std::string current_version;
    std::vector<std::pair<std::string, std::string>> headers; // sent with the manifest requests
    std::chrono::seconds timeout{30};
    std::shared_ptr<Opener> opener; // none: the system's
    std::filesystem::path download_dir;
};

// Refuses a header value that could not go on one header line.
Result<void> check_header_value(std::string_view value);

class Updater {
  public:
    // Fails without endpoints or with an unreadable public key.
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
