// The window's light and dark looks as the screen shows them: the choice
// kept across a restart, and the contrast of texts, controls and the
// native lists of the drop-downs measured on the pixels of the window.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <map>

#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

// A region of the screen as RGB pixels.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;
    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};

double luminance(std::uint32_t rgb) {
    auto channel = [](std::uint32_t c) {
        const double v = c / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) + 0.0722 * channel(rgb & 0xff);
}

double contrast(std::uint32_t a, std::uint32_t b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The ground of a box (its commonest colour) against its ink (the colour
// farthest from the ground that at least a few pixels have: the core of the
// glyphs, past their smoothed edges). The box's rim is left out: the rounded
// corners of a button show the ground around it.
double ink_contrast(const Pixels& pixels, Box box) {
    box = {box.x + 3, box.y + 2, box.width - 6, box.height - 4};
    std::map<std::uint32_t, int> counts;
    for (int y = std::max(0, box.y); y < std::min(pixels.height, box.y + box.height); ++y)
        for (int x = std::max(0, box.x); x < std::min(pixels.width, box.x + box.width); ++x) ++counts[pixels.at(x, y)];
    if (counts.empty()) return 0;
    auto ground = std::ranges::max_element(counts, {}, [](const auto& entry) { return entry.second; })->first;
    double best = 1;
    for (const auto& [colour, count] : counts)
        if (count >= 3) best = std::max(best, contrast(ground, colour));
    return best;
}

class AppearanceTest : public AreaWindowTest {
  protected:
    Pixels from_pixbuf(GdkPixbuf* pixbuf) {
        Pixels out;
        out.width = gdk_pixbuf_get_width(pixbuf);
        out.height = gdk_pixbuf_get_height(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
        out.rgb.resize(static_cast<std::size_t>(out.width) * out.height);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) {
                const guchar* p = data + y * stride + x * channels;
                out.rgb[static_cast<std::size_t>(y) * out.width + x] = (p[0] << 16) | (p[1] << 8) | p[2];
            }
        return out;
    }

    // The whole screen, with what GTK draws over the page (the open list of a drop-down).
    Pixels screen() {
        run("await new Promise(r => setTimeout(r, 150));");
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* pixbuf =
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        auto out = from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        return out;
    }

    // An element's box on the screen.
    Box box_of(const std::string& selector) {
        auto rect = run(fmt::format(R"(const el = document.querySelector({});
            if (!el) return null;
            el.scrollIntoView({{ block: 'center' }});
            await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
            const r = el.getBoundingClientRect();
            return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];)",
                                    json(selector).dump()));
        EXPECT_TRUE(rect.is_array()) << "no element " << selector;
        if (!rect.is_array()) return {};
        gint x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell->view())), &x, &y);
        GtkAllocation at;
        gtk_widget_get_allocation(GTK_WIDGET(shell->view()), &at);
        if (gtk_widget_get_window(GTK_WIDGET(shell->view())) == gtk_widget_get_window(shell->window())) {
            x += at.x;
            y += at.y;
        }
        return {x + rect[0].get<int>(), y + rect[1].get<int>(), rect[2].get<int>(), rect[3].get<int>()};
    }

    void choose_look(bool dark) {
        if (run("return document.documentElement.classList.contains('dark');") != dark)
            shell->activate_menu_item("toggle_theme");
        ASSERT_TRUE(wait_for(fmt::format("document.documentElement.classList.contains('dark') === {}", dark)));
        run("await new Promise(r => setTimeout(r, 200));");
    }
};

