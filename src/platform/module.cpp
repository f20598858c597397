/*
 * Opens a module with dlopen, asks its entry function for the table and checks the build before
 * handing the table out.
 */
#include "platform/module.hpp"

#include <dlfcn.h>

#include <filesystem>

#include <fmt/format.h>

namespace app_lib::platform {

Result<const void*> open_module(const char* file, const char* entry) {
    std::error_code ignored;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / file;
    const bool installed = std::filesystem::exists(beside, ignored);
    // RTLD_NOW makes an unresolved function of the module fail here instead of at a later call.
    void* handle = ::dlopen(installed ? beside.c_str() : file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(::dlerror());
    using Entry = const void* (*)();
    const auto answer = reinterpret_cast<Entry>(::dlsym(handle, entry));
    const void* table = answer != nullptr ? answer() : nullptr;
    if (table == nullptr) return fail(fmt::format("brak wejścia {}", entry));
    // The table's first field: a standard-layout struct shares its address.
    const char* build = *static_cast<const char* const*>(table);
    // Compares the text, not the pointers, because module_build returns a std::string.
    if (build != module_build())
        return fail(fmt::format("moduł pochodzi z innej wersji programu ({}, program {})", build, module_build()));
    return table;
}

} // namespace app_lib::platform
