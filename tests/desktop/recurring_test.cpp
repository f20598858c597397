// Recurring invoices through their pages: a schedule made in its form with
// its checks, paused and resumed, its invoice issued now after a question,
// and deleted after one; a product priced in another currency pointed out.
#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

class RecurringWindow : public AreaWindowTest {};

TEST_F(RecurringWindow, ScheduleMadePausedResumedIssuedAndDeleted) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto account = add_account();
    navigate("recurring");
    EXPECT_EQ(text_of(".page p.empty"),
              "Nie ma jeszcze faktur cyklicznych. Utwórz harmonogram tutaj albo z menu „Więcej” "
              "wystawionej faktury.");
    click("#new-recurring");
    ASSERT_TRUE(wait_for("document.getElementById('recurring-form') !== null"));
    click("#recurring-save");
    EXPECT_EQ(field_error("recurring-name"), "Podaj nazwę harmonogramu.");
    EXPECT_EQ(field_error("recurring-contractor_id"), "Wybierz nabywcę.");
    EXPECT_EQ(field_error("recurring-bank_account_id"), "Przelew wymaga rachunku — wybierz konto.");
    EXPECT_EQ(text_of("#recurring-lines tr[data-line='1'] td:nth-child(2) .cell-error"), "Podaj nazwę.");
    fill("#recurring-name", "Obsługa serwisowa");
    fill("#recurring-contractor_id", std::to_string(buyer.get<std::int64_t>()));
    fill("#recurring-bank_account_id", std::to_string(account.get<std::int64_t>()));
    type_into("#recurring-day_of_month", "32");
    fill("#recurring-ending", "count");
    type_into("#recurring-max_occurrences", "12");
    fill("#recurring-mode", "draft");
    fill("#recurring-lines tr[data-line='1'] input[name=name]", "Obsługa serwisowa — miesiąc");
    type_into("#recurring-lines tr[data-line='1'] input[name=price]", "1 200");
    click("#recurring-save");
    EXPECT_EQ(field_error("recurring-day_of_month"), "Dzień od 1 do 31.");
    type_into("#recurring-day_of_month", "10");
    expect_plain_page("schedule form");
    screenshots("recurring-form");
    save_and_wait("#recurring-save", "document.querySelector('#recurring-list tbody tr') !== null");
    auto stored = invoke("list_recurring_invoices")["ok"];
    ASSERT_EQ(stored.size(), 1u);
    const auto id = stored[0]["id"].get<std::int64_t>();
    EXPECT_EQ(stored[0]["max_occurrences"], 12);
    EXPECT_NE(stored[0]["next_occurrence_date"], nullptr);
    auto schedule = invoke("get_recurring_invoice", {{"id", id}})["ok"];
    EXPECT_EQ(schedule["day_of_month"], 10);
    EXPECT_EQ(schedule["bank_account_id"], account);
    EXPECT_DOUBLE_EQ(schedule["line_items"][0]["unit_net_price"].get<double>(), 1200);

    const std::string row = fmt::format("#recurring-list tr[data-id='{}']", id);
    EXPECT_EQ(text_of(row + " .badge"), "aktywna");
    menu_action(row, "pause");
    EXPECT_EQ(text_when(row + " .badge", "wstrzymana"), "wstrzymana");
    EXPECT_EQ(run(fmt::format("return document.querySelector(\"{} [data-action=generate]\") === null;", row)), true);
    menu_action(row, "resume");
    EXPECT_EQ(text_when(row + " .badge", "aktywna"), "aktywna");

    // Issued now, after the question; declined first.
    click(row + " [data-action=generate]");
    answer(false, false);
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 0u);
    click(row + " [data-action=generate]");
    answer(true, false);
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('z harmonogramu „Obsługa serwisowa”')"))
        << text_of("#notice");
    auto invoices = invoke("list_invoices")["ok"];
    ASSERT_EQ(invoices.size(), 1u);
    EXPECT_EQ(invoices[0]["ksef_status"], "draft");
    EXPECT_DOUBLE_EQ(invoices[0]["net_total"].get<double>(), 1200);
    EXPECT_EQ(text_when(row + " td:nth-child(5)", "1 z 12"), "1 z 12");
    expect_plain_page("schedules");
    screenshots("recurring-list");

    menu_action(row, "delete");
    answer(true);
    EXPECT_TRUE(wait_for("document.querySelector('#recurring-list') === null"));
    EXPECT_EQ(invoke("list_recurring_invoices")["ok"].size(), 0u);
}

