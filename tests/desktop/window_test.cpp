// The desktop window driven through its real web view under a virtual
// display: the page, the bridge, the authority and the menu together.
#include "desktop/program_icon.hpp"
#include "desktop/window_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace window_test;

TEST_F(WindowTest, ShowsAfterAppReadyAndRefusesInlineScript) {
    EXPECT_TRUE(gtk_widget_get_visible(shell->window()));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->view())), "tolvka://app/index.html");
    // The style sheet arrives as a style sheet.
    EXPECT_EQ(run("return getComputedStyle(document.querySelector('.app')).display;"), "flex");
    // Inline script is refused by the policy.
    EXPECT_EQ(run(R"(const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';
                   document.body.append(s); await new Promise(r => setTimeout(r, 50)); return window.inlineRan ?? null;)"),
              json(nullptr));
}

TEST_F(WindowTest, AuthorityDecidesPluginCalls) {
    // XDG_DATA_HOME must be set before this line, for std::getenv returns null otherwise and a
    // path cannot be built from that. The application's folder must exist too, as an ofstream
    // creates a file but no directory.
    auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "pl.tovo.tolvka";
    // Each stream is a temporary, so it is closed and its text is on disk at the end of its own
    // statement, before any command below reads it.
    std::ofstream(data / "daemon.json") << R"({"token":"secret"})";
    std::ofstream(data / "notes.txt") << "zapis";
    // The cases run in order against the same two files, so later ones also prove that earlier
    // refusals had no effect: notes.txt is still read as "zapis" after the refused remove. An
    // answer is an object with one key, "ok" with the result or "err" with the message, and it is
    // compared whole, wording included.
    struct Case {
        std::string command;
        json args;
        json expected;
    } cases[] = {
        {"plugin:fs|remove",
         {{"path", (data / "notes.txt").string()}},
         {{"err", "Command plugin:fs|remove not allowed by ACL"}}},
        {"plugin:fs|read_text_file",
         {{"path", (data / "daemon.json").string()}},
         {{"err", "forbidden path: " + (data / "daemon.json").string()}}},
        {"plugin:fs|read_text_file", {{"path", (data / "notes.txt").string()}}, {{"ok", "zapis"}}},
        {"plugin:fs|read_text_file", {{"path", "/etc/hostname"}}, {{"err", "forbidden path: /etc/hostname"}}},
        // Bytes come as numbers from 0 to 255.
        {"plugin:fs|write_file", {{"path", (data / "bajty.bin").string()}, {"data", {0, 255, 10}}}, {{"ok", nullptr}}},
        {"plugin:fs|write_file", {{"path", (data / "bajty.bin").string()}, {"data", {256}}}, {{"err", "missing data"}}},
        {"plugin:fs|write_file",
         {{"path", "/etc/tolvka.bin"}, {"data", {1}}},
         {{"err", "forbidden path: /etc/tolvka.bin"}}},
        {"plugin:window|inner_size", json::object(), {{"err", "Command plugin:window|inner_size not found"}}},
        {"plugin:opener|open_url",
         {{"url", "file:///etc/passwd"}},
         {{"err", "Not allowed to open url file:///etc/passwd"}}},
        {"no_such_command", json::object(), {{"err", "Command no_such_command not found"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command << " " << c.args;
    // The refused write of 256 went to the same path as the accepted one, so finding the first
    // three bytes here shows that it changed nothing. The length 3 is given because the text
    // starts with a zero byte, at which a plain C string would end.
    EXPECT_EQ(test_support::read_file(data / "bajty.bin"), std::string("\0\xff\n", 3));
}

TEST_F(WindowTest, OtherNavigationIsRefused) {
    // A refused navigation gives the page no event to wait for, so the test lets time pass
    // instead: 300 ms in the page, then a second of the main loop, in which a navigation let
    // through would change the address.
    run("location.href = 'https://example.com/'; await new Promise(r => setTimeout(r, 300));");
    // The condition is never true, so this just runs the main loop for the whole second.
    spin_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->view())), "tolvka://app/index.html");
}

TEST_F(WindowTest, MenuItemsReachThePage) {
    // Activating an item only starts the work, and the page changes later through the main loop,
    // so each activation is followed by a wait. The result of spin_until is ignored on purpose:
    // the expectation after it reads the value again and prints what was found if the wait ran
    // out.
    shell->activate_menu_item("nav_contractors");
    spin_until([&] { return run("return document.querySelector('.page')?.dataset.area ?? null;") == "contractors"; });
    EXPECT_EQ(run("return document.querySelector('.page').dataset.area;"), "contractors");
    shell->activate_menu_item("new_invoice");
    EXPECT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    // One toggle is expected to end in the dark theme, so the test relies on the page starting in
    // the light one.
    shell->activate_menu_item("toggle_theme");
    spin_until([&] { return run("return document.documentElement.classList.contains('dark');") == true; });
    EXPECT_EQ(run("return document.documentElement.classList.contains('dark');"), true);
}

// The About box, as the menu opens it, with its logo; none when none is open.
GtkAboutDialog* open_about_box(GtkWidget* window) {
    // A walk through the widget tree, breadth first, from the window down. The list grows while it
    // is read, so it is walked by index: push_back may move the storage, and an iterator or
    // reference into it would then dangle.
    std::vector<GtkWidget*> items{window};
    for (std::size_t at = 0; at < items.size(); ++at) {
        GtkWidget* item = items[at];
        if (GTK_IS_MENU_ITEM(item)) {
            // The label may be null, and a string_view must not be built from null, so it is
            // tested first. The text is compared with the one the menu itself uses, not with a
            // copy written here.
            if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
                label && std::string_view(label) == app_menu::standard_label(app_menu::Standard::About)) {
                gtk_menu_item_activate(GTK_MENU_ITEM(item));
                break;
            }
            // A submenu is attached to its item and is not among the item's container children, so
            // without this step the walk would never get past the menu bar.
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) items.push_back(submenu);
        }
        // Not an else branch: a menu item is itself a container, so it is searched for children as
        // well as for a submenu.
        if (GTK_IS_CONTAINER(item)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(item));
            for (GList* child = children; child; child = child->next) items.push_back(GTK_WIDGET(child->data));
            // Frees the list's nodes only. The widgets stay with their container.
            g_list_free(children);
        }
    }
    // The box is a window of its own and not a child of the main one, so it is looked for among
    // the toplevels. Only a visible one counts, which keeps a box hidden earlier from being taken
    // for the one just opened. If none shows up before the wait ends, the result stays null, and
    // callers must test it.
    GtkAboutDialog* about = nullptr;
    spin_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                about = GTK_ABOUT_DIALOG(w->data);
        g_list_free(windows);
        return about != nullptr;
    });
    return about;
}

// The width and height of the icon the window manager is given for the
// window (the first of _NET_WM_ICON), or none.
std::optional<std::pair<long, long>> window_manager_icon(GtkWidget* window) {
    GdkAtom type{};
    gint format = 0, length = 0;
    guchar* data = nullptr;
    // The window must be realised, or it has no GDK window to ask. The 8 asks for two 32-bit
    // items, the width and the height that stand before the pixels, and FALSE leaves the property
    // in place. GDK hands 32-bit items back as longs, so where a long has 8 bytes the answer to
    // these 8 bytes is 16 bytes long.
    const bool read = gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern_static_string("_NET_WM_ICON"),
                                       GDK_NONE, 0, 8, FALSE, &type, &format, &length, &data);
    std::optional<std::pair<long, long>> size;
    // Checked against two longs and not against the 8 bytes asked for, since values[0] and
    // values[1] are read as longs. A missing property or a shorter one leaves the result empty.
    if (read && data && length >= static_cast<gint>(2 * sizeof(long))) {
        const auto* values = reinterpret_cast<const long*>(data);
        size = std::pair{values[0], values[1]};
    }
    // Run on every path, also when nothing was read: g_free accepts null.
    g_free(data);
    return size;
}

