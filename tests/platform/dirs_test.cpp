/*
 * Checks how the data, configuration and log folders follow from the environment, which the
 * sandbox fixture points into a temporary folder. `ScopedEnv` objects change single variables on
 * top of that, so they must stay alive while the paths are asked for.
 */
#include <gtest/gtest.h>

#include "platform/dirs.hpp"
#include "support/temp_dir.hpp"

namespace platform = app_lib::platform;
using test_support::ScopedEnv;

class Dirs : public test_support::SandboxTest {};

TEST_F(Dirs, FollowXdgVariables) {
    EXPECT_EQ(platform::app_data_dir(), temp_ / "data/pl.tovo.tolvka");
    EXPECT_EQ(platform::app_config_dir(), temp_ / "config/pl.tovo.tolvka");
    EXPECT_EQ(platform::app_log_dir(), temp_ / "data/pl.tovo.tolvka/logs");
    EXPECT_FALSE(std::filesystem::exists(temp_ / "data/pl.tovo.tolvka")) << "nothing is created";
}

TEST_F(Dirs, RelativeOrEmptyVariableFallsBackToHome) {
    // A relative value counts as unset, so the result does not depend on the working directory.
    ScopedEnv data("XDG_DATA_HOME", "relative/path");
    ScopedEnv config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(platform::app_data_dir(), temp_ / "home/.local/share/pl.tovo.tolvka");
    EXPECT_EQ(platform::app_config_dir(), temp_ / "home/.config/pl.tovo.tolvka");
}

TEST_F(Dirs, NoHomeNoFolder) {
    // Both variables must go, since `HOME` alone would still give a folder.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(platform::app_data_dir(), std::nullopt);
    EXPECT_EQ(platform::app_log_dir(), std::nullopt);
}
