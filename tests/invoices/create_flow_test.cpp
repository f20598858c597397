// Creating, finalising, editing and copying invoices on a real database:
// what is stored, what the commands answer and emit, and the edit that must
// not overwrite an invoice finalised meanwhile.
#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_state.hpp"
#include "commands/environment.hpp"
#include "commands/invoices/commands.hpp"
#include "commands/invoices/document_commands.hpp"
#include "commands/invoices/xml_import.hpp"
#include "commands/proformas.hpp"
#include "commands/recurring.hpp"
#include "invoices/copy.hpp"
#include "invoices/create.hpp"
#include "invoices/delete.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "invoices/finalize.hpp"
#include "invoices/load.hpp"
#include "invoices/proformas.hpp"
#include "invoices/update.hpp"
#include "recurring/recurring.hpp"
#include "recurring/source_templates.hpp"
#include "startup/database.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace {

using namespace app_lib::invoices;
using namespace app_lib::db::models;
using app_lib::Result;
using app_lib::core_events::CoreEvent;
using app_lib::core_events::RecordingSink;
using app_lib::db::Direction;
using app_lib::db::InvoiceType;
using app_lib::db::KsefStatus;
using app_lib::db::PaymentAdjustmentKind;
using app_lib::db::PaymentAdjustmentOrigin;
using nlohmann::json;

// NBP rates by "currency|date"; anything else fails.
class FakeRates final : public ExchangeRateSource {
  public:
    std::map<std::string, ExchangeRateInfo> rates;
    std::vector<std::string> asked;
    Result<ExchangeRateInfo> fetch(std::string_view currency, std::string_view date) override {
        std::string key = std::string(currency) + "|" + std::string(date);
        asked.push_back(key);
        auto found = rates.find(key);
        if (found == rates.end()) return app_lib::fail("API NBP jest chwilowo niedostępne (HTTP 503)");
        return found->second;
    }
};

CreateInvoiceLinePayload line(std::string name, double quantity, double net, std::string rate,
                              std::optional<double> discount = {}) {
    CreateInvoiceLinePayload l;
    l.name = std::move(name);
    l.quantity = quantity;
    l.unit_net_price = net;
    l.vat_rate = std::move(rate);
    l.discount_percent = discount;
    return l;
}

class InvoiceFlowTest : public test_support::SandboxTest {
  protected:
    InvoiceFlowTest() {
        pool = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        sql("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city) VALUES "
            "(1, 'Firma', '5260250274', 'Prosta', '1', '00-001', 'Warszawa'), (2, 'Inna', '1234563218', 'Boczna', "
            "'2', '00-002', 'Warszawa')");
    }

    void sql(std::string_view statements) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    template <class T> T scalar(std::string_view query) {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }
    void add_offline_certificate() {
        sql("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, valid_to, serial_number) "
            "VALUES (1, 'offline', 'active', '2999-01-01 00:00:00', 'S1')");
    }

    CreateInvoicePayload basic_payload() {
        CreateInvoicePayload p;
        p.issue_date = "2026-12-01";
        p.contractor_name = "Kupiec sp. z o.o.";
        p.contractor_nip = "1234563218";
        p.contractor_street = "Kupiecka";
        p.contractor_building_number = "5";
        p.contractor_postal_code = "30-001";
        p.contractor_city = "Kraków";
        p.payment_method = "cash";
        p.line_items = {line("Usługa", 3, 10, "23", 10)};
        return p;
    }

    CreatedInvoice create(CreateInvoicePayload payload) {
        auto created =
            create_invoice_entry(std::move(payload), pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
        // A failed creation stops the test: nothing after it may read the invoice that is not there.
        if (!created) throw std::runtime_error("create_invoice_entry: " + created.error().text());
        return std::move(*created);
    }

    std::string create_error(CreateInvoicePayload payload) {
        auto created =
            create_invoice_entry(std::move(payload), pool, rates, app_lib::recurring::StoredTemplates(pool), 1);
        return created ? "created" : created.error().text();
    }

    app_lib::db::Pool pool;
    FakeRates rates;
};

TEST_F(InvoiceFlowTest, StoresComputedAmountsOfAForeignInvoiceAndReloadsIt) {
    rates.rates["EUR|2026-12-01"] = {4.2345, "2026-11-30", "231/A/NBP/2026"};
    auto p = basic_payload();
    p.invoice_number = "FV/EUR/1";
    p.currency_code = "EUR";
    p.exchange_rate_info = ExchangeRateInfo{4.25, "2026-11-29", std::string("230/A/NBP/2026")};
    p.line_items.push_back(line("Książka", 2, 50, "8"));
    p.line_items.push_back(line("Szkolenie", 1, 100, "zw"));
    p.payment_adjustments = {
        {PaymentAdjustmentKind::Deduction, 5, "Rabat  za   terminowość", PaymentAdjustmentOrigin::Manual}};

    auto created = create(p);
    const auto& stored = created.invoice;
    EXPECT_FALSE(created.nbp_error);
    EXPECT_EQ(stored.invoice.invoice_number, "FV/EUR/1");
    EXPECT_EQ(stored.invoice.ksef_status, KsefStatus::Draft);
    EXPECT_DOUBLE_EQ(stored.invoice.net_total, 227.00);
    EXPECT_DOUBLE_EQ(stored.invoice.vat_total, 14.21);
    EXPECT_DOUBLE_EQ(stored.invoice.gross_total, 241.21);
    EXPECT_EQ(stored.invoice.amount_due, 236.21);
    EXPECT_EQ(stored.invoice.exchange_rate_info, (ExchangeRateInfo{4.25, "2026-11-29", std::string("230/A/NBP/2026")}));
    EXPECT_EQ(stored.invoice.nbp_rate, 4.2345);
    EXPECT_EQ(stored.invoice.nbp_rate_table_no, "231/A/NBP/2026");
    ASSERT_EQ(stored.line_items.size(), 3u);
    EXPECT_DOUBLE_EQ(stored.line_items[0].net_amount, 27.00);
    EXPECT_DOUBLE_EQ(stored.line_items[0].vat_amount, 6.21);
    EXPECT_DOUBLE_EQ(stored.line_items[0].gross_amount, 33.21);
    EXPECT_EQ(stored.line_items[0].calc_mode, "od_stu");
    EXPECT_EQ(stored.line_items[1].unit, "szt.");
    EXPECT_EQ(stored.line_items[2].line_number, 3);
    ASSERT_EQ(stored.vat_summary.size(), 3u);
    std::map<std::string, double> summary_vat;
    for (const auto& row : stored.vat_summary) summary_vat[row.vat_rate] = row.vat_amount;
    EXPECT_EQ(summary_vat, (std::map<std::string, double>{{"23", 6.21}, {"8", 8.0}, {"zw", 0.0}}));
    ASSERT_EQ(stored.payment_adjustments.size(), 1u);
    EXPECT_EQ(stored.payment_adjustments[0].reason, "Rabat  za   terminowość");
    ASSERT_TRUE(stored.contractor_snapshot);
    EXPECT_EQ(stored.contractor_snapshot->tax_id_value, "1234563218");

    auto reloaded = MUST(load_invoice_by_id(pool, 1, stored.invoice.id));
    EXPECT_EQ(reloaded.invoice, stored.invoice);
    EXPECT_EQ(reloaded.line_items, stored.line_items);
    EXPECT_EQ(reloaded.payment_adjustments, stored.payment_adjustments);
}

// Without a rate given: the NBP rate fetched. When NBP cannot be asked, a
// draft is stored without a rate and the failure is reported (asked once);
// a document that goes straight to the queue is not stored at all.
TEST_F(InvoiceFlowTest, ForeignInvoiceWithoutRateFetchesItOrIsStoredAsADraftWithoutOne) {
    auto p = basic_payload();
    p.currency_code = "USD";
    p.invoice_number = "FV/USD/1";
    auto queued = p;
    queued.invoice_number = "FV/USD/Q";
    auto refused = create_invoice_core(queued, std::monostate{}, pool, rates, 1, InitialStatus::ReadyToSend);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "Nie udało się pobrać kursu NBP dla USD: API NBP jest chwilowo niedostępne (HTTP 503)");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 0);

    rates.asked.clear();
    auto draft = create(p);
    ASSERT_TRUE(draft.nbp_error);
    EXPECT_EQ(draft.nbp_error->text(),
              "Nie udało się pobrać kursu NBP dla USD: API NBP jest chwilowo niedostępne (HTTP 503)");
    EXPECT_EQ(draft.invoice.invoice.ksef_status, KsefStatus::Draft);
    EXPECT_FALSE(draft.invoice.invoice.exchange_rate_info);
    EXPECT_FALSE(draft.invoice.invoice.nbp_rate);
    EXPECT_EQ(rates.asked, std::vector<std::string>{"USD|2026-12-01"});
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 1);

    p.invoice_number = "FV/USD/2";
    rates.rates["USD|2026-12-01"] = {3.9, "2026-11-30", {}};
    auto created = create(p);
    EXPECT_EQ(created.invoice.invoice.exchange_rate_info, (ExchangeRateInfo{3.9, "2026-11-30", std::nullopt}));
    EXPECT_EQ(created.invoice.invoice.nbp_rate, 3.9);
}