// The program carries its 512 × 512 RGBA image; the About box shows it at the
// size of a desktop's About box, its corners transparent, and the window
// manager is given it at the sizes a window's icon comes in.
TEST_F(WindowTest, TheAboutBoxAndTheWindowCarryTheProgramsImage) {
    // The bytes are decoded here independently of the shell, so the size and the alpha channel are
    // checked on the image itself before its scaled copies are.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    const auto image = desktop::program_icon_png();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, image.data(), image.size(), nullptr));
    // Closing tells the loader that no more bytes will come, and it is the step that fails on an
    // image cut short, so it has to succeed before the pixbuf is looked at.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* stored = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(stored), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(stored), 512);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(stored));
    // The pixbuf belongs to the loader, which was only asked for a pointer to it. Releasing the
    // loader earlier would leave stored dangling in the expectations above.
    g_object_unref(loader);

    // Only the first icon in the property is read, so this fixes both that icon's size and its
    // place in front of any others.
    EXPECT_EQ(window_manager_icon(shell->window()), (std::pair{256L, 256L}));
    GtkAboutDialog* about = open_about_box(shell->window());
    ASSERT_TRUE(about);
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
    ASSERT_TRUE(logo);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(logo), 128);
    // An assertion and not an expectation, because the next line depends on it. With alpha a pixel
    // takes four bytes and byte 3 is the alpha of the top left one; without it a pixel takes
    // three, and byte 3 would be the red of the second pixel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(logo));
    EXPECT_EQ(gdk_pixbuf_get_pixels(logo)[3], 0) << "the corner is transparent";
    // The box as it stands on the screen, to be looked at.
    spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(about)) == TRUE; });
    // Mapped does not yet mean drawn, so the box gets one more second of the main loop before its
    // picture is taken.
    spin_until([] { return false; }, std::chrono::seconds(1));
    GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(about));
    // The picture is a by-product and no expectation hangs on it: when the window's contents
    // cannot be read the result is null and the step is skipped. The path is relative to the
    // directory the test runs in.
    if (GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn), gdk_window_get_height(drawn))) {
        std::filesystem::create_directories("screenshots");
        gdk_pixbuf_save(shot, "screenshots/about-box.png", "png", nullptr, nullptr);
        g_object_unref(shot);
    }
    gtk_widget_hide(GTK_WIDGET(about));
}

// An image the program cannot read loses the icon and the logo, says so in
// the log, and the window opens all the same.
TEST_F(WindowTest, AnUnreadableImageLeavesTheWindowWithoutItsIcon) {
    // The fixture's shell is closed before the second one opens, and the log is captured only
    // after that, so the records counted below come from the new shell's start and not from the
    // old one's.
    shell.reset();
    test_support::LogCapture log("warn");
    // The bytes begin as a PNG does and stop before any image data, so the format is recognised
    // and the decoding is what fails. They are static because the options carry only a span, which
    // does not keep them alive while the shell may still read them.
    static constexpr unsigned char broken[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0};
    desktop::ShellOptions options;
    options.assets = lib::embedded_assets();
    options.opener = opener;
    options.program_icon = std::span<const unsigned char>(broken);
    auto opened = desktop::Shell::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().text();
    // Handing the new shell to the fixture's member lets the waits and helpers that go through
    // shell work on this window from here on.
    shell = std::move(*opened);
    spin_until([&] { return shell->ready_received() && gtk_widget_get_visible(shell->window()); });
    ASSERT_TRUE(shell->ready_received());
    std::vector<std::string> warnings;
    std::string all;
    // Only records that mention the icon are counted, so an unrelated warning does not fail the
    // test, while the full log is kept to be printed when the count is wrong.
    for (const auto& record : log.records()) {
        all += record.target + ": " + record.message + "\n";
        if (record.message.find("icon") != std::string::npos) warnings.push_back(record.target + ": " + record.message);
    }
    // Exactly two, and in this order: the menu's complaint about the logo, then the start-up's
    // about the window icon. The count must be asserted first, as both elements are indexed next.
    ASSERT_EQ(warnings.size(), 2u) << all;
    EXPECT_TRUE(warnings[0].starts_with("app_lib::app_menu: Failed to load About dialog icon: ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("app_lib::startup: failed to load the default window icon from the application "
                                        "icon resource: "))
        << warnings[1];
    EXPECT_EQ(window_manager_icon(shell->window()), std::nullopt);
    GtkAboutDialog* about = open_about_box(shell->window());
    ASSERT_TRUE(about);
    EXPECT_EQ(gtk_about_dialog_get_logo(about), nullptr);
    gtk_widget_hide(GTK_WIDGET(about));
}

// Notices go by themselves, a failure later than a success, and not while
// the pointer rests on one; a notice of the same cause takes the place of
// the one before.
TEST_F(WindowTest, NoticesGoByThemselvesAndGiveWayToTheirCause) {
    // The times are shortened to 300 ms for a success and 1500 ms for an error, and they stay so
    // for the rest of the test, since importing the same module again gives the same instance.
    // Three notices are raised, but the two errors share the key "smtp", so only the later one
    // should remain beside the success. The mouseenter event then puts the pointer on it.
    run(R"(const n = await import('/js/ui/notices.js');
        n.noticeLasting.ok = 300; n.noticeLasting.error = 1500;
        n.notify('Zapisano.');
        n.notify('Nie udało się wysłać.', { error: true, key: 'smtp' });
        n.notify('Nie udało się wysłać ponownie.', { error: true, key: 'smtp' });
        await new Promise(r => setTimeout(r, 50));
        document.querySelector('#notice .error').dispatchEvent(new MouseEvent('mouseenter'));)");
    // Both notices must still be there, so this reads them at once: the success has 300 ms in all,
    // and 50 of them have gone by in the script above.
    EXPECT_EQ(run("return [...document.querySelectorAll('#notice .notice-text')].map(s => s.innerText);"),
              (json{"Zapisano.", "Nie udało się wysłać ponownie."}));
    EXPECT_TRUE(wait_for("document.querySelectorAll('#notice > div').length === 1"));
    // Two seconds is longer than the 1500 ms an error lasts, so a notice still shown after it can
    // only have been held by the pointer.
    run("await new Promise(r => setTimeout(r, 2000));");
    EXPECT_EQ(text_of("#notice .error .notice-text"), "Nie udało się wysłać ponownie.")
        << "held while the pointer is on it";
    run("document.querySelector('#notice .error').dispatchEvent(new MouseEvent('mouseleave'));");
    EXPECT_TRUE(wait_for("document.querySelector('#notice .error') === null"));
    // The notice is dismissed by its key about 50 ms after it appears and looked for 50 ms later,
    // far short of its 1500 ms, so its own timer cannot be what removed it.
    run(R"(const n = await import('/js/ui/notices.js');
        n.notify('Brak konfiguracji SMTP.', { error: true, key: 'smtp' });
        await new Promise(r => setTimeout(r, 50));
        n.dismissNotices('smtp');
        await new Promise(r => setTimeout(r, 50));)");
    EXPECT_EQ(run("return document.querySelector('#notice .error') === null;"), true);
}

// The commands of the table that no view calls, each with the reason.
const std::set<std::string> commands_no_view_needs = {
    // The active company's configuration: the pages read it with get_active_company
    // and save it with update_company, which also takes the correction numbering.
    "get_company_config",
    "update_company_config",
    // Opening an invoice (get_invoice) marks it read; several at once go through mark_invoices_read.
    "mark_invoice_read",
};

