/*
 * Tests the two-step confirmation that guards an agent's writes in production, together with the
 * files that the payment and export tools put on disk. A fixture seeds a production database and
 * hands out a fresh tool context for every call, so the flags a tool sets there belong to that
 * call alone. In the gated tests a first call without a token returns a preview and a token, the
 * test may change something in between, and a second call redeems the token or is refused. The
 * file tests mostly use the Test environment, where the tool writes at the first call. Outcomes
 * are checked on the answer and also in the database or on disk.
 */
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/registry/confirm.hpp"
#include "cli/registry/invoices_read.hpp"
#include "cli/registry/registry.hpp"
#include "commands/payment_file.hpp"
#include "support/migrated_db.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace mcp_test {
namespace {

namespace db = app_lib::db;
namespace payment_file = app_lib::commands::payment_file;
using tolvka_cli::cli::registry::digest_number;
using tolvka_cli::cli::registry::sha256_hex;
using tolvka_cli::cli::registry::ToolContext;
using tolvka_cli::cli::registry::invoices_write::FinalizeInvoiceParams;
using tolvka_cli::cli::registry::invoices_write::GeneratePaymentFileParams;

// The first account is the one invoice 6 is to be paid to, the second belongs to the paying
// company. Both are bound as parameters in the fixture.
constexpr const char* supplier_nrb = "27114020040000300201355387";
constexpr const char* payer_nrb = "61109010140000071219812874";

// Fixes the exact text of numbers: whole values keep ".0", 0.0001 is still written out while
// 0.00001 becomes "1e-5", and 1e16 has an exponent without a plus sign. A change in this text
// would change a hash made from it.
TEST(DigestText, NumbersAndHash) {
    const std::pair<double, const char*> cases[] = {{100, "100.0"},
                                                    {100.5, "100.5"},
                                                    {0.1, "0.1"},
                                                    {-12.5, "-12.5"},
                                                    {1e16, "1e16"},
                                                    {0.000015, "1.5e-5"},
                                                    {0.0001, "0.0001"},
                                                    {0.00001, "1e-5"},
                                                    {-0.0, "-0.0"},
                                                    {0, "0.0"},
                                                    {123456789.25, "123456789.25"}};
    // Negative zero keeps its sign in the text, although it compares equal to zero as a number.
    for (const auto& [value, text] : cases) EXPECT_EQ(digest_number(value), text) << value;
    EXPECT_EQ(digest_number(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(digest_number(-std::numeric_limits<double>::infinity()), "-inf");
    // The hash is written as 64 lower-case hexadecimal digits.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A production database with one company (1), an offline certificate, an
// issued draft invoice (5) with one line, and a received invoice (6) with a
// supplier account that a payment file can pay.
class Confirmations : public test_support::SandboxTest {
  public:
    // Seeds what both tools need to succeed, so a refusal in a test comes from what that test
    // changed. The data folder has to exist before the database is opened in it.
    Confirmations() {
        std::filesystem::create_directories(temp_.path() / "data");
        pool = MUST(test_support::open_migrated_pool(temp_.path() / "data", db::KsefEnvironment::Production));
        // The amounts agree with each other: 2 units at 50 make 100 net, and 23 of VAT make 123
        // gross, the total that the preview test expects. Invoice 5 is the draft to finalise,
        // invoice 6 the one to pay.
        sql(R"(
            INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city)
              VALUES (1, 'Firma', '5261040828', 'Prosta', '1', '00-001', 'Warszawa');
            INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, valid_to, serial_number)
              VALUES (1, 'offline', 'active', '2099-01-01 00:00:00', 'S1');
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status,
                                  document_kind, contractor_name, contractor_nip, currency_code, net_total, vat_total,
                                  gross_total, payment_method, contractor_building_number, contractor_postal_code,
                                  contractor_city)
              VALUES (5, 1, 'issued', 'FV 5/2025', '2025-03-01', 'VAT', 'draft', 'invoice', 'Klient', '5260250274',
                      'PLN', 100, 23, 123, 'cash', '3', '00-003', 'Warszawa');
            INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount,
                                            vat_rate, vat_amount, gross_amount)
              VALUES (5, 1, 'Usługa', 2, 50, 100, '23', 23, 123);
            INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, invoice_type, ksef_status,
                                  document_kind, contractor_name, contractor_nip, currency_code, net_total, vat_total,
                                  gross_total, contractor_street, contractor_building_number, contractor_postal_code,
                                  contractor_city)
              VALUES (6, 1, 'received', 'FZ 6/2025', '2025-03-01', 'VAT', 'synced', 'invoice', 'Dostawca', '5260250274',
                      'PLN', 100, 23, 123, 'Krzywa', '2', '30-001', 'Kraków');
        )");
        exec("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_number) VALUES (6, 0, "
             "'bank', ?)",
             supplier_nrb);
        exec("INSERT INTO bank_accounts (company_id, account_name, account_number, iban, currency_code) VALUES (1, "
             "'Główne', ?, '', 'PLN')",
             payer_nrb);
        // The switch is on by default, so tests reach the token check; those about the switch
        // itself set it again.
        allow_writes("true");
    }

    // Runs several statements as one batch, without parameters. The connection is held only for
    // the length of the helper, so the tool called next doesn't compete with it.
    void sql(std::string_view statements) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    // Runs one statement with bound values. Edits made this way bypass the application, so columns
    // such as updated_at change only when the statement names them.
    template <class... Args> void exec(std::string_view statement, const Args&... args) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(statement, args...));
    }
    // Reads the status from the database, so a test doesn't have to believe the tool's answer
    // about it.
    std::string status_of(std::int64_t id) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<std::string>("SELECT ksef_status FROM invoices WHERE id = ?", id));
    }
    // An empty optional deletes the row, because a missing preference is a case of its own beside
    // one stored as "false".
    void allow_writes(std::optional<std::string> value) const {
        if (value)
            exec("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', ?)",
                 *value);
        else
            exec("DELETE FROM app_preferences WHERE key = 'mcp_production_writes_enabled'");
    }

    // The defaults, production and MCP, are the combination under which the gates apply. A test
    // that wants no gate changes one of the two.
    ToolContext context(db::KsefEnvironment environment = db::KsefEnvironment::Production, bool mcp = true) const {
        ToolContext c;
        c.data_dir = temp_.path() / "data";
        c.company_id = 1;
        c.pool = pool;
        c.environment = environment;
        c.from_mcp = mcp;
        return c;
    }
    // The request targets the draft invoice 5. Without a token it asks for a preview in
    // production; with one it tries to redeem it, and send_now has to match the value used for the
    // preview.
    static FinalizeInvoiceParams finalize(std::optional<std::string> token = {}, bool send_now = false) {
        FinalizeInvoiceParams p;
        p.id.id = 5;
        p.confirmation_token = std::move(token);
        p.send_now = send_now;
        return p;
    }
    // The first call: the preview and its token; the invoice stays a draft.
    std::string preview_token(bool send_now = false) {
        ToolContext c = context();
        auto answer = tolvka_cli::cli::registry::run_finalize_invoice_tool(c, finalize({}, send_now));
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().text());
        // EXPECT doesn't stop the function, so this return keeps the lines below from reading an
        // answer that isn't there.
        if (!answer) return {};
        EXPECT_EQ((*answer)["status"], "confirmation_required");
        // The flag reports that the call changed no document, even though it has issued a token.
        EXPECT_TRUE(c.no_changes);
        return (*answer)["confirmation_token"].get<std::string>();
    }

    // A member of the derived class is destroyed before its base, so this handle goes before the
    // temporary folder that holds the database.
    db::Pool pool;
};

