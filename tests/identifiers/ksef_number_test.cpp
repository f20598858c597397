#include <gtest/gtest.h>

#include <fmt/format.h>

#include "identifiers/ksef_number.hpp"

// The form the KSeF API gives its numbers, and what a number taken says:
// its seller's NIP and the day KSeF took the document. Each refused case
// breaks one part.
TEST(KsefNumber, TakenOnlyInTheApiFormWithItsSellerAndDay) {
    struct Case {
        const char* text;
        const char* parts; // "NIP YYYY-MM-DD" of a number taken, none for one refused
    };
    const Case cases[] = {
        {"5260250274-20260501-ABCDEF012345-7C", "5260250274 2026-05-01"},
        {"5260250274-20260501-ABCDEF-012345-7C", "5260250274 2026-05-01"}, // the 36-character form of KSeF 1.0
        {"1010000000-20200101-000000000000-00", "1010000000 2020-01-01"},
        {"9900000000-99991231-FFFFFFFFFFFF-FF", "9900000000 9999-12-31"},
        {"5265877635-20280229-ABCDEF012345-7C", "5265877635 2028-02-29"},
        {"5265877635-20260229-ABCDEF012345-7C", nullptr}, // no such day
        {"5265877635-20260431-ABCDEF012345-7C", nullptr},
        {"0260250274-20260501-ABCDEF012345-7C", nullptr}, // NIP with a leading zero
        {"5000250274-20260501-ABCDEF012345-7C", nullptr}, // its second and third digits zero
        {"526025027-20260501-ABCDEF012345-7C", nullptr},
        {"5260250274-20191231-ABCDEF012345-7C", nullptr},
        {"5260250274-20261301-ABCDEF012345-7C", nullptr},
        {"5260250274-20260532-ABCDEF012345-7C", nullptr},
        {"5260250274-20260500-ABCDEF012345-7C", nullptr},
        {"5260250274-20260501-abcdef012345-7C", nullptr},
        {"5260250274-20260501-ABCDEF012345-7c", nullptr},
        {"5260250274-20260501-ABCDEF01234-7C", nullptr},
        {"5260250274-20260501-ABCDEF--012345-7C", nullptr},
        {"5260250274-20260501-ABCDEF012345-7C ", nullptr},
        {"5260250274-20260501-ABCDEF012345-7C.xml", nullptr},
        {"../5260250274-20260501-ABCDEF012345-7C", nullptr},
        {"5260250274_20260501_ABCDEF012345_7C", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto parts = app_lib::identifiers::ksef_number_parts(c.text);
        EXPECT_EQ(app_lib::identifiers::is_ksef_number(c.text), c.parts != nullptr) << c.text;
        EXPECT_EQ(parts ? fmt::format("{} {:04}-{:02}-{:02}", parts->nip, static_cast<int>(parts->taken_on.year()),
                                      static_cast<unsigned>(parts->taken_on.month()),
                                      static_cast<unsigned>(parts->taken_on.day()))
                        : "",
                  c.parts ? c.parts : "")
            << c.text;
    }
}