TEST_F(InvoiceFlowTest, MissingNbpRateAfterCommitKeepsTheInvoiceAndIsReported) {
    auto p = basic_payload();
    p.currency_code = "EUR";
    p.invoice_number = "FV/EUR/2";
    p.exchange_rate_info = ExchangeRateInfo{4.25, "2026-11-29", {}};
    auto created = create(p);
    ASSERT_TRUE(created.nbp_error);
    EXPECT_EQ(created.nbp_error->text(), "API NBP jest chwilowo niedostępne (HTTP 503)");
    EXPECT_FALSE(created.invoice.invoice.nbp_rate);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(InvoiceFlowTest, StatusAndNumberOfNewDocuments) {
    auto received = basic_payload();
    received.direction = Direction::Received;
    received.invoice_number = "ZAK/7";
    EXPECT_EQ(create(received).invoice.invoice.ksef_status, KsefStatus::Local);

    auto issued = create(basic_payload()).invoice.invoice;
    EXPECT_EQ(issued.ksef_status, KsefStatus::Draft);
    EXPECT_FALSE(issued.invoice_number.empty());
    // Creating never claims: the counter stays.
    EXPECT_EQ(scalar<std::int64_t>("SELECT next_invoice_sequence FROM company_config WHERE id = 1"), 1);

    auto same_number = basic_payload();
    same_number.invoice_number = issued.invoice_number;
    EXPECT_EQ(create_error(same_number), "Faktura o numerze " + issued.invoice_number + " już istnieje (id: " +
                                             std::to_string(issued.id) + ", data: 2026-12-01, status: draft)");
    same_number.allow_duplicate = true;
    EXPECT_EQ(create_error(same_number), "created");
}

// An edit that gives a draft the number of another invoice is refused as a
// duplicate (the kind the callers offer "allow duplicate" by), and the
// draft keeps its own number; with allow_duplicate it is stored.
TEST_F(InvoiceFlowTest, AnEditToANumberAlreadyTakenIsADuplicate) {
    const auto taken = create(basic_payload()).invoice.invoice;
    auto other = basic_payload();
    other.invoice_number = "FV/EDIT/9";
    const auto draft = create(other).invoice.invoice;
    auto edit = basic_payload();
    edit.invoice_number = taken.invoice_number;
    auto refused = update_invoice_core(pool, 1, draft.id, edit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, app_lib::ErrorKind::Duplicate);
    EXPECT_EQ(refused.error().text(), "Faktura o numerze " + taken.invoice_number + " już istnieje (id: " +
                                          std::to_string(taken.id) + ", data: 2026-12-01, status: draft)");
    EXPECT_EQ(scalar<std::string>("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(draft.id)),
              "FV/EDIT/9");
    edit.allow_duplicate = true;
    EXPECT_TRUE(update_invoice_core(pool, 1, draft.id, edit));
}

TEST_F(InvoiceFlowTest, ValidationTextsComeInTheirOrder) {
    // Each payload breaks one rule and every rule after it; the first text wins.
    struct Case {
        std::function<void(CreateInvoicePayload&)> set;
        std::string text;
    };
    auto break_all_after = [](CreateInvoicePayload& p) {
        p.line_items[0].gtu_code = "GTU_99";
        p.contractor_name.reset();
        p.contractor_city = "Kraków";
        p.line_items[0].calc_mode = "x";
        p.currency_code = "EUR";
    };
    const Case cases[] = {
        {[&](auto& p) {
             p.payment_method = "gold";
             p.is_self_billing = p.is_reverse_charge = true;
             break_all_after(p);
         },
         "Nieznana forma płatności 'gold'. Dozwolone: transfer, cash, card, voucher, cheque, credit, mobile, "
         "compensation, other"},
        {[&](auto& p) {
             p.is_self_billing = p.is_reverse_charge = true;
             break_all_after(p);
         },
         "Samofakturowanie i odwrotne obciążenie nie mogą być zaznaczone jednocześnie"},
        {[&](auto& p) { break_all_after(p); }, "Nieprawidłowy kod GTU w pozycji 1: GTU_99"},
        {[&](auto& p) {
             break_all_after(p);
             p.line_items[0].gtu_code.reset();
         },
         "Podano dane kontrahenta bez nazwy. Uzupełnij nazwę albo wyczyść pozostałe pola kontrahenta."},
        {[&](auto& p) {
             p.line_items[0].calc_mode = "x";
             p.currency_code = "EUR";
             p.contractor_country_code = "XX";
         },
         "pozycja 1: Niepoprawny calc_mode 'x' — dozwolone: 'od_stu', 'w_stu'"},
        {[&](auto& p) {
             p.contractor_country_code = "XX";
             p.currency_code = "EUR";
         },
         "Kod kraju \"XX\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2."},
        {[&](auto& p) {
             p.contractor_country_code = "pl";
             p.contractor_address_line1 = "Ul. Długa 1";
         },
         "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
         "budynku, kod pocztowy i miasto."},
        {[&](auto& p) { p.vat_exchange_rate = 4.0; }, "Faktura w PLN nie powinna zawierać kursu VAT"},
    };
    for (const auto& c : cases) {
        auto p = basic_payload();
        p.invoice_number = "FV/V/1";
        c.set(p);
        EXPECT_EQ(create_error(p), c.text);
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices"), 0);
}

TEST_F(InvoiceFlowTest, FailureInsideTheTransactionLeavesNothing) {
    test_support::LogCapture logs;
    auto p = basic_payload();
    p.invoice_type = InvoiceType::VatCorrecting;
    p.correction_reason = "Błędna cena";
    p.correction_type = "1";
    p.original_invoice_ids = std::vector<std::int64_t>{999};
    p.bank_accounts = {{std::nullopt, "bank", "Konto", "12345", {}, {}, {}, {}, {}, {}}};
    EXPECT_EQ(create_error(p), "Faktura korygowana o ID 999 nie istnieje");
    for (const char* table : {"invoices", "invoice_line_items", "invoice_bank_accounts", "invoice_vat_summary"})
        EXPECT_EQ(scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Warn, "app_lib::commands::invoices::create",
                              "create_invoice: tworzenie dokumentu wycofane w całości: Faktura korygowana o ID 999 nie "
                              "istnieje"));
}

TEST_F(InvoiceFlowTest, SettlementDerivesDeductionLinesFromItsAdvances) {
    auto advance = basic_payload();
    advance.invoice_type = InvoiceType::Advance;
    advance.invoice_number = "FZ/1";
    advance.line_items = {line("Zaliczka", 1, 1000, "23"), line("Zaliczka", 1, 200, "8")};
    const auto advance_id = create(advance).invoice.invoice.id;

    auto settlement = basic_payload();
    settlement.invoice_type = InvoiceType::Settlement;
    settlement.invoice_number = "FR/1";
    settlement.line_items = {line("Całość", 1, 2000, "23")};
    settlement.advance_invoice_ids = std::vector<std::int64_t>{advance_id};
    EXPECT_EQ(create_error(settlement), "Faktura zaliczkowa FZ/1 musi być zaakceptowana przez KSeF (status: draft)");

    sql("UPDATE invoices SET ksef_status = 'synced' WHERE id = " + std::to_string(advance_id));
    auto stored = create(settlement).invoice;
    ASSERT_EQ(stored.line_items.size(), 3u);
    EXPECT_EQ(stored.line_items[1].name, "Rozliczenie zaliczki nr FZ/1");
    EXPECT_DOUBLE_EQ(stored.line_items[1].unit_net_price, -1000);
    EXPECT_EQ(stored.line_items[2].vat_rate, "8");
    EXPECT_DOUBLE_EQ(stored.invoice.net_total, 800);
    EXPECT_DOUBLE_EQ(stored.invoice.vat_total, 214);
    ASSERT_EQ(stored.advance_links.size(), 1u);

    // A caller's own deduction line stops the derivation.
    advance.invoice_number = "FZ/2";
    const auto second_advance = create(advance).invoice.invoice.id;
    sql("UPDATE invoices SET ksef_status = 'synced' WHERE id = " + std::to_string(second_advance));
    settlement.invoice_number = "FR/2";
    settlement.advance_invoice_ids = std::vector<std::int64_t>{second_advance};
    settlement.line_items.push_back(line("Rozliczenie zaliczki FZ/2", 1, -1000, "23"));
    EXPECT_EQ(create(settlement).invoice.line_items.size(), 2u);
}

TEST_F(InvoiceFlowTest, EntryChecksTheSourceDocument) {
    auto p = basic_payload();
    p.derived_from_invoice_id = 1;
    p.derived_from_template_id = 1;
    EXPECT_EQ(create_error(p), "Payload wskazuje dwa dokumenty źródłowe naraz — podaj fakturę albo szablon.");
    p.derived_from_template_id.reset();
    EXPECT_EQ(create_error(p), "Dokument źródłowy nie istnieje lub nie należy do aktywnej firmy");
    p.derived_from_invoice_id.reset();
    p.derived_from_template_id = 5;
    EXPECT_EQ(create_error(p), "Szablon nie istnieje lub nie należy do aktywnej firmy");

    // A source whose buyer country left the dictionary lets the copy keep it.
    auto source = create(basic_payload()).invoice.invoice;
    sql("UPDATE invoices SET contractor_country_code = 'YU' WHERE id = " + std::to_string(source.id));
    auto derived = basic_payload();
    derived.derived_from_invoice_id = source.id;
    derived.contractor_country_code = "yu";
    EXPECT_EQ(create(derived).invoice.contractor_snapshot->country_code, "YU");
}

// ---- commands: finalising, editing, copying

class InvoiceCommandTest : public InvoiceFlowTest {
  protected:
    InvoiceCommandTest() {
        state = app_lib::app_state::new_app_state(pool, app_lib::db::KsefEnvironment::Test, temp_.path(), 1);
        context.state = state;
        context.app.events = sink;
    }

    app_lib::commands::CommandReply call(std::string_view name, json args) {
        for (const auto& rows : {app_lib::commands::invoice_commands::invoice_create_command_rows(),
                                 app_lib::commands::proformas::proforma_command_rows(),
                                 app_lib::commands::recurring_commands::recurring_command_rows(),
                                 app_lib::commands::invoice_commands::xml_import_command_rows(),
                                 app_lib::commands::invoice_commands::invoice_document_command_rows()})
            for (const auto& row : rows)
                if (row.name == name) return app_lib::commands::outcome_of(row.handler(context, args));
        ADD_FAILURE() << "no command " << name;
        return std::unexpected(nlohmann::ordered_json("no command"));
    }
    // The refusal's text (a pro-forma command's refusal carries it as its message).
    std::string refusal(std::string_view name, json args) {
        auto outcome = call(name, std::move(args));
        if (outcome) return "ok";
        const auto& error = outcome.error();
        return error.is_object() ? error.at("message").get<std::string>() : error.get<std::string>();
    }

    std::int64_t draft() { return create(basic_payload()).invoice.invoice.id; }

    // NBP's rates route of `nbp` answered by `answer`, and the state's rate client pointed at it.
    void answer_nbp(test_support::FakeHttpPeer& nbp, httplib::Server::Handler answer) {
        nbp.server().Get(R"(/api/exchangerates/rates/(\w)/(\w+)/([0-9-]+)/)", std::move(answer));
        nbp.start();
        state->nbp_client.set_base_address(nbp.base_url());
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    app_lib::app_state::SharedAppState state;
    app_lib::commands::CommandContext context;
};

TEST_F(InvoiceCommandTest, FinalisingClaimsTheNumberAndEmitsTheStatusChange) {
    const auto id = draft();
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", id}}),
              "Finalizacja faktury wymaga aktywnego certyfikatu offline (typ 2). Wgraj certyfikat w Ustawieniach.");
    add_offline_certificate();
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", id}}), "ok");
    EXPECT_EQ(scalar<std::string>("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(id)),
              "ready_to_send");
    EXPECT_EQ(scalar<std::int64_t>("SELECT next_invoice_sequence FROM company_config WHERE id = 1"), 2);
    auto events = sink->payloads_of(CoreEvent::InvoiceStatusChanged);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], json({{"invoice_id", id},
                               {"old_status", "draft"},
                               {"new_status", "ready_to_send"},
                               {"ksef_number", nullptr},
                               {"ksef_reference_number", nullptr},
                               {"ksef_send_error", nullptr}}));

    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", id}}),
              "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki");
    EXPECT_EQ(refusal("update_invoice",
                      {{"id", id}, {"payload", json::parse(serialize_create_invoice_payload(basic_payload()))}}),
              "Można edytować tylko faktury w statusie szkic, zewnętrzna lub odrzucone. Faktury do wysłania należy "
              "najpierw cofnąć do szkicu.");
    EXPECT_EQ(refusal("unfinalize_invoice", {{"invoiceId", id}}), "ok");
    EXPECT_EQ(refusal("unfinalize_invoice", {{"invoiceId", id}}),
              "Cofnięcie do szkicu możliwe tylko dla faktur zatwierdzonych do wysyłki");
    EXPECT_EQ(sink->payloads_of(CoreEvent::InvoiceStatusChanged).size(), 2u);
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", 4242}}),
              "Faktura nie istnieje lub nie należy do aktywnej firmy");
}