// Turns an error's kind into the code an agent sees, so tests can compare codes without tying
// themselves to the message.
std::string code_of(const app_lib::Error& error) { return std::string(app_lib::error_code_text(error.kind)); }

TEST_F(Confirmations, FinalizeInProductionTakesAPreviewThenTheToken) {
    ToolContext first = context();
    auto answer = tolvka_cli::cli::registry::run_finalize_invoice_tool(first, finalize());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ((*answer)["status"], "confirmation_required");
    EXPECT_EQ((*answer)["environment"], "production");
    // The lifetime given here is the same 300 seconds that the refusal of an expired token
    // mentions.
    EXPECT_EQ((*answer)["expires_in_seconds"], 300);
    const auto& preview = (*answer)["preview"];
    EXPECT_EQ(preview["invoice_number"], "FV 5/2025");
    EXPECT_EQ(preview["gross_total"], 123.0);
    // The preview repeats send_now because the token is bound to it; the next test shows that a
    // changed value is refused.
    EXPECT_EQ(preview["send_now"], false);
    EXPECT_EQ((*answer)["confirmation_token"].get<std::string>().size(), 64u);
    EXPECT_TRUE(first.no_changes);
    EXPECT_EQ(status_of(5), "draft");

    // A second context shows what the redeeming call itself reports: no_changes was true after the
    // preview and has to be false now.
    ToolContext second = context();
    auto done = tolvka_cli::cli::registry::run_finalize_invoice_tool(
        second, finalize((*answer)["confirmation_token"].get<std::string>()));
    ASSERT_TRUE(done.has_value()) << done.error().text();
    // The exact dump fixes the order of the fields and shows that no "send" part appears when
    // sending wasn't asked for.
    EXPECT_EQ(done->dump(), R"({"invoice_id":5,"ksef_status":"ready_to_send","status":"finalized"})");
    EXPECT_FALSE(second.no_changes);
    EXPECT_EQ(status_of(5), "ready_to_send");
}

