// The filters of the invoice list and of the archive of documents: a period
// typed wrong told beside its dates, and a search that finds what the list
// holds whatever the case of its letters, and a NIP however it is typed.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class ListFilters : public AreaWindowTest {
  protected:
    // The numbers the page lists, in its order.
    json numbers_shown(const std::string& rows) {
        return run(fmt::format("return [...document.querySelectorAll({})].map(r => r.querySelector('b, "
                               "button.number')?.innerText.trim());",
                               json(rows).dump()));
    }
    static json numbers_of(const json& listed) {
        json out = json::array();
        for (const auto& row : listed) out.push_back(row["invoice_number"]);
        return out;
    }
};

// "Wybrane daty" from 20.12.2026 to 10.12.2026: the two dates are marked and
// the words beside them say the end comes before the start, in the invoice
// list and in the archive alike; no invoice is listed for such a period.
// With the dates put right the page lists what the program lists for them.
TEST_F(ListFilters, AReversedPeriodIsToldBesideItsDates) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    // One after the start typed first: a list that went on with that start alone would show it.
    for (const char* date : {"2026-12-05", "2026-12-09", "2026-12-15", "2026-12-22"})
        create_invoice(buyer, {{"issue_date", date}});
    const std::string reversed = "Data „do” jest wcześniejsza niż data „od”.";
    struct Case {
        std::string page, period, range, rows, empty;
        std::vector<std::string> directions;
    };
    const Case cases[] = {
        {"invoices", "#invoice-period", "invoice-range", "#invoice-list tbody tr", ".list-page p.empty", {"issued"}},
        {"data", "#zip-period", "zip-range", "#zip-list tbody tr", "#zip-export p.empty", {"issued", "received"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        navigate(c.page);
        ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(c.period).dump())));
        fill(c.period, "custom");
        type_into("#" + c.range + "-from", "20.12.2026");
        type_into("#" + c.range + "-to", "10.12.2026");
        EXPECT_EQ(text_when("#" + c.range + "-error", reversed), reversed);
        for (const char* end : {"-from", "-to"})
            EXPECT_EQ(marks("#" + c.range + end), json({{"invalid", "true"}, {"described", {reversed}}})) << end;
        EXPECT_EQ(text_when(c.empty, "Popraw daty okresu powyżej."), "Popraw daty okresu powyżej.");
        expect_plain_page("reversed period");
        screenshots(c.page + "-period-reversed", "#" + c.range);

        type_into("#" + c.range + "-from", "01.12.2026");
        json expected = json::array();
        for (const auto& direction : c.directions)
            for (const auto& number : numbers_of(
                     invoke("list_invoices",
                            {{"direction", direction}, {"dateFrom", "2026-12-01"}, {"dateTo", "2026-12-10"}})["ok"]))
                expected.push_back(number);
        ASSERT_EQ(expected.size(), 2u);
        EXPECT_TRUE(wait_for(fmt::format("document.querySelectorAll({}).length === 2", json(c.rows).dump())))
            << text_of("#" + c.range);
        auto shown = numbers_shown(c.rows);
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(text_of("#" + c.range + "-error"), "");
        EXPECT_EQ(marks("#" + c.range + "-to"), json({{"invalid", nullptr}, {"described", json::array()}}));
    }
}

// The list's search compares letters without regard to case, Polish ones
// too, and takes a NIP typed with hyphens or blanks by its digits: each
// typed form lists what the program lists for the text as stored.
TEST_F(ListFilters, TheSearchFindsWhatTheStoredTextFindsInAnyCase) {
    ASSERT_TRUE(create_company_alfa());
    const auto garden =
        invoke("create_contractor", {{"payload", {{"name", "Ogród Wiśniewska"}, {"nip", "7740001454"}}}})["ok"]["id"];
    for (int n = 0; n < 3; ++n) create_invoice(garden);
    create_invoice(add_buyer());
    navigate("invoices");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 4"));
    const auto listed = [&](const std::string& text) {
        return numbers_of(invoke("list_invoices", {{"direction", "issued"}, {"freeText", text}})["ok"]);
    };
    const auto by_name = listed("Ogród"), by_nip = listed("7740001454");
    ASSERT_EQ(by_name.size(), 3u);
    ASSERT_EQ(by_nip, by_name);
    struct Case {
        std::string typed;
        json found;
    };
    const Case cases[] = {
        {"OGRÓD", by_name},        {"ogród", by_name},        {"WIŚNIEWSKA", by_name},
        {"774-000-14-54", by_nip}, {"774 000 14 54", by_nip}, {"OGROD", json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The letters the virtual keyboard lacks are set as a script sets them.
        fill("#invoice-search", c.typed);
        EXPECT_TRUE(wait_for(fmt::format("document.querySelectorAll('#invoice-list tbody tr').length === {} && "
                                         "document.querySelector('#invoice-totals')?.innerText.startsWith('{} ')",
                                         c.found.size(), c.found.size())))
            << text_of("#invoice-totals");
        EXPECT_EQ(numbers_shown("#invoice-list tbody tr"), c.found);
    }
    EXPECT_EQ(text_of(".list-page p.empty"), "Żadna faktura nie pasuje do filtrów.");
}

} // namespace
