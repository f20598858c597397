/*
 * Checks that a token taken from the epoch is valid only until the next bump. Each case bumps a
 * fresh epoch, takes a token, bumps again and then checks the token, so only the second group of
 * bumps may make the check fail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/environment_epoch.hpp"

using app_lib::ErrorKind;
using app_lib::util::EnvironmentEpoch;

TEST(EnvironmentEpoch, CheckFailsOnceTheEpochMovedPastTheToken) {
    struct Case {
        const char* name;
        int bumps_before;
        int bumps_after;
        std::optional<std::string> message;
        std::optional<std::string> expected_error; // none: the check passes
    };
    // For example, "a whole switch since" bumps twice, takes the token and bumps twice more: the
    // check fails because of the last two, while four bumps before the token do no harm.
    const Case cases[] = {
        {"unchanged", 0, 0, std::nullopt, std::nullopt},
        {"taken after earlier switches", 4, 0, std::nullopt, std::nullopt},
        {"a switch begun since", 0, 1, std::nullopt, "environment switched"},
        {"a whole switch since", 2, 2, std::nullopt, "environment switched"},
        {"the caller's text", 0, 2, "Wysyłka przerwana — zmieniono środowisko",
         "Wysyłka przerwana — zmieniono środowisko"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentEpoch epoch;
        for (int i = 0; i < c.bumps_before; ++i) epoch.bump();
        const auto token = epoch.current();
        for (int i = 0; i < c.bumps_after; ++i) epoch.bump();
        // Without a text of its own, the caller gets the default "environment switched".
        const auto checked = c.message ? epoch.check(token, *c.message) : epoch.check(token);
        if (!c.expected_error) {
            EXPECT_TRUE(checked.has_value());
            EXPECT_EQ(epoch.current(), token);
            // A passed check carries no error to look at.
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, ErrorKind::EnvironmentSwitched);
        EXPECT_EQ(checked.error().text(), *c.expected_error);
        // Later checks of the same token fail as well: the epoch never goes back.
        EXPECT_FALSE(epoch.check(token).has_value());
        EXPECT_NE(epoch.current(), token);
    }
}