// Ties the command table to the pages' code in both directions. The scripts are searched as text,
// so a command counts as called when its name stands in quotes anywhere in them, even where the
// name is only passed on to another function.
TEST(PageCode, EveryCommandIsCalledByAPageOrNeededByNone) {
    std::string code;
    for (const auto& asset : lib::embedded_assets())
        if (asset.path.starts_with("/js/") && asset.path.ends_with(".js"))
            code += lib::brotli_decompress(asset.compressed).value_or("");
    // An asset that fails to decompress adds nothing to the text, and with no text at all every
    // command would be reported as uncalled. This stops with the real cause first.
    ASSERT_FALSE(code.empty());
    std::set<std::string> table;
    for (const auto& row : desktop::desktop_command_table().rows()) {
        const std::string name(row.name);
        table.insert(name);
        // The quotes on both sides make the match exact: without them a call of
        // get_invoice_details would also count as one of get_invoice. All three kinds of quote
        // that JavaScript has are tried.
        const bool called = std::ranges::any_of(
            std::string_view("'\"`"), [&](char quote) { return code.find(quote + name + quote) != std::string::npos; });
        // Exactly one of the two must hold. The test fails for a command that no page calls and
        // that is not listed above, and equally for a listed one that a page has begun to call, so
        // the list cannot hold outdated exceptions.
        EXPECT_NE(called, commands_no_view_needs.contains(name)) << name;
    }
    // A name removed from the command table but left in the list would never come up in the loop
    // above, so it is caught here.
    for (const auto& name : commands_no_view_needs) EXPECT_TRUE(table.contains(name)) << name;
}

TEST_F(WindowTest, EveryPageSpeaksToAPerson) {
    ASSERT_TRUE(create_company_alfa());
    // The areas are taken from the page's own router, so a newly added one is covered without a
    // change here. The size is asserted next because an empty list would let the loop pass without
    // checking anything.
    auto pages = run("return (await import('/js/lib/router.js')).allAreas().map(a => a.id);");
    ASSERT_GT(pages.size(), 10u);
    for (const auto& page : pages) {
        navigate(page.get<std::string>());
        // Compares the area shown with the one asked for, so a route that quietly falls back to
        // another page does not pass as checked.
        EXPECT_EQ(run("return document.querySelector('.page')?.dataset.area ?? null;"), page);
        expect_plain_page(page.get<std::string>());
        screenshots("page-" + page.get<std::string>());
    }
}

// The dispatcher refuses a value out of its argument's range; the page says
// so in Polish beside the field, and nothing is stored.
TEST_F(WindowTest, ARefusedArgumentStandsBesideItsField) {
    ASSERT_TRUE(create_company_alfa());
    navigate("settings");
    ASSERT_TRUE(wait_for("document.getElementById('preferences-form') !== null"));
    // The number does not even fit into 32 bits, whose signed maximum is 2147483647, so it cannot
    // be taken for an ordinary setting that is merely large.
    type_into("#max_template_payment_days", "99999999999");
    click("#preferences-save");
    EXPECT_EQ(text_when("[data-field=max_template_payment_days] .field-error", "Nieprawidłowa wartość."),
              "Nieprawidłowa wartość.");
    expect_plain_page("refused argument");
    // The test has set no value itself, so 120 is what a new company starts with, and reading it
    // back through the command shows that the refused number replaced nothing.
    EXPECT_EQ(invoke("get_max_template_payment_days")["ok"], 120);
}

