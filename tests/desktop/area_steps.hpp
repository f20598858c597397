// Steps the window tests of the registers, companies, settings, recurring
// invoices and pro-formas take again and again: a row's menu, a question
// answered by the keyboard or the pointer, the error beside a field,
// picture files for the logos, and the white list's peers.
#pragma once

#include <cairo.h>

#include <functional>

#include "desktop/window_fixture.hpp"
#include "support/fake_whitelist.hpp"

namespace window_test {

// The VAT white list's two addresses answered by peers on 127.0.0.1.
struct WhitelistPeers {
    test_support::FakeWhitelistPeer site, api;
    test_support::ScopedEnv site_env{"TOLVKA_WHITELIST_SITE_URL", site.base_url()};
    test_support::ScopedEnv api_env{"TOLVKA_WHITELIST_API_URL", api.base_url()};
};

class AreaWindowTest : public WindowTest {
  protected:
    // Opens the "Więcej" menu of the row (or of the page) and picks the action;
    // opens it again when a late second click closed it.
    void menu_action(const std::string& within, std::string_view action) {
        const std::string item = fmt::format("{} .menu-list [data-action={}]", within, action);
        const std::string shown = fmt::format("document.querySelector({}) !== null", json(item).dump());
        for (int attempt = 0; attempt < 3 && run("return " + shown + ";") != true; ++attempt) {
            click(within + " .menu > button");
            wait_for(shown, 80);
        }
        click(item);
    }

    // A question must be open, with the keyboard on "Anuluj" when it destroys
    // something; answered yes by the pointer, or no by Escape.
    void answer(bool yes, bool danger = true) {
        ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
        expect_plain_page("question");
        if (danger) {
            EXPECT_TRUE(wait_for("document.activeElement?.dataset.confirm === 'no'"));
        }
        if (yes)
            click(".dialog [data-confirm=yes]");
        else
            press(GDK_KEY_Escape);
        EXPECT_TRUE(wait_for("document.querySelector('.dialog') === null"));
    }

    // What has the keyboard: the action of its button, or its id.
    std::string focused() {
        return run("const el = document.activeElement; return el ? (el.dataset.action ?? el.id ?? '') : '';")
            .get<std::string>();
    }

    // How a control says it is refused: its aria-invalid and the texts of what describes it.
    json marks(const std::string& selector) {
        return run(fmt::format(R"(const el = document.querySelector({});
            const described = (el.getAttribute('aria-describedby') ?? '').split(' ').filter(Boolean)
              .map(id => document.getElementById(id)?.innerText.trim() ?? '?');
            return {{ invalid: el.getAttribute('aria-invalid'), described }};)",
                               json(selector).dump()));
    }

    // A form of three lines refused by its save (the first empty, the second
    // named, the third whole), then one of them removed, each in turn on a
    // form opened afresh: every line left keeps its own marks under its new
    // number and gets none of the removed line's.
    void expect_a_removed_line_takes_its_marks(const std::function<void()>& open_form, const std::string& lines,
                                               const std::string& add_line, const std::string& save) {
        const auto cell = [&](int line, const char* name) {
            return fmt::format("{} tr[data-line='{}'] input[name={}]", lines, line, name);
        };
        const auto shown = [&](int line) {
            return fmt::format("document.querySelector({}) !== null", json(cell(line, "name")).dump());
        };
        const json none = {{"invalid", nullptr}, {"described", json::array()}};
        const json no_name = {{"invalid", "true"}, {"described", {"Podaj nazwę."}}};
        const json no_price = {{"invalid", "true"}, {"described", {"Podaj cenę, np. 99,90."}}};
        // The marks of each line's name and price as the save refused them.
        const std::pair<json, json> refused[] = {{no_name, no_price}, {none, no_price}, {none, none}};
        for (int removed = 1; removed <= 3; ++removed) {
            SCOPED_TRACE(fmt::format("line {} of 3 removed", removed));
            open_form();
            for (int line = 2; line <= 3; ++line) {
                click(add_line);
                ASSERT_TRUE(wait_for(shown(line)));
            }
            type_into(cell(2, "name"), "Szkolenie");
            type_into(cell(3, "name"), "Konsultacje");
            type_into(cell(3, "price"), "10");
            click(save);
            ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}).getAttribute('aria-invalid') === 'true'",
                                             json(cell(2, "price")).dump())));
            for (int line = 1; line <= 3; ++line) {
                EXPECT_EQ(marks(cell(line, "name")), refused[line - 1].first) << "line " << line;
                EXPECT_EQ(marks(cell(line, "price")), refused[line - 1].second) << "line " << line;
            }
            click(fmt::format("{} button[aria-label='Usuń pozycję {}']", lines, removed));
            ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) === null", json(cell(3, "name")).dump())));
            int line = 1;
            for (int was = 1; was <= 3; ++was) {
                if (was == removed) continue;
                EXPECT_EQ(marks(cell(line, "name")), refused[was - 1].first) << "line " << was << " now " << line;
                EXPECT_EQ(marks(cell(line, "price")), refused[was - 1].second) << "line " << was << " now " << line;
                ++line;
            }
        }
    }

    // The text beside a field once it is there.
    json field_error(const std::string& field) {
        const std::string selector = fmt::format("[data-field='{}'] .field-error", field);
        wait_for(fmt::format("document.querySelector({})?.textContent !== ''", json(selector).dump()));
        return text_of(selector);
    }

    // Saves the form by its button and waits for the page it leads to.
    void save_and_wait(const std::string& button, const std::string& then) {
        click(button);
        ASSERT_TRUE(wait_for(then)) << text_of(".page");
    }

    std::filesystem::path png(const std::string& name, int width, int height) {
        const auto path = temp_ / name;
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 0.1, 0.35, 0.7);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_write_to_png(surface, path.c_str());
        cairo_surface_destroy(surface);
        return path;
    }

    // The buyer and the bank account that invoices of the company Alfa use; their ids.
    json add_buyer() {
        return invoke("create_contractor", {{"payload", {{"name", "Beta"}, {"nip", "1234563218"}}}})["ok"]["id"];
    }
    // A buyer with the whole address that KSeF documents need; its id.
    json add_full_buyer() {
        return invoke("create_contractor", {{"payload",
                                             {{"name", "Beta"},
                                              {"nip", "1234563218"},
                                              {"street", "Długa"},
                                              {"building_number", "5"},
                                              {"postal_code", "30-001"},
                                              {"city", "Kraków"}}}})["ok"]["id"];
    }
    // An invoice made without the window: paid in cash, one line of 100 net at 23%, issued today unless
    // `fields` say otherwise; the stored invoice.
    json create_invoice(const json& buyer, const json& fields = json::object()) {
        json payload = json::parse(R"({"payment_method": "cash",
            "line_items": [{"name": "Usługa", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"}]})");
        payload["issue_date"] = run("return (await import('/js/lib/format.js')).todayIso();");
        payload["contractor_id"] = buyer;
        payload.update(fields);
        auto made = invoke("create_invoice", {{"payload", payload}});
        EXPECT_TRUE(made.contains("ok")) << made;
        return made.contains("ok") ? made["ok"]["invoice"] : json();
    }
    json add_account() {
        return invoke(
            "create_bank_account",
            {{"payload", {{"account_name", "Główne"}, {"account_number", "61109010140000071219812874"}}}})["ok"]["id"];
    }
};

} // namespace window_test
