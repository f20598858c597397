/*
 * Tries each candidate file in turn and returns the first content that is not blank once trimmed,
 * collecting a reason for each file passed over so that the failure can report them together. The
 * fixed source applies the same blank check to a string in memory.
 */
#include "platform/machine_id.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/text.hpp"

namespace app_lib::platform {

FileMachineIdentity::FileMachineIdentity()
    : candidates_{std::filesystem::path("/etc/machine-id"), std::filesystem::path("/var/lib/dbus/machine-id")} {}

Result<std::string> FileMachineIdentity::machine_identifier() const {
    std::string reasons;
    for (const auto& path : candidates_) {
        std::ifstream file(path, std::ios::binary);
        std::string reason;
        if (!file) {
            reason = "nie można odczytać";
        } else {
            std::ostringstream content;
            content << file.rdbuf();
            const std::string text = content.str();
            const auto trimmed = util::trim(text);
            if (!trimmed.empty()) return std::string(trimmed);
            reason = "plik jest pusty";
        }
        if (!reasons.empty()) reasons += "; ";
        reasons += fmt::format("{}: {}", path.string(), reason);
    }
    // No reasons means the candidate list was empty, since each file that gives no identifier adds
    // one.
    if (reasons.empty()) return fail("nie wskazano pliku identyfikatora maszyny");
    return fail(std::move(reasons));
}

Result<std::string> FixedMachineIdentity::machine_identifier() const {
    if (!identifier_ || util::trim(*identifier_).empty()) return fail("identyfikator nie został podany");
    return std::string(util::trim(*identifier_));
}

} // namespace app_lib::platform