// A send that takes the invoice between the unfinalize's read and its
// guarded statement keeps it, and the unfinalize says why: the invoice is
// being sent. A trigger takes it for the send as the statement runs, so the
// race is certain.
TEST_F(InvoiceCommandTest, AnUnfinalizeThatLosesTheRaceToASendSaysItIsBeingSent) {
    add_offline_certificate();
    const auto id = draft();
    ASSERT_EQ(refusal("finalize_invoice", {{"invoiceId", id}}), "ok");
    const auto number = scalar<std::string>(fmt::format("SELECT invoice_number FROM invoices WHERE id = {}", id));
    sql("CREATE TRIGGER taken_by_a_send BEFORE UPDATE OF ksef_status ON invoices WHEN NEW.ksef_status = 'draft' "
        "BEGIN UPDATE invoices SET ksef_status = 'sending' WHERE id = OLD.id; SELECT RAISE(IGNORE); END");
    EXPECT_EQ(refusal("unfinalize_invoice", {{"invoiceId", id}}),
              fmt::format("Faktura {} jest właśnie wysyłana do KSeF — poczekaj na wynik wysyłki.", number));
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT ksef_status FROM invoices WHERE id = {}", id)), "sending");
}

TEST_F(InvoiceCommandTest, FinaliseChecksInOrder) {
    add_offline_certificate();
    auto received = basic_payload();
    received.direction = Direction::Received;
    received.invoice_number = "Z/1";
    auto received_id = create(received).invoice.invoice.id;
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", received_id}}),
              "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki");
    sql("UPDATE invoices SET ksef_status = 'draft' WHERE id = " + std::to_string(received_id));
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", received_id}}),
              "Tylko faktury wystawione mogą być zatwierdzone do wysyłki");

    auto id = draft();
    sql("UPDATE invoices SET contractor_name = '   ' WHERE id = " + std::to_string(id));
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", id}}), "Faktura musi mieć dane kontrahenta");
    sql("UPDATE invoices SET contractor_name = 'K' WHERE id = " + std::to_string(id) +
        "; DELETE FROM invoice_line_items WHERE invoice_id = " + std::to_string(id));
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", id}}), "Faktura musi mieć co najmniej jedną pozycję");
    // What the document could not carry or the payment could not use, named by the line and field.
    auto nameless = basic_payload();
    nameless.line_items.push_back(line("  ", 1, 5, "8"));
    const auto nameless_id = create(nameless).invoice.invoice.id;
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", nameless_id}}),
              "Pozycja 2, nazwa: pozycja faktury musi mieć nazwę");
    auto transfer = basic_payload();
    transfer.payment_method = "transfer";
    const auto transfer_id = create(transfer).invoice.invoice.id;
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", transfer_id}}),
              "Faktura płatna przelewem musi mieć rachunek bankowy: wybierz konto w fakturze albo ustaw domyślne "
              "konto firmy w walucie faktury");
    // A NIP stored as typed before NIPs were checked at the door.
    sql("UPDATE invoices SET contractor_nip = '123-456-32-18', contractor_tax_id_value = '123-456-32-18' WHERE id = " +
        std::to_string(nameless_id) +
        "; UPDATE invoice_line_items SET name = 'Druga' WHERE invoice_id = " + std::to_string(nameless_id));
    EXPECT_TRUE(refusal("finalize_invoice", {{"invoiceId", nameless_id}})
                    .starts_with("Dokument XML jest niezgodny ze schematem FA(3): "));
    EXPECT_EQ(scalar<std::string>("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(nameless_id)),
              "draft");

    // The advice looks at the company's accounts: a default of another currency is no help, and a default of the
    // invoice's currency, set after the draft was saved, is named to be chosen in it.
    sql("INSERT INTO bank_accounts (company_id, account_name, account_number, iban, currency_code, is_default) "
        "VALUES (1, 'Euro', '61109010140000071219812874', '', 'EUR', 1)");
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", transfer_id}}),
              "Faktura płatna przelewem musi mieć rachunek bankowy: wybierz konto w fakturze albo ustaw domyślne "
              "konto firmy w walucie faktury");
    sql("INSERT INTO bank_accounts (company_id, account_name, account_number, iban, currency_code, is_default) "
        "VALUES (1, 'Główne', '61109010140000071219812874', '', 'PLN', 1)");
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", transfer_id}}),
              "Faktura płatna przelewem musi mieć rachunek bankowy: wybierz konto w fakturze, np. domyślne konto "
              "„Główne”");
    // A transfer with no account named takes the company's default account of its currency when saved.
    const auto paid = create(transfer);
    ASSERT_EQ(paid.invoice.bank_accounts.size(), 1u);
    EXPECT_EQ(paid.invoice.bank_accounts[0].account_name, "Główne");
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", paid.invoice.invoice.id}}), "ok");

    sql("UPDATE invoices SET document_kind = 'proforma' WHERE id = " + std::to_string(id));
    EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", id}}),
              "Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano "
              "wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.");
}

