// The built tolvka-cli run as a process on a sealed data folder: exit codes,
// the error document, the environment note and a closed output pipe.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console_process.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using cli_test::Finished;

class ConsoleProgram : public test_support::SandboxTest {
  protected:
    Finished run(std::vector<std::string> args, cli_test::Output output = cli_test::Output::File) {
        return cli_test::run_console(temp_.path(), std::move(args), output);
    }
};

TEST_F(ConsoleProgram, UsageHelpAndVersion) {
    EXPECT_EQ(run({"--help"}).code, 0);
    const Finished version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("0.19.1 (", 0), 0u);

    const Finished bad_env = run({"--env", "Test", "status"});
    EXPECT_EQ(bad_env.code, 2);
    EXPECT_EQ(bad_env.out, "");
    EXPECT_NE(bad_env.err.find("Nieprawidłowe środowisko KSeF: 'Test'. Dozwolone: test, demo, production"),
              std::string::npos);
    const Finished unknown = run({"nie-ma-takiej"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.out, "");
}

TEST_F(ConsoleProgram, FailuresPrintTheErrorDocument) {
    const std::string data_dir = app_data_dir().string();
    const Finished missing = run({"--env", "test", "status"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "{\n  \"error\": \"Katalog danych aplikacji nie istnieje: " + data_dir +
                               ". Uruchom najpierw aplikacje Tolvka.\"\n}\n");

    // Under mcp standard output belongs to the protocol: one line on standard error.
    const Finished mcp = run({"mcp"});
    EXPECT_EQ(mcp.code, 1);
    EXPECT_EQ(mcp.out, "");
    EXPECT_EQ(mcp.err, "Katalog danych aplikacji nie istnieje: " + data_dir + ". Uruchom najpierw aplikacje Tolvka.\n");

    // A reader that went away does not change the exit code.
    EXPECT_EQ(run({"--env", "test", "status"}, cli_test::Output::ClosedPipe).code, 1);
}

TEST_F(ConsoleProgram, EnvironmentNoteAndCompanyOverride) {
    std::filesystem::create_directories(app_data_dir());
    const Finished no_database = run({"list-invoices"});
    EXPECT_EQ(no_database.code, 1);
    EXPECT_EQ(no_database.err, "Srodowisko: production (z preferencji, uzyj --env aby zmienic)\n");
    EXPECT_NE(no_database.out.find("Baza danych nie istnieje: " + (app_data_dir() / "tolvka-production.db").string()),
              std::string::npos)
        << no_database.out;

    {
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
        MUST(MUST(pool->acquire())
                 ->execute_batch("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274')"));
        pool->close();
        pool->wait_closed();
    }
    const Finished nothing_due = run({"--env", "test", "process-recurring"});
    EXPECT_EQ(nothing_due.code, 0) << nothing_due.out << nothing_due.err;
    EXPECT_EQ(nothing_due.out, "{\n  \"data\": [],\n  \"failed_count\": 0,\n  \"generated_count\": 0\n}\n");

    const Finished other = run({"--env", "test", "--company-id", "999", "list-invoices"});
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(other.out, "{\n  \"error\": \"Firma o ID 999 nie istnieje lub jest nieaktywna\"\n}\n");

    // Output that cannot be written is a failure said on standard error, and
    // lands in no file the program opens (its log among them).
    const Finished closed = run({"--env", "test", "list-invoices"}, cli_test::Output::Closed);
    EXPECT_EQ(closed.code, 1);
    EXPECT_EQ(closed.err, "Nie można zapisać wyniku na standardowe wyjście: nieprawidłowy deskryptor pliku\n");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(test_support::read_file(entry.path()).find("\"data\""), std::string::npos) << entry.path();
    }
    // A help text too, written by the command-line layer.
    const Finished help = run({"--help"}, cli_test::Output::Closed);
    EXPECT_EQ(help.code, 1);
    EXPECT_EQ(help.err, "Nie można zapisać wyniku na standardowe wyjście: nieprawidłowy deskryptor pliku\n");
}

// A yes/no of the company holding what the program never writes stops
// only what reads it: the commands that pick the company answer, and the
// status tells which column does not read.
TEST_F(ConsoleProgram, ADamagedYesNoOfTheCompanyLeavesTheCommandsThatDoNotReadIt) {
    std::filesystem::create_directories(app_data_dir());
    {
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
        MUST(MUST(pool->acquire())->execute_batch(R"sql(
            INSERT INTO company_config (id, company_name, nip, payment_qr_on_pdf) VALUES (1, 'A', '5260250274', 'tak');
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status)
              VALUES (4, 1, 'issued', 'FV/1', '2026-01-02', 'VAT', 'draft');
        )sql"));
        pool->close();
        pool->wait_closed();
    }
    const Finished listed = run({"--env", "test", "list-invoices"});
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    const auto rows = nlohmann::json::parse(listed.out)["data"];
    ASSERT_EQ(rows.size(), 1u) << listed.out;
    EXPECT_EQ(rows[0]["invoice_number"], "FV/1");

    const Finished status = run({"--env", "test", "status"});
    ASSERT_EQ(status.code, 0) << status.out << status.err;
    const auto shown = nlohmann::json::parse(status.out)["data"];
    EXPECT_TRUE(shown["company"].is_null()) << status.out;
    EXPECT_EQ(shown["company_error"], "Nieprawidłowa wartość tak/nie w bazie danych: kolumna payment_qr_on_pdf tabeli "
                                      "company_config ma 'tak', a może mieć tylko 0 (nie) albo 1 (tak).");
    EXPECT_EQ(shown["invoice_count"], 1);

    // The other lists read no column of the company.
    for (const char* list :
         {"list-contractors", "list-products", "list-proformas", "list-recurring", "list-templates"}) {
        const Finished other = run({"--env", "test", list});
        EXPECT_EQ(other.code, 0) << list << ": " << other.out << other.err;
        EXPECT_TRUE(nlohmann::json::parse(other.out).contains("data")) << list << ": " << other.out;
    }
}

} // namespace