TEST_F(Confirmations, TokenRefusedWhenAnythingChanged) {
    // The step between preview and redemption is a plain function pointer, so its lambdas capture
    // nothing and receive the fixture and the token as arguments.
    struct Case {
        const char* name;
        void (*between)(Confirmations&, const std::string& token);
        bool send_now_on_redeem;
    };
    // The first case leaves the database alone and changes only the request: the preview was made
    // with send_now false and the redemption asks for true.
    const Case cases[] = {
        {"send_now changed", [](Confirmations&, const std::string&) {}, true},
        {"invoice edited",
         [](Confirmations& f, const std::string&) {
             f.exec("UPDATE invoices SET updated_at = '2030-01-01 00:00:00' WHERE id = 5");
         },
         false},
        {"line edited",
         [](Confirmations& f, const std::string&) {
             // Only the line is edited and the invoice row stays as it was, so the hash has to
             // cover the lines too.
             f.exec("UPDATE invoice_line_items SET name = 'Inna' WHERE invoice_id = 5");
         },
         false},
        // Within the second of `updated_at`, which keeps its value.
        {"buyer's address edited",
         [](Confirmations& f, const std::string&) {
             f.exec("UPDATE invoices SET contractor_street = 'Krzywa' WHERE id = 5");
         },
         false},
        {"line unit edited",
         [](Confirmations& f, const std::string&) {
             f.exec("UPDATE invoice_line_items SET unit = 'godz.' WHERE invoice_id = 5");
         },
         false},
        {"token at 300 s",
         [](Confirmations& f, const std::string& token) {
             // Setting the expiry to the present moment tests the limit itself: a token whose time
             // has just been reached is already refused.
             f.exec("UPDATE agent_confirmations SET expires_at = datetime('now') WHERE token = ?", token);
         },
         false},
        {"token reused",
         [](Confirmations& f, const std::string& token) {
             // The token is marked as used directly. Redeeming it for real would finalise the
             // invoice, and the second call could then fail because of the status instead of the
             // token.
             f.exec("UPDATE agent_confirmations SET used_at = datetime('now') WHERE token = ?", token);
         },
         false},
    };
    // Edits from earlier cases stay in the database. That does no harm, because each token is
    // issued after them and is bound to the state at that moment.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE invoices SET ksef_status = 'draft' WHERE id = 5");
        const std::string token = preview_token();
        c.between(*this, token);
        ToolContext redeem = context();
        auto refused =
            tolvka_cli::cli::registry::run_finalize_invoice_tool(redeem, finalize(token, c.send_now_on_redeem));
        ASSERT_FALSE(refused.has_value());
        // Every cause gives the same code, so the agent learns that it needs a new preview but not
        // which check failed.
        EXPECT_EQ(code_of(refused.error()), "CONFIRMATION_INVALID");
        EXPECT_EQ(status_of(5), "draft");
    }
}