// The numbering's bound, from the window's create and finalise: the counter
// reaches the bound and stays there, the last number is issued and finalised
// and the one after it refused; a number typed past the bound is neither
// finalised nor followed by the numbers after it.
TEST_F(InvoiceCommandTest, InvoiceNumbersStopAtTheNumberingBound) {
    add_offline_certificate();
    constexpr std::int64_t max = max_sequence;
    const auto counter = [&] {
        return scalar<std::int64_t>("SELECT next_invoice_sequence FROM company_config WHERE id = 1");
    };
    sql(fmt::format("UPDATE company_config SET invoice_number_pattern = 'FV/{{N}}', next_invoice_sequence = {}, "
                    "last_sequence_period = '' WHERE id = 1",
                    max - 1));
    for (const std::int64_t sequence : {max - 1, max}) {
        SCOPED_TRACE(sequence);
        const auto made = create(basic_payload()).invoice.invoice;
        EXPECT_EQ(made.invoice_number, fmt::format("FV/{}", sequence));
        EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", made.id}}), "ok");
        EXPECT_EQ(counter(), max);
    }
    const std::string end = "Numeracja doszła do końca: numer kolejny nie może przekroczyć 999999999999999999";
    EXPECT_EQ(create_error(basic_payload()), end);
    // A counter stored past the bound before it was one is not followed either.
    sql("UPDATE company_config SET invoice_number_pattern = 'S/{N}', next_invoice_sequence = 9223372036854775807 "
        "WHERE id = 1");
    EXPECT_EQ(create_error(basic_payload()), end);

    // Typed past the bound, however many digits: 10^18, the largest 64-bit
    // value (which a claim would wrap), the first one past it and longer
    // ones, which no 64-bit integer holds; each a number past the bound, not
    // a text outside the pattern. The bound itself is the last one finalised.
    sql("UPDATE company_config SET invoice_number_pattern = 'R/{N}', next_invoice_sequence = 1 WHERE id = 1");
    const auto past_bound = [](std::string_view number) {
        return fmt::format("Numer {} ma numer kolejny większy niż 999999999999999999 — zmień numer faktury przed "
                           "zatwierdzeniem",
                           number);
    };
    const struct {
        const char* number;
        std::string finalised;
        std::int64_t counter;
    } typed_numbers[] = {
        {"R/1000000000000000000", past_bound("R/1000000000000000000"), 1},
        {"R/9223372036854775807", past_bound("R/9223372036854775807"), 1},
        {"R/9223372036854775808", past_bound("R/9223372036854775808"), 1},
        {"R/99999999999999999999", past_bound("R/99999999999999999999"), 1},
        {"R/99999999999999999999999", past_bound("R/99999999999999999999999"), 1},
        {"R/999999999999999999", "ok", max},
    };
    for (const auto& c : typed_numbers) {
        SCOPED_TRACE(c.number);
        auto typed = basic_payload();
        typed.invoice_number = c.number;
        const auto made = create(typed).invoice.invoice;
        EXPECT_EQ(refusal("finalize_invoice", {{"invoiceId", made.id}}), c.finalised);
        EXPECT_EQ(scalar<std::string>(fmt::format("SELECT ksef_status FROM invoices WHERE id = {}", made.id)),
                  c.finalised == "ok" ? "ready_to_send" : "draft");
        EXPECT_EQ(counter(), c.counter);
        // The series follows no number past the bound; the bound itself is its last.
        const auto next = propose_invoice_number(pool, 1, InvoiceType::Vat);
        EXPECT_EQ(next ? *next : next.error().text(), c.counter == 1 ? "R/1" : end);
    }
}