// One long road on purpose: each step works on what the steps before it stored, and ids read from
// the commands are carried into later selectors. Steps whose failure would make the rest
// meaningless are asserted, the others only expected. Nearly every change made in the page is
// checked a second time through a command, so that what is shown and what is stored cannot drift
// apart.
TEST_F(WindowTest, MainRoadFromCompanyToPaidCopiedAndDeletedInvoices) {
    navigate("company/new");
    for (auto [field, value] :
         std::initializer_list<std::pair<const char*, const char*>>{{"company_name", "Alfa sp. z o.o."},
                                                                    {"street", "Prosta"},
                                                                    {"building_number", "1"},
                                                                    {"postal_code", "00-001"},
                                                                    {"city", "Warszawa"}})
        fill(fmt::format("#company-{}", field), value);
    type_into("#company-nip", "5260250274");
    click("#company-save");
    // The numbering form appears only after the company is saved. If it does not come, the text of
    // the form is printed, where the complaints beside the fields can be read.
    ASSERT_TRUE(wait_for("document.getElementById('numbering-form') !== null")) << text_of("#company-form");
    ASSERT_EQ(invoke("get_active_company")["ok"]["company_name"], "Alfa sp. z o.o.");

    // A contractor whose NIP is typed with hyphens is stored with its digits.
    navigate("contractors/new");
    // The name is markup that would set window.pwned if it were inserted as HTML. It must come
    // through as plain text everywhere: the list is checked just below, and the invoice must later
    // carry the very same characters as its buyer's name.
    const std::string buyer = "<img src=x onerror=\"window.pwned=1\">Kupiec";
    fill("#contractor-name", buyer);
    fill("#contractor-street", "Długa");
    fill("#contractor-building_number", "5");
    fill("#contractor-postal_code", "30-001");
    fill("#contractor-city", "Kraków");
    type_into("#contractor-nip", "123-456-32-18");
    click("#contractor-save");
    ASSERT_TRUE(wait_for("document.querySelector('#contractor-list td') !== null"));
    auto contractors = invoke("list_contractors")["ok"];
    ASSERT_EQ(contractors.size(), 1u) << contractors;
    EXPECT_EQ(contractors[0]["nip"], "1234563218");
    // Two separate signs are checked: that no image element was made, and that its handler never
    // ran.
    EXPECT_EQ(run("return document.querySelector('#contractor-list img') === null && window.pwned === undefined;"),
              true);

    // A product priced with a decimal comma, and the default bank account typed with spaces.
    navigate("products/new");
    fill("#product-name", "Konsultacja");
    type_into("#product-unit_net_price", "99,90");
    click("#product-save");
    ASSERT_TRUE(wait_for("document.querySelector('#product-list td') !== null"));
    auto products = invoke("list_products")["ok"];
    ASSERT_EQ(products.size(), 1u);
    EXPECT_DOUBLE_EQ(products[0]["unit_net_price"].get<double>(), 99.9);
    navigate("bank-accounts/new");
    fill("#account-account_name", "Główne");
    type_into("#account-account_number", "61 1090 1014 0000 0712 1981 2874");
    click("#account-is_default");
    click("#account-save");
    ASSERT_TRUE(wait_for("document.querySelector('#account-list td') !== null")) << text_of("#account-form");
    auto accounts = invoke("list_bank_accounts")["ok"];
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["account_number"], "61109010140000071219812874");
    EXPECT_EQ(accounts[0]["is_default"], true);

    // The editor: the buyer from the list, the product picked into the first
    // line, a second line typed, the totals as they are typed.
    click("#nav button[data-area=invoices]");
    ASSERT_TRUE(wait_for("document.getElementById('new-invoice') !== null"));
    click("#new-invoice");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    // The only account was marked as default, so a new invoice must come with it already chosen. A
    // form value is text, hence the id is turned into a string.
    EXPECT_EQ(run("return document.getElementById('bank_account_id').value;"),
              std::to_string(accounts[0]["id"].get<int>()));
    fill("#contractor_id", std::to_string(contractors[0]["id"].get<int>()));
    fill("#invoice-lines tr[data-line='1'] select[name=product]", std::to_string(products[0]["id"].get<int>()));
    // The price comes from the picked product and is shown in the Polish form, although it is
    // stored as the number 99.9.
    EXPECT_EQ(run("return document.querySelector(\"#invoice-lines tr[data-line='1'] input[name=price]\").value;"),
              "99,90");
    type_into("#invoice-lines tr[data-line='1'] input[name=quantity]", "2");
    click("#add-line");
    fill("#invoice-lines tr[data-line='2'] input[name=name]", "Książka");
    type_into("#invoice-lines tr[data-line='2'] input[name=price]", "50");
    fill("#invoice-lines tr[data-line='2'] select[name=vat_rate]", "5");
    // The first line is 2 × 99,90 = 199,80 net with 23% VAT of 45,95, and the second is 1 × 50,00
    // with 5% VAT of 2,50. VAT is rounded for each line, which gives 48,45 in all and 298,25 to
    // pay. The quantity of the second line was not typed, so the 1 is the form's own.
    EXPECT_EQ(text_when("#invoice-totals [data-total=gross]", "Do zapłaty: 298,25 PLN"), "Do zapłaty: 298,25 PLN");
    EXPECT_EQ(text_when("#invoice-totals [data-total=vat]", "VAT 48,45 PLN"), "VAT 48,45 PLN");
    // A discount on the first line: the totals follow it.
    type_into("#invoice-lines tr[data-line='1'] input[name=discount]", "10");
    // The discount is a percentage: 199,80 less 10% is 179,82, its VAT is 41,36 and its gross
    // 221,18. With the second line's 52,50 the total is 273,68.
    EXPECT_EQ(text_when("#invoice-totals [data-total=gross]", "Do zapłaty: 273,68 PLN"), "Do zapłaty: 273,68 PLN");
    run("await (await import('/js/bridge.js')).settled();");
    // All figures are read in a single script without a pause in it, so they belong to one state
    // of the page. They are kept as text for the comparison with the stored invoice, because the
    // editor is gone once the invoice is saved.
    const auto shown = run(R"(const t = (s) => document.querySelector(s).innerText;
        return { net: t('#invoice-totals [data-total=net]'), vat: t('#invoice-totals [data-total=vat]'),
                 gross: t('#invoice-totals [data-total=gross]'),
                 lines: [...document.querySelectorAll('#invoice-lines tr.line')].map((r) =>
                     [r.querySelector('.line-net').innerText, r.querySelector('.line-gross').innerText]) };)");
    expect_plain_page("editor");
    screenshots("invoice-editor");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null"));
    auto listed = invoke("list_invoices")["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    const auto id = listed[0]["id"].get<std::int64_t>();
    EXPECT_EQ(listed[0]["contractor_name"], buyer);
    EXPECT_DOUBLE_EQ(listed[0]["gross_total"].get<double>(), 273.68);
    auto details = invoke("get_invoice_details", {{"id", id}})["ok"];
    ASSERT_EQ(details["line_items"].size(), 2u) << details;
    EXPECT_EQ(details["line_items"][1]["name"], "Książka");
    // What the editor showed is what the program stored.
    const auto money = [&](const json& value) {
        // The stored number is formatted by the page's own function, so both sides of the
        // comparison are text from the same formatter. dump writes the value as a JSON number,
        // which is also a valid JavaScript literal.
        return run(fmt::format("return (await import('/js/lib/format.js')).formatMoney({}, 'PLN');", value.dump()))
            .get<std::string>();
    };
    const auto number = [&](const json& value) {
        return run(fmt::format("return (await import('/js/lib/format.js')).formatNumber({});", value.dump()))
            .get<std::string>();
    };
    const auto& stored = details["invoice"];
    EXPECT_EQ(shown["net"], "netto " + money(stored["net_total"]));
    EXPECT_EQ(shown["vat"], "VAT " + money(stored["vat_total"]));
    EXPECT_EQ(shown["gross"], "Do zapłaty: " + money(stored["gross_total"]));
    ASSERT_EQ(shown["lines"].size(), 2u);
    // The stored lines must come back in the order of the form, since each is compared with the
    // editor's row at the same place.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(shown["lines"][i], json({number(details["line_items"][i]["net_amount"]),
                                           number(details["line_items"][i]["gross_amount"])}))
            << "line " << i + 1;
    EXPECT_EQ(details["bank_accounts"].size(), 1u);
    expect_plain_page("invoice");
    screenshots("invoice-draft");

    // Edited: the second line's quantity.
    click("[data-action=edit]");
    ASSERT_TRUE(
        wait_for("document.querySelector(\"#invoice-lines tr[data-line='2'] input[name=name]\")?.value === 'Książka'"));
    type_into("#invoice-lines tr[data-line='2'] input[name=quantity]", "3");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null"));
    details = invoke("get_invoice_details", {{"id", id}})["ok"];
    EXPECT_DOUBLE_EQ(details["line_items"][1]["quantity"].get<double>(), 3);
    // Three books are 150,00 net and 157,50 gross, and with the first line's 221,18 that makes
    // 378,68. The invoice is read by the id it had before, so the edit must have changed it in
    // place, and it must still have one bank account, not a second copy.
    EXPECT_DOUBLE_EQ(details["invoice"]["gross_total"].get<double>(), 378.68);
    EXPECT_EQ(details["bank_accounts"].size(), 1u);

    // Finalising says when the invoice goes to KSeF, then asks for the offline
    // certificate; its files come from the file chooser.
    const auto password = certificate_files();
    click("[data-action=finalise]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    EXPECT_EQ(text_of(".dialog h2"), "Zatwierdzić fakturę " + listed[0]["invoice_number"].get<std::string>() + "?");
    // This wording holds for a company whose background work is off or which has no access to
    // KSeF, as is the case here. The message must say that the program will not send the invoice
    // by itself.
    EXPECT_EQ(
        text_of(".dialog p"),
        "Zatwierdzona faktura trafi do kolejki wysyłki do KSeF w środowisku produkcyjnym — do urzędu i nabywcy. "
        "Program nie wyśle jej sam (praca w tle tej firmy jest wyłączona albo nie ma dostępu do KSeF): wyślesz ją "
        "przyciskiem „Wyślij do KSeF”. Do czasu wysyłki cofniesz ją do szkicu.");
    click(".dialog [data-confirm=yes]");
    ASSERT_TRUE(wait_for("document.getElementById('certificate-form') !== null"));
    expect_plain_page("certificate");
    screenshots("certificate");
    // The order matters: the first pick must get offline.crt and the second offline.key, as the
    // names read just below confirm.
    click("#certificate-form [data-pick=certificate]");
    click("#certificate-form [data-pick=key]");
    EXPECT_TRUE(wait_for("[...document.querySelectorAll('#certificate-form .file-name')].map(e => "
                         "e.textContent).join() === 'offline.crt,offline.key'"));
    fill("#certificate-form input[type=password]", password);
    click("#certificate-form button[type=submit]");
    // Waits for both signs together, the form gone and the new status shown. Either of them alone
    // could be seen while the page is still changing.
    ASSERT_TRUE(wait_for("document.getElementById('certificate-form') === null && "
                         "document.querySelector('.status-line')?.innerText.includes('Gotowa do wysyłki')"));
    EXPECT_EQ(invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"]["ksef_status"], "ready_to_send");

    // The PDF, then paid and unpaid from the invoice's own menu.
    auto menu = [&](std::string_view action) {
        click(".invoice-page .menu > button");
        click(fmt::format(".menu-list [data-action={}]", action));
    };
    menu("pdf");
    // The PDF is not opened on the screen: opener keeps the paths it is asked to open, and the
    // wait ends when the first one arrives.
    spin_until([&] { return !opener->opened().empty(); });
    ASSERT_EQ(opener->opened().size(), 1u);
    EXPECT_EQ(opener->opened()[0].extension(), ".pdf");
    menu("paid");
    // The word "niezapłacona" contains "zapłacona", so looking for the second alone would also
    // succeed on an unpaid invoice. The longer word therefore has to be absent as well.
    EXPECT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('zapłacona') && "
                         "!document.querySelector('.status-line').innerText.includes('niezapłacona')"));
    EXPECT_EQ(invoke("list_invoices", {{"onlyUnpaid", true}})["ok"].size(), 0u);
    // The same entry works as a switch, so the second use takes the payment back and the invoice
    // returns to the unpaid ones.
    menu("paid");
    EXPECT_TRUE(wait_for("document.querySelector('.status-line')?.innerText.includes('niezapłacona')"));
    EXPECT_EQ(invoke("list_invoices", {{"onlyUnpaid", true}})["ok"].size(), 1u);

    // Its XML saved where the user chose, a file attached and removed again,
    // and a recurring schedule made from it.
    test_support::write_file(temp_ / "umowa.pdf", "%PDF-1.4\n%%EOF\n");
    // The answers of the file chooser are used in order: the first is where the XML is saved, the
    // second is the file attached afterwards. Swapping the two steps below would mix them up.
    chosen_files = {(temp_ / "faktura.xml").string(), (temp_ / "umowa.pdf").string()};
    menu("xml");
    ASSERT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('faktura.xml')")) << text_of("#notice");
    EXPECT_NE(test_support::read_file(temp_ / "faktura.xml").find("<Faktura"), std::string::npos);
    click("#attach-file");
    ASSERT_TRUE(wait_for("document.querySelector('#attachments li') !== null")) << text_of("#notice");
    EXPECT_EQ(invoke("get_invoice_details", {{"id", id}})["ok"]["attachments"].size(), 1u);
    click("#attachments li button.small");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelector('#attachments li') === null"));
    menu("recurring");
    ASSERT_TRUE(wait_for("document.querySelector('.recurring-form') !== null"));
    expect_plain_page("recurring");
    click(".recurring-form button[type=submit]");
    EXPECT_TRUE(wait_for("document.querySelector('.recurring-form') === null"));
    EXPECT_EQ(invoke("list_recurring_invoices")["ok"].size(), 1u);

    // Copied into a new draft, which opens in the editor with the original's payment term, kept.
    menu("copy");
    ASSERT_TRUE(wait_for("document.getElementById('invoice-form') !== null"));
    listed = invoke("list_invoices")["ok"];
    ASSERT_EQ(listed.size(), 2u);
    // The order of the list is not relied on: the copy is whichever of the two invoices does not
    // have the original's id.
    const auto copied = listed[0]["id"] == id ? listed[1] : listed[0];
    // The copy is dated today, so its due date is counted from today and not taken over from the
    // original. The expected day is computed with the page's own functions, so both sides mean the
    // same calendar day.
    EXPECT_EQ(copied["due_date"],
              run("const f = await import('/js/lib/format.js'); return f.addDays(f.todayIso(), 14);"));
    EXPECT_TRUE(wait_for("document.getElementById('term_days')?.value === '14'"));

    // Deleted from the list, only after the confirmation.
    click("#nav button[data-area=invoices]");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 2"));
    expect_plain_page("list");
    screenshots("invoice-list");
    // The list read after copying is still valid here, as nothing has been stored since. The
    // original is ready to send by now, so the draft among the two must be the copy.
    const auto copy = listed[0]["ksef_status"] == "draft" ? listed[0] : listed[1];
    const std::string row = fmt::format("#invoice-list tr[data-id='{}']", copy["id"].get<std::int64_t>());
    click(row + " .menu > button");
    click(row + " .menu-list [data-action=delete]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
    expect_plain_page("confirmation");
    // The keyboard starts on "cancel", and Escape closes the question.
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.confirm === 'no'"));
    // Closing the question with Escape must count as a refusal, which is why the invoices are
    // counted again right after it and must still be two.
    press(GDK_KEY_Escape);
    EXPECT_TRUE(wait_for("document.querySelector('.dialog') === null"));
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 2u);
    click(row + " .menu > button");
    click(row + " .menu-list [data-action=delete]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 1"));
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 1u);

    // The other rebuilt pages, with the road's data in them.
    for (const char* page : {"dashboard", "received"}) {
        navigate(page);
        expect_plain_page(page);
        screenshots(std::string("page-") + page);
    }
    // A finalised invoice is not edited; its editor says so.
    navigate(fmt::format("invoices/{}/edit", id));
    expect_plain_page("finalised editor");
    navigate("invoices/new");
    expect_plain_page("new invoice");
}