TEST_F(Confirmations, TokenIsSpentOnceAndOnlyForItsSubject) {
    namespace ac = app_lib::agent_confirmations;
    // A token's subject has three parts: the kind of operation, the document id, which is absent
    // for a payment file, and the hash of the content.
    const ac::ConfirmationSubject subject{ac::ConfirmationKind::FinalizeInvoice, 5, sha256_hex("x")};
    const std::string token = MUST(ac::issue_token(pool, subject));
    // A mismatch is a normal "false" and not an error, so MUST passes. The two wrong attempts, one
    // with another id and one with another kind, mustn't spend the token.
    EXPECT_FALSE(
        MUST(ac::consume_token(pool, token, {ac::ConfirmationKind::FinalizeInvoice, 6, subject.content_hash})));
    EXPECT_FALSE(
        MUST(ac::consume_token(pool, token, {ac::ConfirmationKind::PaymentFile, std::nullopt, subject.content_hash})));
    // The right subject still succeeds after the two wrong attempts, and the same call repeated at
    // once fails, so the success is what spends the token.
    EXPECT_TRUE(MUST(ac::consume_token(pool, token, subject)));
    EXPECT_FALSE(MUST(ac::consume_token(pool, token, subject)));
}

TEST_F(Confirmations, ProductionWritesSwitch) {
    // Only lower-case "true" opens the switch, with surrounding spaces ignored: " true " works
    // while "TRUE" and "1" don't. A missing row counts as closed.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"false", false}, {"TRUE", false}, {"1", false}, {" true ", true}};
    for (const auto& [value, allowed] : cases) {
        SCOPED_TRACE(value.value_or("(missing)"));
        allow_writes(value);
        ToolContext c = context();
        // The token is invalid on purpose, so the call is refused either way and the code shows
        // which gate stopped it. With the switch open it gets as far as the token check.
        auto answer = tolvka_cli::cli::registry::run_finalize_invoice_tool(c, finalize("anything"));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(code_of(answer.error()), allowed ? "CONFIRMATION_INVALID" : "PRODUCTION_WRITES_DISABLED");
        EXPECT_EQ(status_of(5), "draft");
    }
}

// The gates' two refusals, byte for byte as an agent reads them, carry their
// kinds, whose codes are the codes in the text.
TEST_F(Confirmations, GateRefusalsKeepTheirCodedTextAndCarryTheirKind) {
    struct Case {
        std::optional<std::string> writes;
        app_lib::ErrorKind kind;
        const char* text;
    };
    // The texts are compared whole, including line breaks and indentation. Editing the wording in
    // the program means editing it here as well.
    const Case cases[] = {
        {std::nullopt, app_lib::ErrorKind::ProductionWritesDisabled, R"({
  "code": "PRODUCTION_WRITES_DISABLED",
  "message": "Zapis w srodowisku produkcyjnym z asystenta AI jest wylaczony. Wlacz go w aplikacji Tolvka: Ustawienia -> CLI -> Integracja AI -> \"Pozwol asystentowi AI zatwierdzac dokumenty w produkcji\". Dokument nie zostal zmieniony."
})"},
        {"true", app_lib::ErrorKind::ConfirmationInvalid, R"({
  "code": "CONFIRMATION_INVALID",
  "message": "Token potwierdzenia jest nieprawidlowy: wygasl (wazny 300 s), byl juz uzyty, dotyczy innej operacji albo dokument zmienil sie od jego wydania. Wywolaj narzedzie ponownie bez tokenu, pokaz uzytkownikowi nowy podglad i uzyj nowego tokenu. Dokument nie zostal zmieniony."
})"},
    };
    for (const Case& c : cases) {
        allow_writes(c.writes);
        ToolContext call = context();
        auto refused = tolvka_cli::cli::registry::run_finalize_invoice_tool(call, finalize("stale"));
        ASSERT_FALSE(refused.has_value());
        // The coded JSON is what caller_error makes of the error, while the kind is read from the
        // error itself. Both have to agree on the code.
        EXPECT_EQ(tolvka_cli::cli::registry::caller_error(refused.error()).text(), c.text);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(code_of(refused.error()), app_lib::error_code_text(c.kind));
    }
}