// The pro-forma series stops at the same bound: the last running number is
// given, the one after it refused, and a running number typed past the bound
// is not followed. Whatever number the payload brings, the series' number is
// stored.
TEST_F(InvoiceCommandTest, ProformaNumbersStopAtTheNumberingBound) {
    const int year = static_cast<int>(app_lib::util::today_local().year());
    const auto created = [&](std::optional<std::string> number) {
        auto payload = basic_payload();
        payload.invoice_number = std::move(number);
        return call("create_proforma", {{"payload", json::parse(serialize_create_invoice_payload(payload))}});
    };
    const auto number_of = [](const app_lib::commands::CommandReply& reply) {
        return reply ? (*reply)["invoice"]["invoice_number"].get<std::string>() : reply.error().dump();
    };
    // A number the caller gives is held to the invoice number's rules; the
    // series gives the stored one.
    const auto given = [&](std::string number) {
        auto payload = basic_payload();
        payload.invoice_number = std::move(number);
        return refusal("create_proforma", {{"payload", json::parse(serialize_create_invoice_payload(payload))}});
    };
    EXPECT_EQ(given(std::string(1024 * 1024, '7')), "Numer faktury: tekst może mieć najwyżej 256 znaków (ma 1048576).");
    EXPECT_EQ(given(std::string("PF/2\0/x", 8)), "Numer faktury: tekst zawiera niedozwolony znak sterujący (U+0000).");
    const auto first = created(std::string("FV/7/2026"));
    ASSERT_TRUE(first) << first.error().dump();
    EXPECT_EQ(number_of(first), fmt::format("PF/1/{}", year));
    EXPECT_EQ(number_of(created(std::nullopt)), fmt::format("PF/2/{}", year));
    sql(fmt::format("UPDATE invoices SET invoice_number = 'PF/{}/{}' WHERE id = {}", max_sequence - 1, year,
                    (*first)["invoice"]["id"].get<std::int64_t>()));
    EXPECT_EQ(number_of(created(std::nullopt)), fmt::format("PF/{}/{}", max_sequence, year));
    EXPECT_EQ(refusal("create_proforma", {{"payload", json::parse(serialize_create_invoice_payload(basic_payload()))}}),
              "Numeracja doszła do końca: numer kolejny nie może przekroczyć 999999999999999999");

    // Typed past the bound, however many digits, a number is not the series'
    // last: alone it leaves the series at 1, beside numbers within the bound
    // the series goes on after the largest of those. Each company's series
    // is its own: the second company's numbers, past the bound or not, never
    // move the first one's, nor the other way round.
    sql(fmt::format("UPDATE invoices SET invoice_number = 'PF/' || (1000000000000000000 + id) || '/{}'", year));
    sql(fmt::format("UPDATE invoices SET invoice_number = 'PF/99999999999999999999/{}' WHERE id = "
                    "(SELECT MIN(id) FROM invoices)",
                    year));
    EXPECT_EQ(number_of(created(std::nullopt)), fmt::format("PF/1/{}", year));
    EXPECT_EQ(number_of(created(std::nullopt)), fmt::format("PF/2/{}", year));
    sql(fmt::format(
        "UPDATE invoices SET company_id = 2 WHERE invoice_number IN ('PF/2/{0}', 'PF/99999999999999999999/{0}')",
        year));
    const auto next_of = [](const app_lib::Result<std::string>& next) { return next ? *next : next.error().text(); };
    EXPECT_EQ(next_of(app_lib::recurring::proformas::allocate_proforma_number(pool, 2)), fmt::format("PF/3/{}", year));
    EXPECT_EQ(number_of(created(std::nullopt)), fmt::format("PF/2/{}", year));
    EXPECT_EQ(next_of(app_lib::recurring::proformas::allocate_proforma_number(pool, 2)), fmt::format("PF/3/{}", year));
}

TEST_F(InvoiceCommandTest, UpdateRewritesTheInvoiceAndEmitsUpdated) {
    const auto id = draft();
    sql("UPDATE invoices SET xml_content = '<Faktura/>', ksef_status = 'rejected', ksef_send_error = 'kod 450' "
        "WHERE id = " +
        std::to_string(id));
    auto p = basic_payload();
    p.invoice_number = "FV/EDIT/1";
    p.line_items = {line("Nowa", 2, 100, "8")};
    auto outcome = call("update_invoice", {{"id", id}, {"payload", json::parse(serialize_create_invoice_payload(p))}});
    ASSERT_TRUE(outcome) << outcome.error().dump();
    auto stored = MUST(load_invoice_by_id(pool, 1, id));
    EXPECT_EQ(stored.invoice.invoice_number, "FV/EDIT/1");
    EXPECT_EQ(stored.invoice.ksef_status, KsefStatus::Draft);
    EXPECT_FALSE(stored.invoice.ksef_send_error);
    EXPECT_FALSE(stored.invoice.xml_content);
    EXPECT_DOUBLE_EQ(stored.invoice.gross_total, 216.0);
    ASSERT_EQ(stored.line_items.size(), 1u);
    EXPECT_EQ(sink->payloads_of(CoreEvent::InvoiceUpdated), std::vector<json>{json(id)});
}

TEST_F(InvoiceCommandTest, EditDoesNotOverwriteAnInvoiceFinalisedMeanwhile) {
    const auto id = draft();
    // A finalise (and the XML built for sending) that lands after the edit's
    // status check: this trigger plays it at the edit's contractor upsert,
    // inside the edit's transaction, which then rolls back as a whole.
    sql("CREATE TEMP TABLE IF NOT EXISTS unused (x); "
        "CREATE TRIGGER finalise_meanwhile AFTER INSERT ON contractors BEGIN "
        "UPDATE invoices SET ksef_status = 'ready_to_send', xml_content = '<Faktura/>' WHERE id = " +
        std::to_string(id) + "; END;");
    auto p = basic_payload();
    p.invoice_number = "FV/EDIT/2";
    p.save_contractor = true;
    auto updated = update_invoice_core(pool, 1, id, p);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie");
    auto stored = MUST(load_invoice_by_id(pool, 1, id));
    EXPECT_NE(stored.invoice.invoice_number, "FV/EDIT/2");
    EXPECT_EQ(stored.line_items.size(), 1u);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM contractors"), 0);
}

// An invoice that is not there, or is another company's, is NotFound to the
// cores that look it up; the code shown to the page stays UNKNOWN.
TEST_F(InvoiceCommandTest, AnAbsentInvoiceIsNotFoundWhicheverCoreLooksForIt) {
    const auto foreign = draft();
    const auto none_offline = [](app_lib::db::Connection&, std::int64_t) -> app_lib::Result<std::int64_t> { return 0; };
    const auto no_folder = [](const app_lib::db::Pool&) -> app_lib::Result<std::filesystem::path> {
        return std::filesystem::path();
    };
    const auto without_value = [](const auto& result) -> app_lib::Result<void> {
        if (result) return {};
        return std::unexpected(result.error());
    };
    for (const auto& [company, id] : {std::pair<std::int64_t, std::int64_t>{1, 4242}, {2, foreign}}) {
        const std::pair<const char*, app_lib::Result<void>> cases[] = {
            {"update", without_value(update_invoice_core(pool, company, id, basic_payload()))},
            {"finalize", finalize_invoice_core(pool, company, id, none_offline)},
            {"unfinalize", unfinalize_invoice_core(pool, company, id)},
            {"delete", app_lib::invoices::delete_invoice_core(pool, company, id, no_folder)},
        };
        for (const auto& [core, result] : cases) {
            SCOPED_TRACE(fmt::format("{} of invoice {} for company {}", core, id, company));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
            EXPECT_EQ(result.error().kind, app_lib::ErrorKind::NotFound);
            EXPECT_EQ(app_lib::error_code_text(result.error().kind), "UNKNOWN");
        }
    }
}

