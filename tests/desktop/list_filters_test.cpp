// The filters of the invoice list: a search that finds what the list holds
// whatever the case of its letters, and a NIP however it is typed.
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