TEST_F(Confirmations, NoGateOutsideProductionOrOnTheCommandLine) {
    // With the preference removed a working gate would refuse at once, so success shows that the
    // switch isn't consulted in these cases.
    allow_writes(std::nullopt);
    // The last pair keeps production but turns MCP off, as for a person at the console. Both
    // conditions are needed for the gates to apply.
    const std::pair<db::KsefEnvironment, bool> cases[] = {
        {db::KsefEnvironment::Test, true}, {db::KsefEnvironment::Demo, true}, {db::KsefEnvironment::Production, false}};
    for (const auto& [environment, mcp] : cases) {
        // Each round finalises the invoice, so it has to be a draft again before the next.
        exec("UPDATE invoices SET ksef_status = 'draft' WHERE id = 5");
        ToolContext c = context(environment, mcp);
        // The invented token isn't examined where no gate applies, and the call finalises at once.
        auto done = tolvka_cli::cli::registry::run_finalize_invoice_tool(c, finalize("made-up"));
        ASSERT_TRUE(done.has_value()) << done.error().text();
        EXPECT_EQ((*done)["status"], "finalized");
        EXPECT_EQ(status_of(5), "ready_to_send");
    }
}

// Without a running service the immediate send fails, and the
// finalisation stands.
TEST_F(Confirmations, SendNowAfterFinalisingReportsAMissingService) {
    ToolContext c = context(db::KsefEnvironment::Test);
    auto done = tolvka_cli::cli::registry::run_finalize_invoice_tool(c, finalize({}, true));
    // The call as a whole succeeds although the sending failed. The failure is reported in the
    // nested "send" part, so the caller doesn't take the finalisation for undone.
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ((*done)["status"], "finalized");
    EXPECT_EQ((*done)["ksef_status"], "ready_to_send");
    EXPECT_EQ((*done)["send"]["status"], "failed");
    EXPECT_EQ((*done)["send"]["code"], "DAEMON_NOT_RUNNING");
    EXPECT_EQ(status_of(5), "ready_to_send");
}

TEST_F(Confirmations, NoTokenForAnInvoiceThatCannotBeFinalised) {
    exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = 5");
    ToolContext c = context();
    auto refused = tolvka_cli::cli::registry::run_finalize_invoice_tool(c, finalize());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki");
    auto connection = MUST(pool->acquire());
    // The status is judged before a token is issued, so a call that can't succeed leaves no row
    // behind.
    EXPECT_EQ(MUST(connection->query_scalar<std::int64_t>("SELECT COUNT(*) FROM agent_confirmations")), 0);
}

