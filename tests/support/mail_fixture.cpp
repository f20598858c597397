/*
 * Builds a migrated database in a folder of its own for each test and runs commands against it.
 * The SQL helpers and the called commands go through one shared pool, so a row inserted here is
 * visible to the next command. Company 1 is inserted during construction, because the other
 * helpers take it as their default company.
 */
#include "mail_fixture.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/registry.hpp"
#include "support/migrated_db.hpp"

namespace mail_test {

using namespace app_lib;

// The pool opens a file inside data_dir, so data_dir has to stay declared before pool in the
// class: members are initialised in declaration order.
MailDb::MailDb()
    : data_dir(test_support::make_data_dir(temp_.path())),
      pool(MUST(test_support::open_migrated_pool(data_dir, db::KsefEnvironment::Test))) {
    add_company(1);
}

void MailDb::sql(std::string_view statements) const {
    auto connection = MUST(pool->acquire());
    MUST(connection->execute_batch(statements));
}

void MailDb::add_company(std::int64_t id) const {
    // Company 1 becomes 'Firma 1' with NIP 5260000001; the number follows the id, so two companies
    // never share one.
    sql(fmt::format("INSERT INTO company_config (id, company_name, nip) VALUES ({0}, 'Firma {0}', '{1}')", id,
                    5260000000 + id));
}

std::int64_t MailDb::add_invoice(std::string_view direction, std::string_view issue_date,
                                 std::int64_t company_id) const {
    auto connection = MUST(pool->acquire());
    MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, company_id, "
                             "gross_total, net_total) VALUES ('FV/1', ?, ?, 'draft', ?, 100, 100)",
                             issue_date, direction, company_id));
    // The row id belongs to the connection that inserted, so the same connection is held from the
    // insert to this read.
    return connection->last_insert_rowid();
}

commands::CommandContext MailDb::context(std::optional<std::int64_t> company) const {
    commands::CommandContext context;
    context.state = app_state::new_app_state(pool, db::KsefEnvironment::Test, data_dir, company);
    context.app.opener = opener;
    return context;
}

nlohmann::ordered_json MailDb::call(std::string_view name, nlohmann::json args, std::optional<std::int64_t> company) {
    // A failed command does not fail the test here: its error value comes back in place of the
    // reply, and the caller has to tell them apart by content.
    auto outcome = commands::call_command(commands::command_table(), context(company), tasks, name, std::move(args));
    return outcome ? *outcome : outcome.error();
}

} // namespace mail_test
