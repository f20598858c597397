/*
 * Gives each test a migrated invoice database in a temporary directory, with raw SQL, prefilled
 * rows and real commands as ways in. The constructor pins the clock, opens the pool and adds
 * company 1, in that order. Most helpers borrow a connection from the pool for one call, while
 * invoice_columns uses the one held for the whole test. A command context is built anew for each
 * call, so what carries over is the database, the front end, the opener and the task pool.
 */
#include "core_fixture.hpp"
#include "app_state.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "support/migrated_db.hpp"

namespace invoices_test {

using namespace app_lib;

// The clock is pinned before the open, so the start-up repairs see the same day as the test.
InvoiceDb::InvoiceDb()
    : data_dir(test_support::make_data_dir(temp_.path())),
      pool((today_is(2024, 3, 15), MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test)))) {
    // Row and context() both default to company 1, so it has to exist before a test inserts
    // anything.
    add_company(1);
}

std::map<std::string, std::optional<std::string>> InvoiceDb::invoice_columns(std::int64_t id) {
    auto& c = connection();
    auto statement = MUST(c.prepare("SELECT * FROM invoices WHERE id = ?"));
    MUST(statement.bind(1, id));
    if (!MUST(statement.step())) throw std::runtime_error(fmt::format("no invoice of id {}", id));
    const db::Row r = statement.row();
    std::map<std::string, std::optional<std::string>> columns;
    // SELECT * yields the columns in table order and cid counts them from 0, so index i finds the
    // name that belongs to value i.
    for (int i = 0; i < r.column_count(); ++i) {
        auto name = MUST(c.prepare("SELECT name FROM pragma_table_info('invoices') WHERE cid = ?"));
        MUST(name.bind(1, i));
        if (!MUST(name.step())) throw std::runtime_error(fmt::format("no column {} in invoices", i));
        columns[name.row().text(0)] = r.opt_text(i);
    }
    return columns;
}

void InvoiceDb::today_is(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    clock.set(sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{12});
    // Only the first call installs the clock; a later one just gives it a new time.
    if (!pinned) pinned.emplace(clock);
}

void InvoiceDb::sql(std::string_view statements) const {
    auto connection = MUST(pool->acquire());
    MUST(connection->execute_batch(statements));
}

std::int64_t InvoiceDb::insert(const Row& row) const {
    auto connection = MUST(pool->acquire());
    // The gross amount is bound twice, for the net as well, so net_total always equals gross_total
    // here.
    MUST(connection->execute(
        "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, document_kind, invoice_type, "
        "company_id, contractor_name, contractor_nip, sale_date, gross_total, net_total, is_read) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        row.number, row.issue_date, row.direction, row.status, row.kind, row.type, row.company_id, row.contractor_name,
        row.contractor_nip, row.sale_date, row.gross_total, row.gross_total, static_cast<std::int64_t>(row.is_read)));
    // The last row id belongs to a connection, so it is read from the one that inserted.
    return connection->last_insert_rowid();
}

void InvoiceDb::add_company(std::int64_t id) const {
    // Id 2 becomes 'Firma 2' with NIP 5260000002.
    sql(fmt::format("INSERT INTO company_config (id, company_name, nip) VALUES ({0}, 'Firma {0}', '{1}')", id,
                    5260000000 + id));
}

commands::CommandContext InvoiceDb::context(std::optional<std::int64_t> company) const {
    commands::CommandContext context;
    context.state = app_state::new_app_state(pool, db::KsefEnvironment::Test, data_dir, company);
    context.app.frontend = frontend;
    context.app.opener = opener;
    return context;
}

nlohmann::ordered_json InvoiceDb::call(std::string_view name, nlohmann::json args,
                                       std::optional<std::int64_t> company) {
    // Success and failure come back as the same JSON type, so a caller that needs a list must
    // check the shape itself.
    auto outcome = commands::call_command(commands::command_table(), context(company), tasks, name, std::move(args));
    return outcome ? *outcome : outcome.error();
}

Result<void> RecordingFrontend::emit(std::string_view event, const nlohmann::json& payload) {
    // A refused event returns before it is recorded, so events() never shows it.
    if (refuse) return fail("okno zamknięte");
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload.dump());
    return {};
}

std::vector<std::string> RecordingFrontend::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

} // namespace invoices_test
