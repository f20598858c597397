// Shared libraries that only some paths of the programs need (the network
// stack, the XML schema validator, archives), opened on their first use
// instead of at every start of every program.
//
// The library's own function names are defined in `lazy_*.cpp` beside this
// file, each forwarding to the library's function once it is opened, so the
// code that calls the library stays as it is. A library that cannot be opened
// ends the process the way the dynamic loader ends a program whose library
// is missing at start. The build names each library by its soname
// (TOLVKA_LIBRARY_SONAME), that of the library whose headers it compiles
// against.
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

// Defines the C function `name` of `library` with the result and parameter
// types its header declares, forwarding to the library's own. The header's
// declaration must be in sight: a type that differs from it is a conflicting
// declaration, so a library whose functions change fails to compile here.
#define TOLVKA_LAZY_FUNCTION(library, result, name, ...)                                                               \
    extern "C" result(name)(TOLVKA_LAZY_PARAMETERS(__VA_ARGS__)) {                                                     \
        static const auto function = reinterpret_cast<result (*)(__VA_ARGS__)>((library).symbol(#name));               \
        return function(TOLVKA_LAZY_ARGUMENTS(__VA_ARGS__));                                                           \
    }

// The parameters of a forwarder, named a1, a2, ..., and the same names as
// the arguments of its call (no more than eight).
#define TOLVKA_LAZY_COUNT(...) TOLVKA_LAZY_COUNT_(__VA_OPT__(__VA_ARGS__, ) 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define TOLVKA_LAZY_COUNT_(t1, t2, t3, t4, t5, t6, t7, t8, n, ...) n
#define TOLVKA_LAZY_JOIN(a, b) TOLVKA_LAZY_JOIN_(a, b)
#define TOLVKA_LAZY_JOIN_(a, b) a##b
#define TOLVKA_LAZY_PARAMETERS(...)                                                                                    \
    TOLVKA_LAZY_JOIN(TOLVKA_LAZY_PARAMETERS_, TOLVKA_LAZY_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define TOLVKA_LAZY_ARGUMENTS(...) TOLVKA_LAZY_JOIN(TOLVKA_LAZY_ARGUMENTS_, TOLVKA_LAZY_COUNT(__VA_ARGS__))
#define TOLVKA_LAZY_PARAMETERS_0() void
#define TOLVKA_LAZY_PARAMETERS_1(t1) t1 a1
#define TOLVKA_LAZY_PARAMETERS_2(t1, t2) t1 a1, t2 a2
#define TOLVKA_LAZY_PARAMETERS_3(t1, t2, t3) t1 a1, t2 a2, t3 a3
#define TOLVKA_LAZY_PARAMETERS_4(t1, t2, t3, t4) t1 a1, t2 a2, t3 a3, t4 a4
#define TOLVKA_LAZY_PARAMETERS_5(t1, t2, t3, t4, t5) t1 a1, t2 a2, t3 a3, t4 a4, t5 a5
#define TOLVKA_LAZY_PARAMETERS_6(t1, t2, t3, t4, t5, t6) t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6
#define TOLVKA_LAZY_PARAMETERS_7(t1, t2, t3, t4, t5, t6, t7) t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7
#define TOLVKA_LAZY_PARAMETERS_8(t1, t2, t3, t4, t5, t6, t7, t8) t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8
#define TOLVKA_LAZY_ARGUMENTS_0
#define TOLVKA_LAZY_ARGUMENTS_1 a1
#define TOLVKA_LAZY_ARGUMENTS_2 a1, a2
#define TOLVKA_LAZY_ARGUMENTS_3 a1, a2, a3
#define TOLVKA_LAZY_ARGUMENTS_4 a1, a2, a3, a4
#define TOLVKA_LAZY_ARGUMENTS_5 a1, a2, a3, a4, a5
#define TOLVKA_LAZY_ARGUMENTS_6 a1, a2, a3, a4, a5, a6
#define TOLVKA_LAZY_ARGUMENTS_7 a1, a2, a3, a4, a5, a6, a7
#define TOLVKA_LAZY_ARGUMENTS_8 a1, a2, a3, a4, a5, a6, a7, a8