TEST_F(WindowTest, EditorChecksBesideFieldsAndGuardsUnsavedChanges) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices/new");
    // Saved empty: each complaint stands beside its field or line.
    click("#invoice-save");
    EXPECT_TRUE(wait_for("document.querySelector('[data-field=contractor_id] .field-error')?.textContent !== ''"));
    EXPECT_EQ(text_when("[data-field=contractor_id] .field-error", "Wybierz nabywcę z listy lub wpisz jego dane."),
              "Wybierz nabywcę z listy lub wpisz jego dane.");
    EXPECT_EQ(text_when("#invoice-lines tr[data-line='1'] td:nth-child(2) .cell-error", "Podaj nazwę."),
              "Podaj nazwę.");
    EXPECT_EQ(text_when("#invoice-lines tr[data-line='1'] td:nth-child(5) .cell-error", "Podaj cenę, np. 99,90."),
              "Podaj cenę, np. 99,90.");
    // No payment method has been chosen, so this complaint shows that a new invoice starts with a
    // transfer, and the company made for this test has no bank account to offer.
    EXPECT_EQ(
        text_when("[data-field=bank_account_id] .field-error", "Przelew wymaga rachunku bankowego — wybierz konto."),
        "Przelew wymaga rachunku bankowego — wybierz konto.");
    EXPECT_EQ(invoke("list_invoices")["ok"].size(), 0u);
    screenshots("editor-errors");

    // A typed buyer with a bad NIP is refused beside the NIP; a hyphenated good one is stored normalised.
    click("input[name=buyer][value=typed]");
    fill("#contractor_name", "Beta");
    // The weights 6, 5, 7, 2, 3, 4, 5, 6, 7 applied to the first nine digits give 118, and 118 mod
    // 11 is 8. The number is therefore valid when it ends in 8, as below, and refused when it ends
    // in 9.
    type_into("#contractor_nip", "123-456-32-19");
    // Cash needs no bank account. With the name and the price filled in too, the NIP is the only
    // thing left for the form to refuse.
    fill("#payment_method", "cash");
    fill("#invoice-lines tr[data-line='1'] input[name=name]", "Usługa");
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "10,5");
    click("#invoice-save");
    EXPECT_EQ(text_when("[data-field=contractor_nip] .field-error", "NIP ma 10 cyfr i poprawną cyfrę kontrolną."),
              "NIP ma 10 cyfr i poprawną cyfrę kontrolną.");
    type_into("#contractor_nip", "123-456-32-18");

    // Leaving with unsaved changes asks first; staying keeps the form.
    click("#nav button[data-area=dashboard]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
    // The "no" button answers the question about leaving, so the form must still be there with
    // what was typed. The same form is then saved without anything being typed again.
    click(".dialog [data-confirm=no]");
    EXPECT_EQ(run("return document.getElementById('contractor_name')?.value ?? null;"), "Beta");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    auto saved = invoke("list_invoices")["ok"];
    ASSERT_EQ(saved.size(), 1u);
    auto details = invoke("get_invoice_details", {{"id", saved[0]["id"]}})["ok"];
    EXPECT_EQ(details["contractor_snapshot"]["nip"], "1234563218");
    EXPECT_DOUBLE_EQ(details["line_items"][0]["unit_net_price"].get<double>(), 10.5);
    // Saved: leaving asks nothing.
    click("#nav button[data-area=dashboard]");
    EXPECT_TRUE(wait_for("document.querySelector('.page')?.dataset.area === 'dashboard'"));
    // The save must have cleared the mark of unsaved changes; otherwise this second departure
    // would ask as the first one did.
    EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true);
}

