#include <gtest/gtest.h>

#include "identifiers/ksef_number.hpp"

// The form the KSeF API gives its numbers; each refused case breaks one part.
TEST(KsefNumber, TakenOnlyInTheApiForm) {
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"5260250274-20260501-ABCDEF012345-7C", true},
        {"5260250274-20260501-ABCDEF-012345-7C", true}, // the 36-character form of KSeF 1.0
        {"1010000000-20200101-000000000000-00", true},
        {"9900000000-99991231-FFFFFFFFFFFF-FF", true},
        {"0260250274-20260501-ABCDEF012345-7C", false}, // NIP with a leading zero
        {"5000250274-20260501-ABCDEF012345-7C", false}, // its second and third digits zero
        {"526025027-20260501-ABCDEF012345-7C", false},
        {"5260250274-20191231-ABCDEF012345-7C", false},
        {"5260250274-20261301-ABCDEF012345-7C", false},
        {"5260250274-20260532-ABCDEF012345-7C", false},
        {"5260250274-20260500-ABCDEF012345-7C", false},
        {"5260250274-20260501-abcdef012345-7C", false},
        {"5260250274-20260501-ABCDEF012345-7c", false},
        {"5260250274-20260501-ABCDEF01234-7C", false},
        {"5260250274-20260501-ABCDEF--012345-7C", false},
        {"5260250274-20260501-ABCDEF012345-7C ", false},
        {"5260250274-20260501-ABCDEF012345-7C.xml", false},
        {"../5260250274-20260501-ABCDEF012345-7C", false},
        {"5260250274_20260501_ABCDEF012345_7C", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app_lib::identifiers::is_ksef_number(c.text), c.taken) << c.text;
}