// Takes one token through two refusals and one success, to show that it is bound to the folder and
// the invoice's content and is spent only by the call that writes.
TEST_F(Confirmations, PaymentFileBoundToItsFolder) {
    const auto folder = temp_.path() / "out";
    const auto other = temp_.path() / "other";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(other);
    GeneratePaymentFileParams params;
    params.invoice_ids = {6};
    params.format = "elixir";
    params.output_dir = folder.string();

    ToolContext first = context();
    auto answer = tolvka_cli::cli::registry::run_generate_payment_file(first, params);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    ASSERT_EQ((*answer)["status"], "confirmation_required") << answer->dump();
    const auto& preview = (*answer)["preview"];
    EXPECT_EQ(preview["transfers_count"], 1);
    const std::string file_name = preview["file_name"].get<std::string>();
    // The preview shows the folder with its links resolved, so the expected path is made canonical
    // too; the temporary folder may itself be reached through a link.
    EXPECT_EQ(preview["output_path"], (std::filesystem::canonical(folder) / file_name).string());
    // At this stage the file is only named, not written.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    const std::string token = (*answer)["confirmation_token"].get<std::string>();

    // The copy differs from the previewed request only in its folder, so the refusal can have no
    // other cause.
    GeneratePaymentFileParams elsewhere = params;
    elsewhere.output_dir = other.string();
    elsewhere.confirmation_token = token;
    ToolContext refused_call = context();
    auto refused = tolvka_cli::cli::registry::run_generate_payment_file(refused_call, elsewhere);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(code_of(refused.error()), "CONFIRMATION_INVALID");
    EXPECT_TRUE(std::filesystem::is_empty(other));

    // A change of the invoice within the second of its `updated_at` is a change too.
    exec("UPDATE invoices SET payment_description = 'Inny tytuł' WHERE id = 6");
    GeneratePaymentFileParams changed = params;
    changed.confirmation_token = token;
    ToolContext changed_call = context();
    auto after_change = tolvka_cli::cli::registry::run_generate_payment_file(changed_call, changed);
    ASSERT_FALSE(after_change.has_value());
    EXPECT_EQ(code_of(after_change.error()), "CONFIRMATION_INVALID");
    // Putting the old value back makes the same token valid again: it is bound to the content
    // itself and not to the fact that an edit took place.
    exec("UPDATE invoices SET payment_description = NULL WHERE id = 6");

    // The refused calls did not spend the token.
    params.confirmation_token = token;
    ToolContext second = context();
    auto written = tolvka_cli::cli::registry::run_generate_payment_file(second, params);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ((*written)["status"], "generated");
    EXPECT_EQ((*written)["transfers_count"], 1);
    // The file gets the name promised in the preview, so the user finds what was confirmed.
    EXPECT_TRUE(std::filesystem::exists(folder / file_name));
    EXPECT_FALSE(second.no_changes);
}

// A path cut at a NUL names another file than the caller was shown: the
// payment file's folder "…/ofiara.txt\0" is refused at the door, and the
// file of the part before the NUL stays as it was.
TEST_F(Confirmations, AFolderWithANulIsRefusedBeforeAnythingIsWritten) {
    const auto victim = temp_.path() / "ofiara.txt";
    test_support::write_file(victim, "ofiara");
    const tolvka_cli::cli::registry::ToolEntry* tool = nullptr;
    for (const auto* entry : tolvka_cli::cli::registry::all_tools())
        if (entry->name == "generate_payment_file") tool = entry;
    ASSERT_NE(tool, nullptr);
    // The NUL is added as a string of one character, since a literal "\0" would count as empty.
    // Cut at that point, the path would name the existing file itself and not a folder.
    const nlohmann::json arguments = {
        {"invoice_ids", {6}}, {"format", "elixir"}, {"output_dir", victim.string() + std::string(1, '\0')}};
    // The Test environment has no gates, so the refusal can only come from the check of the
    // parameters.
    ToolContext c = context(db::KsefEnvironment::Test);
    auto called = tolvka_cli::cli::registry::call_from_mcp(*tool, c, &arguments);
    ASSERT_FALSE(called) << (called && *called ? called->value().dump() : "");
    EXPECT_NE(called.error().message.find("Ścieżka w polu output_dir zawiera znak sterujący U+0000"), std::string::npos)
        << called.error().message;
    // The bytes are compared too, because a file opened for writing could have been emptied even
    // though the call reports an error.
    EXPECT_EQ(test_support::read_file(victim), "ofiara");
}