// A price with more than two decimals keeps them in a schedule's lines when
// the stored schedule is opened again and saved, as the invoice editor
// keeps them.
TEST_F(RecurringWindow, LinePricesKeepTheirDecimals) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto account = add_account();
    navigate("recurring/new");
    ASSERT_TRUE(wait_for("document.getElementById('recurring-form') !== null"));
    fill("#recurring-name", "Energia");
    fill("#recurring-contractor_id", std::to_string(buyer.get<std::int64_t>()));
    fill("#recurring-bank_account_id", std::to_string(account.get<std::int64_t>()));
    type_into("#recurring-day_of_month", "10");
    fill("#recurring-lines tr[data-line='1'] input[name=name]", "Kilowatogodzina");
    type_into("#recurring-lines tr[data-line='1'] input[name=price]", "0,125");
    save_and_wait("#recurring-save", "document.querySelector('#recurring-list tbody tr') !== null");
    const auto id = invoke("list_recurring_invoices")["ok"][0]["id"].get<std::int64_t>();
    const auto stored_price = [&] {
        return invoke("get_recurring_invoice", {{"id", id}})["ok"]["line_items"][0]["unit_net_price"].get<double>();
    };
    EXPECT_DOUBLE_EQ(stored_price(), 0.125);

    navigate(fmt::format("recurring/{}", id));
    ASSERT_TRUE(wait_for("document.getElementById('recurring-form') !== null"));
    const std::string price = "document.querySelector(\"#recurring-lines tr[data-line='1'] input[name=price]\").value";
    EXPECT_TRUE(wait_for(price + " === '0,125'")) << run("return " + price + ";");
    save_and_wait("#recurring-save", "document.querySelector('#recurring-list tbody tr') !== null");
    EXPECT_DOUBLE_EQ(stored_price(), 0.125);
}

// A PLN product on a schedule in EUR: the schedule has no rate to convert
// its price at, so the line says that the price is in PLN until a price of
// the user's own is typed.
TEST_F(RecurringWindow, AProductInAnotherCurrencyIsPointedOut) {
    ASSERT_TRUE(create_company_alfa());
    ASSERT_TRUE(
        invoke("create_product", {{"payload", {{"name", "Abonament"}, {"unit_net_price", 250}, {"vat_rate", "23"}}}})
            .contains("ok"));
    const auto product = invoke("list_products", {{"activeOnly", true}})["ok"][0]["id"].get<std::int64_t>();
    navigate("recurring/new");
    ASSERT_TRUE(wait_for("document.getElementById('recurring-form') !== null"));
    const std::string line = "#recurring-lines tr[data-line='1'] ";
    fill(line + "select[name=product]", std::to_string(product));
    EXPECT_TRUE(wait_for(
        fmt::format("document.querySelector({}).value === '250,00'", json(line + "input[name=price]").dump())));
    EXPECT_EQ(text_of(line + ".price-currency"), nullptr) << "a PLN product on a schedule in PLN";
    fill("#recurring-currency_code", "EUR");
    EXPECT_EQ(text_when(line + ".price-currency", "cena produktu w PLN"), "cena produktu w PLN");
    expect_plain_page("schedule with a PLN product in EUR");
    screenshots("recurring-product-currency", "#recurring-lines");
    fill(line + "input[name=price]", "");
    type_into(line + "input[name=price]", "58");
    EXPECT_TRUE(wait_for(fmt::format("document.querySelector({}) === null", json(line + ".price-currency").dump())));
}

