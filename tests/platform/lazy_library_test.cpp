#include <gtest/gtest.h>

#include "platform/lazy_library.hpp"

using app_lib::platform::LazyLibrary;

// A library opened on first use fails as the loader fails for a library
// missing at start: the loader's words on standard error and exit code 127.
TEST(LazyLibraryDeathTest, MissingLibraryOrFunctionEndsTheProgramAsTheLoaderWould) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LazyLibrary("libtolvka-none.so.0").symbol("none"), testing::ExitedWithCode(127),
                "error while loading shared libraries: libtolvka-none.so.0: cannot open shared object file");
    EXPECT_EXIT(LazyLibrary("libz.so.1").symbol("tolvka_none"), testing::ExitedWithCode(127),
                "error while loading shared libraries: .*tolvka_none");
}