// A link planted at the payment file's name in the chosen folder is replaced,
// from MCP and from the console alike: the file it pointed to keeps its bytes.
TEST_F(Confirmations, PaymentFileReplacesALinkAtItsName) {
    // Each round has its own folder and target, so the second doesn't find the file already
    // written by the first.
    for (const bool mcp : {true, false}) {
        SCOPED_TRACE(mcp ? "mcp" : "console");
        const auto folder = temp_.path() / (mcp ? "out-mcp" : "out-console");
        const auto victim = temp_.path() / (mcp ? "victim-mcp.txt" : "victim-console.txt");
        std::filesystem::create_directories(folder);
        test_support::write_file(victim, "ofiara");
        // The default name has to be known beforehand, so that the link can be planted exactly
        // where the tool will write.
        const std::string file_name = payment_file::payment_file_default_name(payment_file::PaymentFormat::Elixir);
        std::filesystem::create_symlink(victim, folder / file_name);
        GeneratePaymentFileParams params;
        params.invoice_ids = {6};
        params.format = "elixir";
        params.output_dir = folder.string();
        ToolContext c = context(db::KsefEnvironment::Test, mcp);
        auto written = tolvka_cli::cli::registry::run_generate_payment_file(c, params);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        EXPECT_EQ((*written)["status"], "generated");
        EXPECT_EQ(test_support::read_file(victim), "ofiara");
        // This looks at the name itself and doesn't follow it. Together with the changed content
        // it shows that a regular file took the place of the link, not that the link was written
        // through.
        EXPECT_FALSE(std::filesystem::is_symlink(folder / file_name));
        EXPECT_NE(test_support::read_file(folder / file_name), "ofiara");
    }
}

// The exported PDF and XML replace links planted at their names, as the
// payment file does; the files the links pointed to keep their bytes.
TEST_F(Confirmations, ExportedDocumentsReplaceLinksAtTheirNames) {
    // The seeded invoice has no stored XML, and the export asks for that format, so a minimal
    // document is put in place.
    exec("UPDATE invoices SET xml_content = '<Faktura/>' WHERE id = 5");
    const auto folder = temp_.path() / "export";
    std::filesystem::create_directories(folder);
    tolvka_cli::cli::registry::invoices_read::ExportInvoiceParams params;
    params.id.id = 5;
    params.format = {"pdf", "xml"};
    params.output_dir = folder.string();
    // The first export serves only to learn the names that the tool chooses; the links are then
    // planted at those names.
    ToolContext first = context(db::KsefEnvironment::Test);
    auto exported = tolvka_cli::cli::registry::invoices_read::export_invoice(first, params);
    ASSERT_TRUE(exported.has_value()) << exported.error().text();
    std::vector<std::filesystem::path> written;
    for (const auto& file : (*exported)["files"]) written.emplace_back(file["path"].get<std::string>());
    // Both formats have to be there, otherwise the loops below would pass while testing less.
    ASSERT_EQ(written.size(), 2u) << exported->dump();

    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto victim = temp_.path() / fmt::format("victim{}.txt", i);
        test_support::write_file(victim, "ofiara");
        // A symbolic link can't be created over an existing name, so the exported file is removed
        // first.
        std::filesystem::remove(written[i]);
        std::filesystem::create_symlink(victim, written[i]);
    }
    // The second export runs with the same parameters and so meets the planted links.
    ToolContext second = context(db::KsefEnvironment::Test);
    auto again = tolvka_cli::cli::registry::invoices_read::export_invoice(second, params);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i].filename().string());
        EXPECT_EQ(test_support::read_file(temp_.path() / fmt::format("victim{}.txt", i)), "ofiara");
        EXPECT_FALSE(std::filesystem::is_symlink(written[i]));
    }
}

