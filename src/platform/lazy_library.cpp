/*
 * Opens a shared library once and looks up its functions by name; a failure in either step prints
 * a message and ends the process, so callers always get a usable address and need no error path.
 */
#include "platform/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace app_lib::platform {

namespace {

// Takes the text from dlerror() and does not return, which lets symbol() go on without a null
// check after it.
[[noreturn]] void loading_failed(const char* what) {
    std::fprintf(stderr, "%s: error while loading shared libraries: %s\n", program_invocation_short_name, what);
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and flushes no streams, hence the flush before
    // it.
    std::_Exit(127);
}

} // namespace

void* LazyLibrary::symbol(const char* name) {
    // Threads that arrive during the first call wait here until the handle is set. Once call_once
    // has returned, the handle no longer changes and is read without a lock.
    std::call_once(opened_, [this] {
        // RTLD_NOW resolves the library's own references here, so a missing dependency shows at
        // opening and not in the middle of a later call. RTLD_LOCAL keeps its names from being
        // offered to libraries loaded afterwards.
        handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) loading_failed(::dlerror());
    });
    // The lookup has to go through this handle: the program defines forwarders under the same
    // names, and a search of the global scope could find the forwarder itself, which would then
    // call itself. Each call searches again, so the forwarders keep the result.
    void* address = ::dlsym(handle_, name);
    // A function missing from an opened library is noticed only here, at the first call of that
    // function.
    if (address == nullptr) loading_failed(::dlerror());
    return address;
}

} // namespace app_lib::platform