// Saving a template or a schedule whose line the page or the program
// refuses: each cell the refusal names is marked and described by what it
// lacks (a refusal of the program by the line's own row), the keyboard goes
// to the first of them, a cell typed again drops its mark, and nothing is
// stored.
TEST_F(RecurringWindow, ARefusedLineMarksItsCellsAndTakesTheFocusToTheFirst) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = std::to_string(add_buyer().get<std::int64_t>());
    const auto account = std::to_string(add_account().get<std::int64_t>());
    gtk_window_resize(GTK_WINDOW(shell->window()), 1366, 768);
    using Marked = std::vector<std::pair<std::string, std::string>>; // a cell and the text that describes it
    struct Case {
        std::string what, page, form, list;                      // list: the command that lists what is stored
        std::vector<std::pair<std::string, std::string>> filled; // a control and its value
        Marked marked;                                           // the first has the keyboard
        json top = "Popraw zaznaczone pola.";                    // what the form says above, if anything
    };
    const std::string too_big = "Pozycja 1, cena jednostkowa netto: kwota przekracza zakres, który program liczy "
                                "dokładnie do grosza (najwyżej 999 999 999 999,99).";
    const std::vector<std::pair<std::string, std::string>> schedule = {
        {"#recurring-name", "Obsługa"}, {"#recurring-contractor_id", buyer}, {"#recurring-bank_account_id", account}};
    const auto with = [](auto head, const std::vector<std::pair<std::string, std::string>>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Case> cases = {
        {"an empty template line",
         "settings/templates/new",
         "template",
         "list_invoice_templates",
         {{"#template-name", "Abonament"}},
         {{"name", "Podaj nazwę."}, {"price", "Podaj cenę, np. 99,90."}}},
        {"an empty schedule line",
         "recurring/new",
         "recurring",
         "list_recurring_invoices",
         schedule,
         {{"name", "Podaj nazwę."}, {"price", "Podaj cenę, np. 99,90."}}},
        {"a schedule line that takes back and gives more than all",
         "recurring/new",
         "recurring",
         "list_recurring_invoices",
         with(schedule, {{"name", "Obsługa"}, {"quantity", "-1"}, {"price", "100"}, {"discount", "101"}}),
         {{"quantity", "Podaj ilość."}, {"discount", "Od 0 do 100 %."}}},
        {"a template line priced past what the program counts",
         "settings/templates/new",
         "template",
         "list_invoice_templates",
         {{"#template-name", "Abonament"}, {"name", "Obsługa"}, {"price", "1000000000000000"}},
         {{"price", too_big}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Past the question about the unsaved form the last case left.
        run(fmt::format("await (await import('/js/lib/router.js')).navigate({}, {{ force: true }});",
                        json(c.page).dump()));
        ASSERT_TRUE(wait_for(fmt::format("document.getElementById('{}-form') !== null", c.form)));
        // A bare name is a cell of the first line.
        const auto control = [&](const std::string& name) {
            return name.starts_with('#') ? name
                                         : fmt::format("#{}-lines tr[data-line='1'] input[name={}]", c.form, name);
        };
        for (const auto& [name, value] : c.filled) fill(control(name), value);
        click(fmt::format("#{}-save", c.form));
        const auto first = control(c.marked.front().first);
        EXPECT_TRUE(wait_for(fmt::format("document.activeElement === document.querySelector({})", json(first).dump())))
            << focused();
        for (const auto& [name, text] : c.marked)
            EXPECT_EQ(marks(control(name)), json({{"invalid", "true"}, {"described", {text}}})) << name;
        EXPECT_EQ(text_of(".form-error"), c.top);
        EXPECT_EQ(invoke(c.list)["ok"], json::array());
        expect_plain_page(c.what);
        screenshots(fmt::format("{}-refused-line-{}", c.form, &c - cases.data()), first);
        type_into(first, "1");
        EXPECT_EQ(marks(first), json({{"invalid", nullptr}, {"described", json::array()}}));
    }
}

// A line removed, whichever it is, takes its marks along: the lines left
// keep their own and get none of the removed line's.
TEST_F(RecurringWindow, ALineRemovedTakesItsMarksAlong) {
    ASSERT_TRUE(create_company_alfa());
    const auto open_form = [&] {
        run("await (await import('/js/lib/router.js')).navigate('settings/templates/new', { force: true });");
        ASSERT_TRUE(wait_for("document.getElementById('template-form') !== null"));
        fill("#template-name", "Abonament");
    };
    expect_a_removed_line_takes_its_marks(open_form, "#template-lines", "#template-lines .add-line", "#template-save");
}

} // namespace