// A device, a FIFO or a socket at the name an exported document or the
// payment file is written to is refused, from MCP and from the console
// alike, and stays where it was.
TEST_F(Confirmations, ADeviceFifoOrSocketAtAnExportedFileIsRefusedAndKept) {
    const auto folder = temp_.path() / "export";
    std::filesystem::create_directories(folder);
    tolvka_cli::cli::registry::invoices_read::ExportInvoiceParams document;
    document.id.id = 5;
    document.format = {"pdf"};
    document.output_dir = folder.string();
    ToolContext first = context(db::KsefEnvironment::Test);
    // One successful export tells the path of the PDF and shows that the export works before the
    // special files get in its way.
    auto exported = tolvka_cli::cli::registry::invoices_read::export_invoice(first, document);
    ASSERT_TRUE(exported.has_value()) << exported.error().text();
    const std::filesystem::path pdf = (*exported)["files"][0]["path"].get<std::string>();
    GeneratePaymentFileParams payment;
    payment.invoice_ids = {6};
    payment.format = "elixir";
    payment.output_dir = folder.string();

    // One way of writing a file: where it lands, how its error begins, and how to run it with a
    // given context. The context comes from the loop, so the same entry serves MCP and the
    // console.
    struct Door {
        const char* name;
        std::filesystem::path target;
        std::string context;
        std::function<std::string(ToolContext&)> refusal;
    };
    // If a call succeeds, its text starts with "succeeded: ", so the comparison fails with a
    // readable message and no dereference of a missing error. The payment path is made canonical
    // because the refusal names the resolved folder.
    const Door doors[] = {
        {"export_invoice", pdf, "Nie udalo sie zapisac PDF: ",
         [&](ToolContext& c) {
             auto done = tolvka_cli::cli::registry::invoices_read::export_invoice(c, document);
             return done ? "succeeded: " + done->dump() : done.error().text();
         }},
        {"generate_payment_file",
         std::filesystem::canonical(folder) /
             payment_file::payment_file_default_name(payment_file::PaymentFormat::Elixir),
         "Nie udało się zapisać pliku: ",
         [&](ToolContext& c) {
             auto done = tolvka_cli::cli::registry::run_generate_payment_file(c, payment);
             return done ? "succeeded: " + done->dump() : done.error().text();
         }},
    };
    bool device_refused = false;
    for (const auto& door : doors)
        for (const bool mcp : {true, false})
            for (const auto& special : test_support::special_files) {
                SCOPED_TRACE(fmt::format("{} from {}, {}", door.name, mcp ? "MCP" : "the console", special.name));
                // Clears the special file of the round before, or the PDF of the first export.
                // Nothing is there in the first payment round, and remove then just returns false.
                std::filesystem::remove(door.target);
                if (!test_support::make_special_file(door.target, special.kind)) {
                    // Only a device may fail to be created, since that usually takes extra
                    // privileges. A FIFO or a socket that can't be made is a real failure.
                    ASSERT_EQ(special.kind, test_support::SpecialFile::Device) << std::strerror(errno);
                    device_refused = true;
                    continue;
                }
                ToolContext c = context(db::KsefEnvironment::Test, mcp);
                EXPECT_EQ(door.refusal(c), fmt::format("{}w miejscu {} jest {}, a nie zwykły plik", door.context,
                                                       door.target.string(), special.word));
                // The refusal alone isn't enough: the special file has to be still there with its
                // type, so the tool neither deleted nor replaced it.
                EXPECT_TRUE(test_support::is_special_file(door.target, special.kind));
            }
    // The skip comes after the loops, so the other kinds have been tested and their failures are
    // already recorded.
    if (device_refused) GTEST_SKIP() << "no device can be made here: the other cases ran";
}

TEST_F(Confirmations, PaymentFileGatesComeFirst) {
    GeneratePaymentFileParams params;
    params.invoice_ids = {6};
    // The format is wrong and the switch is off, so the request has two reasons to be refused, and
    // the answer shows which is checked first.
    params.format = "SEPA";
    allow_writes("false");
    ToolContext gated = context();
    auto refused = tolvka_cli::cli::registry::run_generate_payment_file(gated, params);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(code_of(refused.error()), "PRODUCTION_WRITES_DISABLED");

    // The same request without a gate gets as far as the format. The names are compared by exact
    // case: "SEPA" is refused although "sepa" is in the list.
    ToolContext open = context(db::KsefEnvironment::Test);
    auto format = tolvka_cli::cli::registry::run_generate_payment_file(open, params);
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error().text(), "Nieznany format pliku płatności: 'SEPA'. Dostępne: elixir, elixir-mpp, sepa");
}

} // namespace
} // namespace mcp_test