TEST_F(InvoiceCommandTest, ForeignEditRefreshesTheNbpRateOnlyWhenTheBasisChanged) {
    rates.rates["EUR|2026-12-01"] = {4.3, "2026-11-30", {}};
    auto p = basic_payload();
    p.invoice_number = "FV/E/1";
    p.currency_code = "EUR";
    p.exchange_rate_info = ExchangeRateInfo{4.25, "2026-11-29", {}};
    // The VAT rate given, as the window sends it: an edit asks NBP only for
    // the rate of its issue date, before it holds the database, and only
    // where the basis changed; one that keeps it keeps the stored rate.
    p.vat_exchange_rate = 4.3;
    const auto id = create(p).invoice.invoice.id;
    rates.rates["EUR|2026-12-01"] = {4.35, "2026-11-30", {}};
    rates.asked.clear();

    RecordingSink events;
    auto same = apply_invoice_update(pool, 1, id, p, &events, rates);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(rates.asked, std::vector<std::string>{});
    EXPECT_EQ(same->invoice.nbp_rate, 4.3);
    rates.asked.clear();

    p.issue_date = "2026-12-02";
    auto moved = apply_invoice_update(pool, 1, id, p, &events, rates);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(rates.asked, std::vector<std::string>{"EUR|2026-12-02"});
    EXPECT_FALSE(moved->invoice.nbp_rate);
    auto missing = events.payloads_of(CoreEvent::InvoiceNbpRateMissing);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["error"], "API NBP jest chwilowo niedostępne (HTTP 503)");
    EXPECT_EQ(events.payloads_of(CoreEvent::InvoiceUpdated).size(), 2u);
}

// NBP's table of a day does not change: an edit that keeps the currency and
// the dates the rates hang on (the issue date, the sale date) asks NBP
// nothing, through either door that edits (an invoice, a pro-forma),
// whether the document has its rates or was saved without them while NBP
// was down, so that saving a changed note never waits for NBP. The document
// keeps the rates it has. An edit that moves its issue date asks.
TEST_F(InvoiceCommandTest, AnEditThatKeepsTheCurrencyAndTheDatesAsksNbpNothing) {
    rates.rates["EUR|2026-12-01"] = {4.3, "2026-11-30", std::string("231/A/NBP/2026")};
    auto rated = basic_payload();
    rated.invoice_number = "FV/E/N";
    rated.currency_code = "EUR";
    const auto invoice = create(rated).invoice.invoice;
    rated.exchange_rate_info = invoice.exchange_rate_info;
    rated.vat_exchange_rate = invoice.vat_exchange_rate;
    auto proforma_payload = rated;
    proforma_payload.invoice_number.reset();
    const auto proforma = MUST(app_lib::recurring::proformas::create_proforma_core(
                                   pool, rates, app_lib::recurring::StoredTemplates(pool), 1, proforma_payload))
                              .invoice.invoice;
    rates.rates.clear();
    auto rateless = basic_payload();
    rateless.invoice_number = "FV/E/R";
    rateless.currency_code = "EUR";
    rateless.sale_date = "2026-11-28";
    const auto unrated = create(rateless).invoice.invoice;
    ASSERT_TRUE(invoice.exchange_rate_info && invoice.nbp_rate);
    ASSERT_TRUE(proforma.exchange_rate_info && proforma.nbp_rate);
    ASSERT_FALSE(unrated.exchange_rate_info || unrated.nbp_rate);

    std::atomic<int> asked{0};
    test_support::FakeHttpPeer nbp;
    answer_nbp(nbp, [&](const httplib::Request&, httplib::Response& response) {
        ++asked;
        response.status = 503;
    });
    auto proforma_edit = rated;
    proforma_edit.invoice_number.reset();
    struct Case {
        const char* command;
        const Invoice& stored;
        CreateInvoicePayload payload;
    };
    const Case cases[] = {
        {"update_invoice", invoice, rated},
        {"update_proforma", proforma, proforma_edit},
        {"update_invoice", unrated, rateless},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.invoice_number);
        auto edit = c.payload;
        edit.notes = "nowa uwaga";
        sink->clear();
        auto outcome =
            call(c.command, {{"id", c.stored.id}, {"payload", json::parse(serialize_create_invoice_payload(edit))}});
        ASSERT_TRUE(outcome) << outcome.error().dump();
        EXPECT_EQ(asked, 0);
        const auto saved = MUST(load_invoice_by_id(pool, 1, c.stored.id)).invoice;
        EXPECT_EQ(saved.notes, "nowa uwaga");
        EXPECT_EQ(saved.exchange_rate_info, c.stored.exchange_rate_info);
        EXPECT_EQ(saved.vat_exchange_rate, c.stored.vat_exchange_rate);
        EXPECT_EQ(saved.nbp_rate, c.stored.nbp_rate);
        EXPECT_TRUE(sink->payloads_of(CoreEvent::InvoiceNbpRateMissing).empty());
        EXPECT_EQ(sink->payloads_of(CoreEvent::InvoiceUpdated), std::vector<json>{json(c.stored.id)});
    }

    auto moved = rated;
    moved.issue_date = "2026-12-02";
    ASSERT_TRUE(call("update_invoice",
                     {{"id", invoice.id}, {"payload", json::parse(serialize_create_invoice_payload(moved))}}));
    EXPECT_GT(asked, 0);
}

// A foreign-currency draft saved without a rate while NBP was down stays
// editable, by the rule of creation where the edit moves the day its rate
// hangs on: its rate asked for when the edit sends none (the sale date's
// table, else the issue date's); NBP still down, the edit is stored without
// one and the missing rate reported once; NBP back, the fetched rate is the
// one the invoice states, its VAT rate too, and the new issue date's rate
// its NBP rate.
TEST_F(InvoiceCommandTest, ARatelessForeignDraftIsEditedWhileNbpIsDown) {
    auto p = basic_payload();
    p.invoice_number = "FV/E/NR";
    p.currency_code = "EUR";
    p.sale_date = "2026-11-28";
    const auto id = create(p).invoice.invoice.id;
    rates.asked.clear();

    RecordingSink events;
    p.notes = "poprawione";
    p.sale_date = "2026-11-27";
    auto edited = apply_invoice_update(pool, 1, id, p, &events, rates);
    ASSERT_TRUE(edited) << edited.error().text();
    EXPECT_EQ(edited->invoice.notes, "poprawione");
    EXPECT_EQ(edited->invoice.ksef_status, KsefStatus::Draft);
    EXPECT_FALSE(edited->invoice.exchange_rate_info);
    EXPECT_EQ(rates.asked, std::vector<std::string>{"EUR|2026-11-27"});
    auto missing = events.payloads_of(CoreEvent::InvoiceNbpRateMissing);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["error"],
              "Nie udało się pobrać kursu NBP dla EUR: API NBP jest chwilowo niedostępne (HTTP 503)");
    EXPECT_EQ(events.payloads_of(CoreEvent::InvoiceUpdated).size(), 1u);

    rates.rates["EUR|2026-11-26"] = {4.28, "2026-11-25", std::string("228/A/NBP/2026")};
    rates.rates["EUR|2026-12-02"] = {4.3, "2026-12-01", std::string("232/A/NBP/2026")};
    p.sale_date = "2026-11-26";
    p.issue_date = "2026-12-02";
    auto fetched = apply_invoice_update(pool, 1, id, p, &events, rates);
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(fetched->invoice.exchange_rate_info, (ExchangeRateInfo{4.28, "2026-11-25", "228/A/NBP/2026"}));
    EXPECT_EQ(fetched->invoice.vat_exchange_rate, 4.28);
    EXPECT_EQ(fetched->invoice.nbp_rate, 4.3);
    EXPECT_EQ(events.payloads_of(CoreEvent::InvoiceNbpRateMissing).size(), 1u);
}