// The number a new invoice will get, as its hint and the numbering page
// propose it, is one no invoice has yet, whatever that invoice's date.
TEST_F(WindowTest, TheProposedNumberIsAFreeOne) {
    ASSERT_TRUE(create_company_alfa());
    const auto next = invoke("get_next_invoice_number")["ok"].get<std::string>();
    const auto today = run("return (await import('/js/lib/format.js')).todayIso();").get<std::string>();
    // Only the year is changed and the rest of the date is kept: 2026-11-02 becomes 2027-11-02. A
    // search for used numbers that looked only at this year's invoices would miss this one and
    // propose its number again.
    const auto next_year = std::to_string(std::stoi(today.substr(0, 4)) + 1) + today.substr(4);
    // An invoice brought in from a file with that very number, dated a year ahead.
    ASSERT_TRUE(invoke("create_invoice",
                       {{"payload",
                         {{"issue_date", next_year},
                          {"invoice_number", next},
                          {"payment_method", "cash"},
                          {"contractor_name", "Beta"},
                          {"line_items",
                           {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}}}})
                    .contains("ok"));
    navigate("invoices/new");
    // The number of a new company's first invoice ends in the three digits 001, so the one after
    // it is built by replacing the last three characters with 002.
    const auto following = next.substr(0, next.size() - 3) + "002";
    EXPECT_EQ(text_when("[data-field=invoice_number] .hint", "Nadany przy zapisie, np. " + following + "."),
              "Nadany przy zapisie, np. " + following + ".");
    navigate("company/" + std::to_string(invoke("list_companies")["ok"][0]["id"].get<std::int64_t>()) + "/numbering");
    // The field holds the bare sequence, 2, while the example beside it shows the full number with
    // its leading zeros.
    EXPECT_TRUE(wait_for("document.getElementById('next_invoice_sequence')?.value === '2'"))
        << run("return document.getElementById('next_invoice_sequence')?.value ?? null;");
    EXPECT_EQ(text_when("#invoice-number-example", "Przykład: " + following), "Przykład: " + following);
    navigate("invoices/new");
    // A new line takes the keyboard, where the user goes on typing.
    click("#add-line");
    EXPECT_TRUE(wait_for("document.activeElement === document.querySelector(\"#invoice-lines tr[data-line='2'] "
                         "input[name=name]\")"));
}

// A month long past is picked from the list, not typed as two dates.
TEST_F(WindowTest, TheListShowsAPickedMonth) {
    ASSERT_TRUE(create_company_alfa());
    // Gives the tenth day of last month and of the month before it, in that order. The day is
    // fixed because one that the earlier month lacks would roll over: 31 February becomes a day in
    // March. In January the month index goes below zero, which Date turns into the end of the
    // previous year.
    const auto months = run(R"(const f = await import('/js/lib/format.js');
        const now = new Date();
        return [1, 2].map(back => f.isoDate(new Date(now.getFullYear(), now.getMonth() - back, 10)));)");
    std::vector<std::int64_t> ids;
    for (const auto& day : months) {
        auto made = invoke(
            "create_invoice",
            {{"payload",
              {{"issue_date", day},
               {"payment_method", "cash"},
               {"contractor_name", "Beta"},
               {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}}}});
        ASSERT_TRUE(made.contains("ok")) << made;
        ids.push_back(made["ok"]["invoice"]["id"].get<std::int64_t>());
    }
    navigate("invoices");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#invoice-list tbody tr').length === 2"));
    fill("#invoice-period", "month");
    // The first seven characters of the date are its year and month, which is the form the month
    // field takes. The older of the two months is picked, so the list has to change to the invoice
    // whose id is ids[1].
    fill("#invoice-month", months[1].get<std::string>().substr(0, 7));
    EXPECT_TRUE(wait_for(fmt::format("document.querySelectorAll('#invoice-list tbody tr').length === 1 && "
                                     "document.querySelector('#invoice-list tbody tr').dataset.id === '{}'",
                                     ids[1])));
    expect_plain_page("picked month");
}

TEST_F(WindowTest, EditorMakesACorrectionWithGrossPricesAndAFurtherParty) {
    ASSERT_TRUE(create_company_alfa());
    auto buyer =
        invoke("create_contractor", {{"payload", {{"name", "Beta"}, {"nip", "1234563218"}, {"city", "Kraków"}}}});
    ASSERT_TRUE(buyer.contains("ok")) << buyer;
    const auto buyer_id = buyer["ok"]["id"].get<std::int64_t>();
    auto original = invoke(
        "create_invoice",
        {{"payload",
          {{"issue_date", "2026-11-02"},
           {"payment_method", "cash"},
           {"contractor_id", buyer_id},
           {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 200}, {"vat_rate", "23"}}}}}}});
    ASSERT_TRUE(original.contains("ok")) << original;
    const auto original_id = original["ok"]["invoice"]["id"].get<std::int64_t>();
    // KSeF has accepted it: a correction may name it.
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20261102-0000AB-CD' "
                    "WHERE id = {}",
                    original_id));

    navigate("invoices/new");
    fill("#invoice_type", "VAT_CORRECTING");
    fill("#contractor_id", std::to_string(buyer_id));
    ASSERT_TRUE(wait_for("document.querySelector('#original_invoice_ids input[type=checkbox]') !== null"));
    click("#original_invoice_ids input[type=checkbox]");
    // The box is waited for in its checked state, so the fields below are filled only after the
    // form has taken in the choice.
    ASSERT_TRUE(wait_for("document.querySelector('#original_invoice_ids input[type=checkbox]')?.checked === true"));
    fill("#correction_reason", "Obniżka ceny");
    fill("#payment_method", "cash");
    // Clicks whichever price mode is not selected. A new invoice takes net prices, so this turns
    // the form to gross ones.
    click("input[name=price_mode]:not(:checked)");
    fill("#invoice-lines tr[data-line='1'] input[name=name]", "Usługa po obniżce");
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "123");
    // The typed 123 is now a gross price: with 23% VAT the net is 123 / 1.23 = 100. The same 100
    // must be stored as the line's net unit price below.
    EXPECT_EQ(text_when("#invoice-totals [data-total=net]", "netto 100,00 PLN"), "netto 100,00 PLN");
    click("#add-party");
    // Further parties are counted from 0 in their ids, unlike the invoice lines, whose data-line
    // starts at 1.
    fill("#party-0-name", "Oddział Kraków");
    fill("#party-0-role", "2");
    expect_plain_page("correction editor");
    screenshots("editor-correction");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    expect_plain_page("correction");
    // The original counts as accepted, so the filter for drafts leaves only the correction.
    auto listed = invoke("list_invoices", {{"ksefStatuses", {"draft"}}})["ok"];
    ASSERT_EQ(listed.size(), 1u);
    auto details = invoke("get_invoice_details", {{"id", listed[0]["id"]}})["ok"];
    EXPECT_EQ(details["invoice"]["invoice_type"], "VAT_CORRECTING");
    EXPECT_EQ(details["invoice"]["correction_reason"], "Obniżka ceny");
    ASSERT_EQ(details["correction_links"].size(), 1u) << details;
    EXPECT_EQ(details["correction_links"][0]["original_invoice_id"], original_id);
    EXPECT_EQ(details["line_items"][0]["calc_mode"], "w_stu");
    EXPECT_DOUBLE_EQ(details["line_items"][0]["unit_net_price"].get<double>(), 100);
    ASSERT_EQ(details["additional_subjects"].size(), 1u);
    EXPECT_EQ(details["additional_subjects"][0]["name"], "Oddział Kraków");
    EXPECT_EQ(details["additional_subjects"][0]["rola"], 2);
}

TEST_F(WindowTest, EditorStartsFromATemplateAndSettlesAnAdvance) {
    ASSERT_TRUE(create_company_alfa());
    auto buyer =
        invoke("create_contractor", {{"payload", {{"name", "Beta"}, {"nip", "1234563218"}, {"city", "Kraków"}}}});
    ASSERT_TRUE(buyer.contains("ok")) << buyer;
    const auto buyer_id = buyer["ok"]["id"].get<std::int64_t>();
    auto made = invoke(
        "create_invoice_template",
        {{"payload",
          {{"name", "Abonament"},
           {"contractor_id", buyer_id},
           {"payment_method", "cash"},
           {"payment_days", 30},
           {"line_items", {{{"name", "Abonament"}, {"quantity", 1}, {"unit_net_price", 500}, {"vat_rate", "23"}}}}}}});
    ASSERT_TRUE(made.contains("ok")) << made;
    auto advance = invoke(
        "create_invoice",
        {{"payload",
          {{"issue_date", "2026-11-02"},
           {"invoice_type", "ADVANCE"},
           {"payment_method", "cash"},
           {"contractor_id", buyer_id},
           {"line_items", {{{"name", "Zaliczka"}, {"quantity", 1}, {"unit_net_price", 1000}, {"vat_rate", "23"}}}}}}});
    ASSERT_TRUE(advance.contains("ok")) << advance;
    const auto advance_id = advance["ok"]["invoice"]["id"].get<std::int64_t>();
    // As a correction needs an accepted original, the settlement here is given an advance that
    // KSeF has accepted, again set directly and before the editor opens.
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20261102-0000AA-BB' "
                    "WHERE id = {}",
                    advance_id));

    // The template fills the buyer, the payment and the lines.
    navigate("invoices/new");
    // Choosing the template fills the form some time later, so the line's name is waited for
    // before the other fields are read. Those values are compared as text, because that is what
    // form fields hold.
    fill("#template_id", std::to_string(made["ok"]["id"].get<std::int64_t>()));
    ASSERT_TRUE(wait_for("document.querySelector(\"#invoice-lines input[name=name]\").value === 'Abonament'"));
    EXPECT_EQ(run("return [document.getElementById('contractor_id').value, document.getElementById('term_days').value, "
                  "document.getElementById('payment_method').value];"),
              json({std::to_string(buyer_id), "30", "cash"}));

    // Made a settlement of the advance; the advance's deduction comes from the stored advance.
    fill("#invoice_type", "SETTLEMENT");
    ASSERT_TRUE(wait_for("document.querySelector('#advance_invoice_ids input[type=checkbox]') !== null"));
    click("#advance_invoice_ids input[type=checkbox]");
    ASSERT_TRUE(wait_for("document.querySelector('#advance_invoice_ids input[type=checkbox]')?.checked === true"));
    // Replaces the 500 that came from the template, so that the settlement is larger than the 1000
    // already paid in advance.
    type_into("#invoice-lines tr[data-line='1'] input[name=price]", "1500");
    expect_plain_page("settlement editor");
    click("#invoice-save");
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null")) << text_of("#invoice-form");
    expect_plain_page("settlement");
    auto listed = invoke("list_invoices", {{"ksefStatuses", {"draft"}}})["ok"];
    ASSERT_EQ(listed.size(), 1u);
    auto details = invoke("get_invoice_details", {{"id", listed[0]["id"]}})["ok"];
    EXPECT_EQ(details["invoice"]["invoice_type"], "SETTLEMENT");
    ASSERT_EQ(details["advance_links"].size(), 1u) << details;
    EXPECT_EQ(details["advance_links"][0]["advance_invoice_id"], advance_id);
    // One line was typed, and the second is the deduction of the advance, added by the program.
    // That leaves 1500 − 1000 = 500 net.
    ASSERT_EQ(details["line_items"].size(), 2u);
    EXPECT_DOUBLE_EQ(details["invoice"]["net_total"].get<double>(), 500);
}

