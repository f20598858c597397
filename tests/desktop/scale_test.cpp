// The lists at the size of a business's whole history: 100,000 issued and
// 20,000 received invoices over ten years. The first page after a click on
// a fresh start and a saved change shown in the list must come; their times
// are printed and recorded, and bounded only against a hang (the release
// benchmark bench/window_list_bench.cpp holds the real targets). The web
// process's peak memory is held to its bound; then the whole history is
// chosen and counted.
#include <unistd.h>

#include "desktop/area_steps.hpp"

namespace {

using namespace window_test;

// Far beyond any machine CI may run on, under the sanitizers: only a page
// that never comes, or that waits for the whole history, goes past it.
constexpr double hang_ms = 30'000;

// The peak resident memory (VmHWM) of a process, in MB; 0 when unreadable.
double peak_mb(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The web view's page process: the child of this one that WebKit names so.
pid_t web_process() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!std::ranges::all_of(name, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
            return std::stoi(name);
    }
    return 0;
}

class ScaleTest : public AreaWindowTest {
  protected:
    // From the click on the area to its list's first rows: milliseconds and rows shown.
    json first_page(const std::string& area, const std::string& list) {
        return run(fmt::format(R"(const t0 = performance.now();
            document.querySelector('#nav button[data-area={}]').click();
            while (document.querySelectorAll('#{} tbody tr').length === 0) await new Promise(r => setTimeout(r, 1));
            return {{ ms: performance.now() - t0, rows: document.querySelectorAll('#{} tbody tr').length }};)",
                               area, list, list));
    }

    std::int64_t count(const std::string& where) {
        auto environment = db::parse_ksef_environment(invoke("get_current_environment")["ok"].get<std::string>());
        auto connection = db::Connection::open({.path = app_data_dir() / startup::database_file_name(*environment)});
        return MUST(connection->query_one("SELECT count(*) FROM invoices WHERE " + where,
                                          [](const db::Row& row) { return row.get_at<std::int64_t>(0); }));
    }
};