// A draft that states its VAT rate but was saved without its rate (NBP
// down) keeps the VAT rate it states when the rate is fetched later.
TEST_F(InvoiceCommandTest, ARateFetchedLaterKeepsTheVatRateTheDraftStates) {
    auto p = basic_payload();
    p.invoice_number = "FV/E/V";
    p.currency_code = "EUR";
    p.vat_exchange_rate = 4.1;
    const auto id = create(p).invoice.invoice.id;
    EXPECT_FALSE(MUST(load_invoice_by_id(pool, 1, id)).invoice.exchange_rate_info);
    rates.rates["EUR|2026-12-01"] = {4.3, "2026-11-30", std::string("231/A/NBP/2026")};
    ASSERT_TRUE(MUST(state_missing_rate(pool, rates, id)));
    const auto stated = MUST(load_invoice_by_id(pool, 1, id)).invoice;
    EXPECT_EQ(stated.exchange_rate_info, (ExchangeRateInfo{4.3, "2026-11-30", "231/A/NBP/2026"}));
    EXPECT_EQ(stated.vat_exchange_rate, 4.1);
}

// A foreign-currency draft saved without its rate is never approved for
// KSeF: the refusal names the rate and where to get it, and the field it
// stands by; once the rate is fetched (the page's "Pobierz kurs NBP") the
// draft finalises.
TEST_F(InvoiceCommandTest, ARatelessForeignDraftIsNotFinalisedUntilItsRateIsFetched) {
    add_offline_certificate();
    const OfflineCertificateCount certificates = [](app_lib::db::Connection&, std::int64_t) -> Result<std::int64_t> {
        return 1;
    };
    auto p = basic_payload();
    p.invoice_number = "FV/E/F";
    p.currency_code = "EUR";
    const auto id = create(p).invoice.invoice.id;

    auto refused = finalize_invoice_core(pool, 1, id, certificates);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "Faktura w EUR nie ma kursu wymiany, a bez niego nie może trafić do KSeF. Pobierz kurs przyciskiem "
              "„Pobierz kurs NBP” na stronie faktury.");
    EXPECT_EQ(refused.error().kind, app_lib::ErrorKind::Invalid);
    EXPECT_EQ(refused.error().field, "exchange_rate");
    EXPECT_EQ(scalar<std::string>("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(id)), "draft");

    rates.rates["EUR|2026-12-01"] = {4.3, "2026-11-30", std::string("231/A/NBP/2026")};
    ASSERT_TRUE(MUST(state_missing_rate(pool, rates, id)));
    EXPECT_TRUE(finalize_invoice_core(pool, 1, id, certificates));
    EXPECT_EQ(scalar<std::string>("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(id)),
              "ready_to_send");
}

TEST_F(InvoiceCommandTest, CreateTakesAMissingRateFromTheStatesNbpClient) {
    test_support::FakeHttpPeer nbp;
    std::vector<std::string> asked;
    nbp.server().Get(R"(/api/exchangerates/rates/(\w)/(\w+)/([0-9-]+)/)",
                     [&](const httplib::Request& request, httplib::Response& response) {
                         asked.push_back(request.matches[3].str());
                         if (request.matches[3].str() != "2026-11-30") {
                             response.status = 404;
                             return;
                         }
                         response.set_content(R"({"table":"A","currency":"euro","code":"EUR","rates":[)"
                                              R"({"no":"231/A/NBP/2026","effectiveDate":"2026-11-30","mid":4.2512}]})",
                                              "application/json");
                     });
    nbp.start();
    state->nbp_client.set_base_address(nbp.base_url());
    auto p = basic_payload();
    p.currency_code = "EUR";
    p.invoice_number = "FV/EUR/9";
    auto outcome = call("create_invoice", {{"payload", json::parse(serialize_create_invoice_payload(p))}});
    ASSERT_TRUE(outcome) << outcome.error().dump();
    EXPECT_EQ((*outcome)["invoice"]["nbp_rate"], 4.2512);
    EXPECT_EQ(asked.front(), "2026-11-30");
}

TEST_F(InvoiceCommandTest, EnvironmentSwitchDoesNotWaitForACreateFetchingRates) {
    std::promise<void> asked;
    std::atomic<bool> asked_before{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Declared after what its handler uses, so its threads end first.
    test_support::FakeHttpPeer nbp;
    answer_nbp(nbp, [&](const httplib::Request&, httplib::Response& response) {
        // The client may ask again (an earlier day, or after its time-out).
        if (!asked_before.exchange(true)) asked.set_value();
        released.wait();
        response.status = 404;
    });
    auto p = basic_payload();
    p.currency_code = "EUR";
    p.invoice_number = "FV/EUR/SLOW";
    std::thread creating([&] {
        (void)call("create_invoice", {{"payload", json::parse(serialize_create_invoice_payload(p))}});
    });
    asked.get_future().wait();

    // The peer still holds the create's request: the switch must not wait for it.
    auto switched = std::async(std::launch::async, [&] {
        return app_lib::commands::perform_environment_switch(*state, context.app, app_lib::db::KsefEnvironment::Demo);
    });
    const bool finished = switched.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();
    creating.join();
    ASSERT_TRUE(finished);
    auto result = switched.get();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, app_lib::db::KsefEnvironment::Demo);
}

// The user switches the environment while a command waits for NBP (the
// fake NBP answers once the switch is done): the command never lands in the
// other environment's database, on its document of the same id, and tells
// the user it stored nothing; the environment it began in is left as it was
// too. A new invoice, a new pro-forma, an FA(3) document imported, an edit,
// a pro-forma's edit, a copy, a pro-forma's conversion and the generation of
// a schedule's invoice alike.
TEST_F(InvoiceCommandTest, ASwitchWhileACommandWaitsForNbpLeavesBothEnvironmentsAsTheyWere) {
    using app_lib::db::KsefEnvironment;
    auto demo = MUST(test_support::open_migrated_pool(temp_.path(), KsefEnvironment::Demo));
    MUST(MUST(demo->acquire())
             ->execute_batch("INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, "
                             "city) VALUES (1, 'Firma', '5260250274', 'Prosta', '1', '00-001', 'Warszawa')"));
    // The same invoice and pending pro-forma in euro in both, each noted with its environment.
    const std::vector<std::pair<app_lib::db::Pool, std::string>> environments{{pool, "test"}, {demo, "demo"}};
    std::int64_t invoice = 0, proforma = 0, schedule = 0;
    const std::string today = app_lib::util::format_date(app_lib::util::today_local());
    for (const auto& [database, notes] : environments) {
        auto p = basic_payload();
        p.invoice_number = "FV/S/1";
        p.notes = notes;
        p.currency_code = "EUR";
        p.exchange_rate_info = ExchangeRateInfo{4.25, "2026-11-29", {}};
        p.vat_exchange_rate = 4.25;
        const app_lib::recurring::StoredTemplates templates(database);
        const auto made = MUST(create_invoice_entry(p, database, rates, templates, 1)).invoice.invoice.id;
        const auto made_proforma =
            MUST(app_lib::recurring::proformas::create_proforma_core(database, rates, templates, 1, p))
                .invoice.invoice.id;
        // A schedule in euro whose occurrence is due today.
        auto connection = MUST(database->acquire());
        MUST(connection->execute_batch("INSERT INTO contractors (id, name, nip, company_id) VALUES (5, 'Klient', "
                                       "'5555555555', 1)"));
        const auto plan = MUST(app_lib::records::from_value<app_lib::db::models::CreateRecurringInvoicePayload>(
            json::parse(R"({"name":"Abonament","contractor_id":5,"currency_code":"EUR",
                "line_items":[{"name":"Usługa","quantity":1,"unit_net_price":100,"vat_rate":"23"}]})")));
        const auto made_schedule = MUST(app_lib::recurring::store_new_schedule(*connection, 1, plan)).id;
        MUST(connection->execute("UPDATE recurring_invoices SET next_occurrence_date = ? WHERE id = ?", today,
                                 made_schedule));
        if (invoice) {
            ASSERT_EQ(std::tuple(made, made_proforma, made_schedule), std::tuple(invoice, proforma, schedule));
        }
        invoice = made;
        proforma = made_proforma;
        schedule = made_schedule;
    }
    // Every document's notes and currency, by id.
    const auto documents = [](const app_lib::db::Pool& database) {
        auto connection = MUST(database->acquire());
        return MUST(connection->query_all(
            "SELECT id || ' ' || COALESCE(notes, '-') || ' ' || currency_code FROM invoices ORDER BY id",
            [](const app_lib::db::Row& row) { return row.get_first<std::string>(); }));
    };
    // An FA(3) document of another invoice in euro, to import.
    auto imported = call("generate_invoice_xml", {{"id", invoice}});
    ASSERT_TRUE(imported);
    std::string xml = imported->get<std::string>();
    const auto number = xml.find("<P_2>FV/S/1</P_2>");
    ASSERT_NE(number, std::string::npos);
    xml.replace(number, 17, "<P_2>FV/S/9</P_2>");
    const auto test_before = documents(pool);
    const auto demo_before = documents(demo);

    std::atomic<bool> switched{false};
    // Declared after what its handler uses, so its threads end first.
    test_support::FakeHttpPeer nbp;
    answer_nbp(nbp, [&](const httplib::Request&, httplib::Response& response) {
        if (!switched.exchange(true)) {
            EXPECT_TRUE(app_lib::commands::perform_environment_switch(*state, context.app, KsefEnvironment::Demo));
        }
        response.status = 404;
    });
    auto edit = basic_payload();
    edit.invoice_number = "FV/S/1";
    edit.currency_code = "EUR";
    edit.notes = "zmienione";
    const json edited = json::parse(serialize_create_invoice_payload(edit));
    auto fresh = edit;
    fresh.invoice_number = "FV/S/2";
    const json created = json::parse(serialize_create_invoice_payload(fresh));
    const std::vector<std::pair<std::string, json>> cases{
        {"create_invoice", {{"payload", created}}},
        {"create_proforma", {{"payload", created}}},
        {"save_invoice_xml", {{"xmlContent", xml}}},
        {"update_invoice", {{"id", invoice}, {"payload", edited}}},
        {"update_proforma", {{"id", proforma}, {"payload", edited}}},
        {"copy_invoice", {{"invoiceId", invoice}}},
        {"convert_proforma_to_invoice", {{"id", proforma}, {"request", {{"target_type", "vat"}}}}},
        {"generate_recurring_invoice", {{"id", schedule}}},
        {"process_due_recurring_invoices", json::object()},
    };
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command);
        switched = false;
        EXPECT_EQ(refusal(command, args), "Operacja przerwana — zmieniono środowisko; nic nie zostało zapisane.");
        EXPECT_TRUE(switched);
        EXPECT_EQ(documents(pool), test_before);
        EXPECT_EQ(documents(demo), demo_before);
        ASSERT_TRUE(app_lib::commands::perform_environment_switch(*state, context.app, KsefEnvironment::Test));
    }
}

// A switch whose locked step runs while an edit, back from NBP, waits for
// the database: the edit asks whether its environment is still the active
// one only once it holds the database, so it stops, and writes nothing.
// The test holds the database's lock as the switch does and moves the
// environment on under it.
TEST_F(InvoiceCommandTest, AnEditThatWaitsForTheDatabaseThroughASwitchStopsOnceItHoldsIt) {
    auto p = basic_payload();
    p.invoice_number = "FV/S/1";
    p.currency_code = "EUR";
    p.exchange_rate_info = ExchangeRateInfo{4.25, "2026-11-29", {}};
    p.vat_exchange_rate = 4.25;
    const auto id = create(p).invoice.invoice.id;
    const auto notes = [&] {
        return scalar<std::string>(fmt::format("SELECT COALESCE(notes, '-') FROM invoices WHERE id = {}", id));
    };
    const auto before = notes();

    std::jthread switching;
    std::atomic<bool> switched{false};
    // Declared after what its handler uses, so its threads end first.
    test_support::FakeHttpPeer nbp;
    answer_nbp(nbp, [&](const httplib::Request& request, httplib::Response& response) {
        if (!switched.exchange(true)) {
            std::promise<void> held;
            auto holding = held.get_future();
            switching = std::jthread([&, held = std::move(held)]() mutable {
                app_lib::app_state::RankMark rank(app_lib::app_state::LockRank::Database);
                std::unique_lock database(state->db_pool->lock);
                held.set_value();
                // The edit is back from NBP and waits for the database.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                state->environment_epoch.bump();
            });
            holding.wait();
        }
        // The rate at once, so that the edit goes on to its database work.
        response.set_content(
            fmt::format(R"({{"table":"A","currency":"euro","code":"EUR","rates":[{{"no":"231/A/NBP/2026",)"
                        R"("effectiveDate":"{}","mid":4.25}}]}})",
                        request.matches[3].str()),
            "application/json");
    });
    // An edit of its date asks NBP for the new day's rate.
    auto edit = p;
    edit.notes = "zmienione";
    edit.issue_date = "2026-12-02";
    EXPECT_EQ(refusal("update_invoice", {{"id", id}, {"payload", json::parse(serialize_create_invoice_payload(edit))}}),
              "Operacja przerwana — zmieniono środowisko; nic nie zostało zapisane.");
    EXPECT_TRUE(switched);
    EXPECT_EQ(notes(), before);
}

TEST_F(InvoiceCommandTest, CopyMakesANewDraftFromTheSource) {
    auto p = basic_payload();
    p.invoice_number = "FV/SRC/1";
    p.is_paid = true;
    p.payment_date = "2026-12-03";
    p.payment_adjustments = {
        {PaymentAdjustmentKind::Charge, 10, "  Opłata   transportowa ", PaymentAdjustmentOrigin::Manual}};
    p.line_items[0].deposit_per_unit = 0.5;
    const auto source = create(p).invoice.invoice.id;

    EXPECT_EQ(refusal("copy_invoice", {{"invoiceId", source}, {"issueDate", "2026-02-30"}}),
              "Nieprawidłowy format daty dla 'issue_date': oczekiwano YYYY-MM-DD, otrzymano '2026-02-30'");
    auto outcome = call("copy_invoice", {{"invoiceId", source}, {"issueDate", "2026-12-10"}, {"saleDate", nullptr}});
    ASSERT_TRUE(outcome) << outcome.error().dump();
    auto copy_id = (*outcome)["invoice"]["id"].get<std::int64_t>();
    auto copy = MUST(load_invoice_by_id(pool, 1, copy_id));
    EXPECT_NE(copy.invoice.invoice_number, "FV/SRC/1");
    EXPECT_EQ(copy.invoice.issue_date, "2026-12-10");
    EXPECT_TRUE(copy.invoice.is_paid);
    EXPECT_EQ(copy.invoice.payment_date, "2026-12-03");
    EXPECT_DOUBLE_EQ(copy.invoice.gross_total, 33.21);
    ASSERT_EQ(copy.payment_adjustments.size(), 2u); // the deposit item is rebuilt, the manual one copied
    EXPECT_EQ(copy.payment_adjustments[1].reason, "Opłata transportowa");

    struct Refusal {
        const char* change;
        const char* text;
    };
    const Refusal refusals[] = {
        {"invoice_type = 'SETTLEMENT'", "Nie można skopiować faktury rozliczeniowej — zawiera powiązania z zaliczkami"},
        {"invoice_type = 'VAT_CORRECTING'", "Nie można skopiować faktury korygującej"},
        {"direction = 'received'", "Nie można skopiować faktury otrzymanej"},
        {"document_kind = 'proforma'",
         "Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby przekształcić ją "
         "w fakturę VAT lub zaliczkową."},
    };
    for (const auto& r : refusals) {
        sql(std::string("UPDATE invoices SET ") + r.change + " WHERE id = " + std::to_string(source));
        EXPECT_EQ(refusal("copy_invoice", {{"invoiceId", source}, {"issueDate", "bad"}}), r.text);
    }
}

} // namespace