TEST_F(WindowTest, PolishFormatsReadAndWrite) {
    auto out = run(R"(const f = await import('/js/lib/format.js');
        return { money: [f.formatMoney(1234567.5, 'PLN'), f.formatMoney(-0.004), f.formatMoney(1000), f.formatMoney(0.125)],
                 halves: [1.005, 0.285, 7 * 0.145, 0.05 * 0.7, 3 * 1.115, -1.005, 0.125, 0.005, 1.0049999, 10 / 3, 2.5]
                     .map(f.round2).concat([f.formatMoney(1.005), f.formatMoney(7 * 0.145)]),
                 read: [f.parseDecimal('1 234,56'), f.parseDecimal('1234.5'), f.parseDecimal(''), isNaN(f.parseDecimal('12,3,4'))],
                 dates: [f.parseDate('15.1.2027'), f.parseDate('2027-01-15'), f.parseDate('31.02.2027'), f.parseDate(''), f.formatDate('2027-01-15')],
                 nip: [f.normalizeNip('PL 526-025-02-74'), f.isValidNip('5260250274'), f.isValidNip('5260250275')],
                 account: f.formatAccount('61109010140000071219812874') };)");
    // Thousands are parted by the narrow no-break space U+202F, also in a number of only four
    // digits. A tiny negative amount is shown as zero without a minus sign, and the currency is
    // left out when none is given.
    EXPECT_EQ(out["money"], json({"1\u202f234\u202f567,50 PLN", "0,00", "1\u202f000,00", "0,13"}));
    // Half a grosz goes up on the value as written, also where its double lies below the half.
    EXPECT_EQ(out["halves"], json({1.01, 0.29, 1.02, 0.04, 3.35, -1.01, 0.13, 0.01, 1.0, 3.33, 2.5, "1,01", "1,02"}));
    // An empty text reads as null and a malformed one as NaN. The script turns the latter into a
    // boolean with isNaN, because JSON has no NaN and would carry it as null, the same as the
    // empty one.
    EXPECT_EQ(out["read"], json({1234.56, 1234.5, nullptr, true}));
    // A day that does not exist, such as 31 February, reads as null, while an empty field stays an
    // empty text, so a caller can tell a wrong date from a missing one.
    EXPECT_EQ(out["dates"], json({"2027-01-15", "2027-01-15", nullptr, "", "15.01.2027"}));
    EXPECT_EQ(out["nip"], json({"5260250274", true, false}));
    EXPECT_EQ(out["account"], "61 1090 1014 0000 0712 1981 2874");

    // The back-end's failures as the user reads them: by their kind, beside the field or line they name.
    auto errors = run(R"(const { invoke } = await import('/js/bridge.js');
        const { readError } = await import('/js/lib/errors.js');
        const failed = (cmd, args) => invoke(cmd, args).then(() => 'answered', readError);
        const line = (rate) => ({ name: '', quantity: 1, unit_net_price: 10, vat_rate: rate });
        return [await failed('compute_invoice_amounts', { lines: [line('23'), line('99')] }),
                await failed('finalize_invoice', { invoiceId: '5' }),
                readError({ message: 'Nie udało się rozpocząć eksportu KSeF: Brak połączenia z KSeF.', kind: 'NETWORK' }, { service: 'KSeF' }),
                readError({ message: 'KSeF jest chwilowo niedostępny (HTTP 503).', kind: 'HTTP', httpStatus: 503 }, { service: 'KSeF' }),
                readError({ code: 'NO_BANK_ACCOUNT', message: 'Faktura nie zawiera numeru rachunku bankowego.', kind: 'NO_BANK_ACCOUNT' })];)");
    ASSERT_TRUE(errors.size() == 5u && errors[0].is_object() && errors[1].is_object()) << errors;
    EXPECT_EQ(errors[0]["field"], "lines.2.vat_rate") << errors[0];
    EXPECT_EQ(errors[0]["line"], 2) << errors[0];
    EXPECT_TRUE(errors[0]["text"].get<std::string>().starts_with("pozycja 2: ")) << errors[0];
    EXPECT_EQ(errors[1]["field"], "invoiceId") << errors[1];
    EXPECT_EQ(errors[1]["text"], "Nieprawidłowa wartość.") << errors[1];
    // The whole object is compared, so nothing else may be in it. The text keeps only the cause
    // and adds advice, and the full message moves to the details.
    EXPECT_EQ(errors[2],
              json::parse(R"({"text": "Brak połączenia z KSeF. Sprawdź połączenie z internetem i spróbuj ponownie.",
        "details": "Nie udało się rozpocząć eksportu KSeF: Brak połączenia z KSeF."})"));
    EXPECT_EQ(errors[3]["text"], "KSeF jest chwilowo niedostępny. Spróbuj ponownie za kilka minut.");
    // This message is fit to be shown as it is, so it is the text, and no details are added that
    // would only repeat it.
    EXPECT_EQ(errors[4], json::parse(R"({"text": "Faktura nie zawiera numeru rachunku bankowego."})"));
}