TEST_F(AppearanceTest, TheChosenLookStaysAcrossARestartAndTheSystemsLookIsFollowed) {
    // No choice yet: the system's look, which under the test display is light.
    EXPECT_EQ(invoke("get_appearance")["ok"], (json{{"theme", "system"}, {"dark", false}}));
    EXPECT_EQ(run("return document.documentElement.classList.contains('dark');"), false);
    navigate("settings/appearance");
    click("input[name=theme][value=dark]");
    ASSERT_TRUE(wait_for("document.documentElement.classList.contains('dark')"));
    // GTK draws the program's menus and the drop-down lists in the same look.
    gboolean prefer_dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    EXPECT_TRUE(prefer_dark);
    EXPECT_EQ(run("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
    expect_plain_page("appearance");

    // The program starts again: dark before anything is clicked.
    restart();
    EXPECT_EQ(run("return document.documentElement.classList.contains('dark');"), true);
    EXPECT_EQ(invoke("get_appearance")["ok"], (json{{"theme", "dark"}, {"dark", true}}));

    // The menu's toggle makes the other look the choice; "as the system" goes back to the system's.
    shell->activate_menu_item("toggle_theme");
    EXPECT_TRUE(wait_for("!document.documentElement.classList.contains('dark')"));
    EXPECT_EQ(invoke("get_appearance")["ok"], (json{{"theme", "light"}, {"dark", false}}));
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita-dark", nullptr);
    navigate("settings/appearance");
    click("input[name=theme][value=system]");
    EXPECT_TRUE(wait_for("document.documentElement.classList.contains('dark')"))
        << "a dark GTK theme is the system's dark look";
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);
    EXPECT_EQ(invoke("set_appearance", {{"theme", "system"}})["ok"], (json{{"theme", "system"}, {"dark", false}}));
    EXPECT_EQ(invoke("set_appearance", {{"theme", "blue"}})["err"],
              "Pole theme: nieznana wartość \"blue\". Dozwolone: system, light, dark");
}

TEST_F(AppearanceTest, EveryTextControlAndListIsReadableInBothLooks) {
    ASSERT_TRUE(create_company_alfa());
    add_buyer();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        navigate("invoices/new");
        ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
        choose_look(dark);
        click("#invoice-save"); // the complaints beside the fields
        ASSERT_TRUE(wait_for("document.querySelector('[data-field=contractor_id] .field-error')?.textContent !== ''"));
        run("(await import('/js/ui/notices.js')).notify('Nie udało się wysłać faktury e-mailem.', { error: true });");
        ASSERT_TRUE(wait_for("document.querySelector('#notice .error') !== null"));
        struct Case {
            const char* what;
            std::string selector;
            double least;
        } cases[] = {
            {"company drop-down", "#company-switch", 4.5},
            {"buyer drop-down", "#contractor_id", 4.5},
            {"payment drop-down", "#payment_method", 4.5},
            {"VAT rate drop-down", "#invoice-lines select[name=vat_rate]", 4.5},
            {"main button", "#invoice-save", 4.5},
            {"field label", "label[for=issue_date]", 4.5},
            {"error beside a field", "[data-field=contractor_id] .field-error", 4.5},
            {"form's complaint", ".form-error", 4.5},
            {"error notice", "#notice .error span", 4.5},
            {"hint", "[data-field=invoice_number] .hint", 4.5},
            {"section title", "#invoice-form legend", 4.5},
            {"active navigation", "#nav button.active", 4.5},
            {"environment badge", "#environment", 4.5},
            {"link", "#add-party", 4.5},
        };
        for (const auto& c : cases) {
            const auto box = box_of(c.selector);
            EXPECT_GE(ink_contrast(screen(), box), c.least) << c.what << " (" << c.selector << ")";
        }

        // A ticked and an unticked choice are told apart: the empty one is the ground, the ticked one is not.
        // (The ground is taken just left of the box.)
        auto centre_and_ground = [&](const std::string& selector) {
            const auto b = box_of(selector);
            const auto shot = screen();
            return std::pair{shot.at(b.x + b.width / 2, b.y + b.height / 2), shot.at(b.x - 4, b.y + b.height / 2)};
        };
        for (auto [selector, ticked] :
             {std::pair{"input[name=buyer][value=typed]", false}, std::pair{"input[name=buyer][value=register]", true},
              std::pair{"#is_split_payment", false}}) {
            const auto [inside, ground] = centre_and_ground(selector);
            if (ticked)
                EXPECT_GE(contrast(inside, ground), 3.0) << selector;
            else
                EXPECT_LT(contrast(inside, ground), 1.1) << selector;
        }

        // The open list of a drop-down, which GTK draws.
        const auto select = box_of("#payment_method");
        click("#payment_method");
        const auto open = screen();
        press(GDK_KEY_Escape);
        EXPECT_GE(ink_contrast(open, {select.x, select.y + select.height + 26, select.width, 90}), 4.5)
            << "the open list of a drop-down";
        run("document.querySelector('#notice button.icon')?.click();");
    }
}

} // namespace
