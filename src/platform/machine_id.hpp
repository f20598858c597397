// The identity of this machine, which binds the stored secrets to it.
//
// A source answers the machine's identifier (trimmed of white space, never
// empty) or says why it has none. On Linux the identifier is the one systemd
// writes to /etc/machine-id, else the D-Bus copy in
// /var/lib/dbus/machine-id; tests use a source held in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace app_lib::platform {

class MachineIdentity {
  public:
    virtual ~MachineIdentity() = default;
    virtual Result<std::string> machine_identifier() const = 0;
};

// The first of the files that holds a non-blank identifier; the failure
// names why each file gave none.
class FileMachineIdentity final : public MachineIdentity {
  public:
    FileMachineIdentity(); // /etc/machine-id, then /var/lib/dbus/machine-id
    explicit FileMachineIdentity(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}
    Result<std::string> machine_identifier() const override;

  private:
    std::vector<std::filesystem::path> candidates_;
};

// A fixed identifier, or none (tests).
class FixedMachineIdentity final : public MachineIdentity {
  public:
    explicit FixedMachineIdentity(std::optional<std::string> identifier) : identifier_(std::move(identifier)) {}
    Result<std::string> machine_identifier() const override;

  private:
    std::optional<std::string> identifier_;
};

} // namespace app_lib::platform
