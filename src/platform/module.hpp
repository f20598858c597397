// Shared modules of our own ("libtolvka-*.so"), installed beside the
// programs and opened on their first use, so that the libraries only they
// link are loaded by the programs that need them and only then. A module
// answers one entry, a C function that returns its table; the first field of
// every table is the build the module comes from.
//
// The module and the programs pass C++ objects to each other, so a module is
// only taken from the same build as the program (`module_build`). A module is
// never closed.
#pragma once

#include <string>
#include <string_view>

#include "build_stamp.hpp"
#include "util/result.hpp"
#include "version.hpp"

namespace app_lib::platform {

// The version and build time both sides were compiled with.
inline const std::string& module_build() {
    static const std::string text = std::string(version) + " " + build_stamp;
    return text;
}

// The table of `entry` in the module `file`, from beside the running program,
// failing that from where the program's library search path finds it (the
// build tree, for the tests). The error says why it could not be opened
// ("brak wejścia ...", the loader's text, the other build).
Result<const void*> open_module(const char* file, const char* entry);

template <class Table> Result<const Table*> open_module_table(const char* file, const char* entry) {
    return static_cast<const Table*>(TRY(open_module(file, entry)));
}

} // namespace app_lib::platform
