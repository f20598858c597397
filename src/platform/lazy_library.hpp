// Shared libraries that only some paths of the programs need (the network
// stack, the XML schema validator, archives), opened on their first use
// instead of at every start of every program.
//
// The library's own function names are defined in `lazy_*.cpp` beside this
// file, each forwarding to the library's function once it is opened, so the
// code that calls the library stays as it is. A library that cannot be opened
// ends the process the way the dynamic loader ends a program whose library
// is missing at start.
#pragma once

#include <mutex>

namespace app_lib::platform {

class LazyLibrary {
  public:
    explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The address of the library's function `name`, opening the library on
    // the first call. It is never closed.
    void* symbol(const char* name);

  private:
    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr;
};

} // namespace app_lib::platform

// Defines the C function `name` of `library` with the header's signature,
// forwarding to the library's own.
#define TOLVKA_LAZY_FUNCTION(library, result, name, parameters, arguments)                                             \
    extern "C" result(name) parameters {                                                                               \
        static const auto function = reinterpret_cast<result(*) parameters>((library).symbol(#name));                  \
        return function arguments;                                                                                     \
    }