TEST_F(ScaleTest, TenYearsOfInvoicesOpenAndFollowASave) {
    ASSERT_TRUE(create_company_alfa());
    // The one invoice issued today; the copies go back day by day from yesterday.
    const json invoice = create_invoice(add_buyer(), {{"contractor_name", "Beta"}});
    ASSERT_TRUE(invoice.contains("id") && invoice.contains("issue_date")) << invoice;
    const std::string today = invoice["issue_date"];
    const auto dated = [&](int days) {
        const std::string date = fmt::format("date('{}', '-' || (1 + n % {}) || ' days')", today, days);
        return std::map<std::string, std::string>{{"issue_date", date},
                                                  {"sale_date", date},
                                                  {"due_date", date},
                                                  {"net_total", "n % 5000"},
                                                  {"gross_total", "round((n % 5000) * 1.23, 2)"}};
    };
    auto issued = dated(3650);
    issued.insert(
        {{"invoice_number", "'FV/' || n"}, {"ksef_status", "CASE WHEN n % 3 = 0 THEN 'accepted' ELSE 'local' END"}});
    copy_first_invoice(2, 100'000, issued);
    auto received = dated(3650);
    received.insert({{"direction", "'received'"},
                     {"invoice_number", "'FZ/' || n"},
                     {"contractor_name", "'Dostawca ' || (n % 40)"},
                     {"ksef_status", "'synced'"}});
    copy_first_invoice(100'001, 120'000, received);
    ASSERT_EQ(count("direction = 'issued'"), 100'000);
    ASSERT_EQ(count("direction = 'received'"), 20'000);

    // A fresh start, then a click on each list: the first page of 25 rows at once.
    restart();
    const std::string since =
        run("const now = new Date(); return (await import('/js/lib/format.js')).isoDate(new Date(now.getFullYear(), "
            "now.getMonth() - 11, 1));");
    const auto issued_page = first_page("invoices", "invoice-list");
    const auto received_page = first_page("received", "received-list");
    ASSERT_TRUE(issued_page.contains("ms") && received_page.contains("ms")) << issued_page << received_page;
    std::printf("first page of 100,000 issued: %.1f ms; of 20,000 received: %.1f ms\n", issued_page["ms"].get<double>(),
                received_page["ms"].get<double>());
    RecordProperty("first_page_ms_issued", std::to_string(issued_page["ms"].get<double>()));
    RecordProperty("first_page_ms_received", std::to_string(received_page["ms"].get<double>()));
    EXPECT_EQ(issued_page["rows"], 25);
    EXPECT_EQ(received_page["rows"], 25);
    EXPECT_LT(issued_page["ms"].get<double>(), hang_ms);
    EXPECT_LT(received_page["ms"].get<double>(), hang_ms);
    // The lists open on the last twelve months, all of them counted.
    const auto received_count = count("direction = 'received' AND issue_date >= '" + since + "'");
    EXPECT_TRUE(wait_for(
        fmt::format("document.getElementById('received-totals')?.innerText.startsWith('{} ')", received_count)))
        << text_of("#received-totals") << " / " << received_count;
    EXPECT_EQ(run("return document.getElementById('received-period').value;"), "last-12-months");

    // A change saved while the list is shown: the row reads its new buyer
    // soon after the save answers, and the list keeps its count.
    navigate("invoices");
    const auto issued_count = count("direction = 'issued' AND issue_date >= '" + since + "'");
    ASSERT_TRUE(
        wait_for(fmt::format("document.getElementById('invoice-totals')?.innerText.startsWith('{} ')", issued_count)))
        << text_of("#invoice-totals") << " / " << issued_count;
    json payload = json::parse(R"({"payment_method": "cash", "contractor_name": "Beta Nowa",
        "line_items": [{"name": "Usługa", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"}]})");
    payload["issue_date"] = today;
    payload["invoice_number"] = "FV/2026/NOWA";
    const auto saved =
        run(fmt::format(R"(const {{ invoke }} = await import('/js/bridge.js');
        const row = () => document.querySelector('#invoice-list tbody tr[data-id="{}"]');
        if (!row() || row().innerText.includes('Beta Nowa')) return null;
        const t0 = performance.now();
        await invoke('update_invoice', {{ id: {}, payload: {} }});
        const t1 = performance.now();
        while (!row()?.innerText.includes('Beta Nowa')) await new Promise(r => setTimeout(r, 1));
        return {{ save_ms: t1 - t0, shown_ms: performance.now() - t1}};)",
                        invoice["id"].get<std::int64_t>(), invoice["id"].get<std::int64_t>(), payload.dump()));
    ASSERT_TRUE(saved.contains("shown_ms")) << saved;
    std::printf("save: %.1f ms, then shown in the list after %.1f ms\n", saved["save_ms"].get<double>(),
                saved["shown_ms"].get<double>());
    RecordProperty("saved_change_shown_ms", std::to_string(saved["shown_ms"].get<double>()));
    EXPECT_LT(saved["shown_ms"].get<double>(), hang_ms);
    EXPECT_TRUE(text_of("#invoice-totals").get<std::string>().starts_with(std::to_string(issued_count) + " "));
    // The peak of the page's process while the lists were used; the
    // screenshots below render the page four times over and come after.
    const double web = peak_mb(web_process()), desktop = peak_mb(getpid());
    std::printf("peak resident memory: web process %.0f MB, desktop process %.0f MB (under the sanitizers)\n", web,
                desktop);
    RecordProperty("web_process_peak_mb", std::to_string(web));
    EXPECT_GT(web, 0);
    EXPECT_LT(web, 400);

    // "Cały okres": the whole history comes chunk after chunk and is counted
    // once all of it is in. The page then holds every row; its process's peak
    // is reported, not held to the bound.
    fill("#invoice-period", "");
    const auto whole = std::chrono::steady_clock::now();
    // In waits of the fixture's length, each within its bound for one page
    // script: six minutes in all, where a loaded two-core machine under the
    // sanitizers took two.
    bool counted = false;
    for (int wait = 0; wait < 36 && !counted; ++wait)
        counted = wait_for("document.querySelector('#invoice-totals')?.innerText.startsWith('100000 ')");
    EXPECT_TRUE(counted) << text_of("#invoice-totals");
    const double whole_web = peak_mb(web_process());
    std::printf("the whole history counted after %.1f s; web process peak %.0f MB\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - whole).count(), whole_web);
    RecordProperty("web_process_peak_mb_whole_history", std::to_string(whole_web));
    screenshots("invoice-list-100000");
}

} // namespace
