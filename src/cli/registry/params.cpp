#include "cli/registry/params.hpp"

namespace tolvka_cli::cli::registry {

const records::RecordDesc& describe(const NoParams*) {
    static const records::RecordDesc desc("NoParams", {});
    return desc;
}

} // namespace tolvka_cli::cli::registry