// A thousand invoices: the first page at once, then filtered, sorted and paged.
TEST_F(WindowTest, AThousandInvoicesFilteredSortedPaged) {
    ASSERT_TRUE(create_company_alfa());
    // One invoice is made through the command, so that a complete and valid row exists. The others
    // are copied from it in the database with some columns replaced, which spares a thousand
    // calls.
    auto first = invoke(
        "create_invoice",
        {{"payload",
          {{"issue_date", "2026-11-02"},
           {"payment_method", "cash"},
           {"contractor_name", "Odbiorca"},
           {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}}}});
    ASSERT_TRUE(first.contains("ok")) << first;
    {
        // The values are SQL expressions worked out for each copy from its number n, not plain
        // values, so a text needs its own single quotes inside. The dates run over 330 days from
        // the start of the month eleven months ago, and as eleven months have at least 334 days,
        // none reaches the current month.
        const std::map<std::string, std::string> dated = {
            {"issue_date", "date('now', 'localtime', 'start of month', '-11 months', '+' || (n % 330) || ' days')"},
            {"sale_date", "date('now', 'localtime', 'start of month', '-11 months', '+' || (n % 330) || ' days')"},
            {"net_total", "n"},
            {"vat_total", "round(n * 0.23, 2)"},
            {"gross_total", "round(n * 1.23, 2)"},
        };
        // 999 issued: numbered, dated across the year, every fifth paid,
        // every seventh for another buyer, every third accepted by KSeF.
        auto issued = dated;
        issued.insert({
            {"invoice_number", "'FV/' || n || '/2026'"},
            {"internal_is_paid", "n % 5 = 0"},
            {"contractor_name", "CASE WHEN n % 7 = 0 THEN 'Gamma' ELSE 'Odbiorca' END"},
            {"ksef_status", "CASE WHEN n % 3 = 0 THEN 'accepted' ELSE 'draft' END"},
            {"ksef_number", "CASE WHEN n % 3 = 0 THEN '5260250274-20260101-' || printf('%06d', n) ELSE NULL END"},
        });
        // Numbers 2 to 1000 are 999 copies, which with the invoice made above give the 1000
        // counted below.
        copy_first_invoice(2, 1000, issued);
        // And 20 received from KSeF, half of them paid.
        auto received = dated;
        received.insert({
            {"direction", "'received'"},
            {"invoice_number", "'FZ/' || n"},
            {"internal_is_paid", "n % 2 = 0"},
            {"contractor_name", "'Dostawca ' || (n % 4)"},
            {"ksef_status", "'synced'"},
            {"ksef_number", "'1234563218-20260101-' || printf('%06d', n)"},
        });
        // Of the 20 numbers from 1001 to 1020 ten are even, so ten are paid and ten are left for
        // the unpaid filter at the end.
        copy_first_invoice(1001, 1020, received);
    }
    // The received invoices lie in the same table, so this count also shows that the filter by
    // direction leaves them out.
    ASSERT_EQ(invoke("list_invoices", {{"direction", "issued"}})["ok"].size(), 1000u);

    // From the click to the first page's rows: read on the click, and read
    // ahead while the dashboard was shown.
    auto first_page = [&](bool read_ahead) {
        // A sync's word drops the rows the page holds.
        if (!read_ahead) run("window.tolvkaEvent('invoice:received-from-sync', 'null');");
        return run(R"(const t0 = performance.now();
            document.querySelector('#nav button[data-area=invoices]').click();
            while (document.querySelectorAll('#invoice-list tbody tr').length === 0) await new Promise(r => setTimeout(r, 1));
            return { ms: performance.now() - t0, rows: document.querySelectorAll('#invoice-list tbody tr').length,
                     pager: document.querySelector('.pager .page-of').textContent };)");
    };
    navigate("dashboard");
    auto cold = first_page(false);
    navigate("dashboard");
    auto timing = first_page(true);
    // The times are recorded in the test's report and printed, but no limit is set on them, so a
    // slow machine does not fail the test.
    RecordProperty("first_page_ms_read_on_click", std::to_string(cold["ms"].get<double>()));
    RecordProperty("first_page_ms_read_ahead", std::to_string(timing["ms"].get<double>()));
    std::printf("first page of 1000 invoices: %.1f ms read on the click, %.1f ms read ahead\n",
                cold["ms"].get<double>(), timing["ms"].get<double>());
    // A page holds 25 rows, and 1000 / 25 gives the 40 pages that the pager announces.
    EXPECT_EQ(cold["rows"], 25);
    EXPECT_EQ(timing["rows"], 25);
    EXPECT_EQ(timing["pager"], "Strona 1 z 40");
    screenshots("invoice-list-1000");

    // Sorted by gross amount, largest first.
    click("th [data-sort=gross_total]");
    click("th [data-sort=gross_total]");
    EXPECT_TRUE(wait_for("document.querySelector('#invoice-list tbody tr .number')?.textContent === 'FV/1000/2026'"));
    // Paged.
    click(".pager button[aria-label='Następna strona']");
    EXPECT_TRUE(wait_for("document.querySelector('.pager .page-of').textContent === 'Strona 2 z 40'"));
    // The gross amount grows with n, so the first page holds 1000 down to 976 and the second
    // begins with 975.
    EXPECT_EQ(run("return document.querySelector('#invoice-list tbody tr .number').textContent;"), "FV/975/2026");
    // Filtered: a buyer's name typed into the search, then the paid ones, then KSeF's accepted ones.
    type_into("#invoice-search", "gamma");
    // The filters add up, and the counts follow from the numbers: up to 1000 there are 142
    // multiples of 7 (Gamma), 28 of 35 (paid as well) and 9 of 105 (accepted as well). The search
    // is typed in lower case and must still find "Gamma". The noun changes with the number, "142
    // faktury" but "28 faktur".
    EXPECT_TRUE(wait_for("document.getElementById('invoice-totals').innerText.startsWith('142 faktury')"));
    fill("#invoice-paid", "paid");
    EXPECT_TRUE(wait_for("document.getElementById('invoice-totals').innerText.startsWith('28 faktur')"));
    fill("#invoice-status", "accepted");
    EXPECT_TRUE(wait_for("document.getElementById('invoice-totals').innerText.startsWith('9 faktur')"));
    EXPECT_EQ(run("return document.querySelectorAll('#invoice-list tbody tr').length;"), 9);
    // Nine rows fit on one page, so the pager must be gone altogether.
    EXPECT_EQ(run("return document.querySelector('.pager') === null;"), true);
    screenshots("invoice-list-filtered");

    // The year's figures on the dashboard and the received invoices beside them.
    navigate("dashboard");
    EXPECT_EQ(run("return document.querySelectorAll('.chart rect.bar').length;"), 36);
    expect_plain_page("dashboard");
    screenshots("dashboard-year");
    navigate("received");
    EXPECT_TRUE(wait_for("document.getElementById('received-totals')?.innerText.startsWith('20 faktur')"));
    fill("#received-paid", "unpaid");
    EXPECT_TRUE(wait_for("document.getElementById('received-totals').innerText.startsWith('10 faktur')"));
    expect_plain_page("received");
    screenshots("received-year");
}

// "Niezapłacone" lists what the buyer still owes, as the rows' badges tell
// it: a correction owing a refund and one leaving nothing to pay stay out.
TEST_F(WindowTest, TheUnpaidFilterLeavesOutRefundsAndSettledCorrections) {
    ASSERT_TRUE(create_company_alfa());
    const auto company = invoke("get_active_company")["ok"]["id"].get<std::int64_t>();
    // The rows are inserted directly, with a gross of 123, −50 and 0, and none of them is marked
    // as paid. A filter that looked only at that mark would list all three. The net repeats the
    // gross, as the VAT is set to 0.
    for (const auto& [number, type, gross] :
         {std::tuple{"FV/1/2026", "VAT", 123.0}, std::tuple{"KOR/1/2026", "VAT_CORRECTING", -50.0},
          std::tuple{"KOR/2/2026", "VAT_CORRECTING", 0.0}})
        sql(fmt::format("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, "
                        "invoice_type, company_id, currency_code, net_total, vat_total, gross_total, contractor_name) "
                        "VALUES ('{}', date('now'), 'issued', 'accepted', 'invoice', '{}', {}, 'PLN', {}, 0, {}, "
                        "'Beta')",
                        number, type, company, gross, gross));
    navigate("invoices");
    // Joins the numbers shown into one text, so a single comparison covers which rows there are,
    // how many and in what order. It serves both as the condition to wait for and, after "return",
    // as the message when the wait fails.
    const std::string numbers =
        "[...document.querySelectorAll('#invoice-list tbody tr .number')].map(n => n.textContent).join(' ')";
    // All three have the same date, so the one inserted last is expected first. Seeing them all
    // here also proves that it is the filter below that removes the corrections.
    EXPECT_TRUE(wait_for(numbers + " === 'KOR/2/2026 KOR/1/2026 FV/1/2026'")) << run("return " + numbers + ";");
    fill("#invoice-paid", "unpaid");
    EXPECT_TRUE(wait_for(numbers + " === 'FV/1/2026'")) << run("return " + numbers + ";");
    // The badge on the remaining row must agree with the filter that let it through.
    EXPECT_EQ(run("return document.querySelector('#invoice-list tbody tr').innerText.includes('niezapłacona');"), true);
}

} // namespace
