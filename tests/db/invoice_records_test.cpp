// The stored invoice records: their key tables, their round trips through
// the writers, and the reading rules particular to each, as the backup
// restore meets them in JSON text.
#include <gtest/gtest.h>

#include <limits>

#include "db/models/export.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_links.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/upo.hpp"
#include "records/record_test_support.hpp"

namespace {

using namespace app_lib::db::models;
using app_lib::db::Direction;
using app_lib::db::DocumentKind;
using app_lib::db::InvoiceType;
using app_lib::db::KsefStatus;
using app_lib::db::PaymentAdjustmentKind;
using app_lib::db::PaymentAdjustmentOrigin;
using app_lib::db::ProformaStatus;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::RecordDesc;
using app_lib::records::to_compact;
using app_lib::records::to_pretty;
using nlohmann::json;
using oj = nlohmann::ordered_json;

using record_test::with_fields;

// ---------------------------------------------------------------- key tables

std::vector<std::string> words(std::string_view text) {
    // Splits on spaces by scanning from i to the next space at j. The j > i test drops empty
    // words, so a double space or a leading one adds nothing, and empty text gives an empty list.
    // That lets the key tables below join string literals with spaces freely.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) out.emplace_back(text.substr(i, j - i));
        // When the last word runs to the end, j is text.size(), so i becomes one past the size and
        // the loop ends without another search.
        i = j + 1;
    }
    return out;
}

// Keys in writing order, a flattened record's keys in its place.
void collect(const RecordDesc& desc, std::vector<std::string>& keys, std::vector<std::string>& required) {
    // Walks the descriptor in field order and appends to both lists, never clearing them, so the
    // caller passes fresh vectors. The order of the result is what the tests compare, which makes
    // a swapped pair of fields a failure even when the set of keys is the same.
    for (const auto& f : desc.fields) {
        // A flattened field has no key of its own in the JSON, so its own name is not recorded.
        // The call goes down into the nested descriptor instead. For InvoiceExport this puts the
        // whole Invoice list first and the export's own keys after it, in both the keys and the
        // required list.
        if (f.presence == app_lib::records::Presence::Flatten) {
            collect(f.ops->record(), keys, required);
            continue;
        }
        keys.emplace_back(f.key);
        if (f.presence == app_lib::records::Presence::Required) required.emplace_back(f.key);
    }
}

using record_test::desc_of;

// These 60 keys are used three times: as the table for Invoice, as the front part of the table for
// InvoiceExport, and to count the nulls of a bare record. A field added to Invoice has to be added
// here at its writing position, and the counts of 60 and 35 below have to be looked at again. The
// xml_content member has no key here because it is not written.
const char* const invoice_keys =
    "id ksef_number ksef_reference_number direction invoice_type invoice_number issue_date sale_date period_start "
    "period_end due_date contractor_id currency_code exchange_rate_info vat_exchange_rate net_total vat_total "
    "gross_total amount_due payment_method is_paid internal_is_paid payment_date payment_description system_info "
    "client_number additional_descriptions order_number order_date is_split_payment is_cash_accounting "
    "is_self_billing is_reverse_charge margin_procedure_type is_read issue_place xml_creation_timestamp ksef_status "
    "ksef_send_error qr_code_url verification_code upo_timestamp has_upo_xml use_iban nbp_rate nbp_rate_date "
    "nbp_rate_table_no notes correction_reason correction_type correction_period contractor_is_jst contractor_is_gv "
    "document_kind parent_proforma_id proforma_status realized_as_invoice_id company_id created_at updated_at";
// The 21 keys whose absence is an error. Four more keys, has_upo_xml, contractor_is_jst,
// contractor_is_gv and document_kind, are not listed because they fall back to a default when left
// out, though they are not nullable. The other 35 may be missing or null.
const char* const invoice_required =
    "id direction invoice_type invoice_number issue_date currency_code net_total vat_total gross_total is_paid "
    "internal_is_paid is_split_payment is_cash_accounting is_self_billing is_reverse_charge is_read ksef_status "
    "use_iban company_id created_at updated_at";

// Compares the field tables the reader and writer work from with key lists typed out by hand. A
// renamed, moved or newly required field therefore fails here first, before it shows up as a
// backup that can no longer be read.
TEST(InvoiceRecordKeys, FieldTablesFollowTheKeyTables) {
    // Both strings are space-separated keys in writing order, cut apart by words(). The required
    // list must follow the same order as the keys, since collect() fills both in one pass. An
    // empty required string means that no key has to be present, as for
    // CreateInvoiceBankAccountPayload.
    struct Table {
        const RecordDesc& desc;
        std::string keys;
        std::string required;
    };
    const Table tables[] = {
        {desc_of<Invoice>(), invoice_keys, invoice_required},
        {desc_of<InvoiceExport>(),
         std::string(invoice_keys) + " contractor_snapshot bank_account_snapshot bank_accounts payment_adjustments "
                                     "line_items vat_summary attachments additional_subjects order",
         std::string(invoice_required) + " line_items vat_summary attachments additional_subjects"},
        {desc_of<InvoiceLineItem>(),
         "id invoice_id line_number is_before_correction name pkwiu gtu_code unit quantity unit_net_price net_amount "
         "vat_rate vat_amount gross_amount discount_percent cn_code description vat_exemption_reason_type "
         "vat_exemption_reason deposit_per_unit calc_mode",
         "id invoice_id line_number is_before_correction name quantity unit_net_price net_amount vat_rate vat_amount "
         "gross_amount"},
        {desc_of<InvoiceVatSummary>(), "id invoice_id vat_rate net_amount vat_amount gross_amount",
         "id invoice_id vat_rate net_amount vat_amount gross_amount"},
        {desc_of<ContractorSnapshot>(),
         "name short_name nip tax_id_type tax_id_value street building_number apartment_number postal_code city "
         "country_code is_jst is_gv address_line1 address_line2",
         "name tax_id_type country_code"},
        {desc_of<BankAccountSnapshot>(),
         "kind account_name account_number iban swift bank_name opis_rachunku currency_code identifier",
         "account_name"},
        {desc_of<AdditionalSubject>(),
         "id invoice_id contractor_id name short_name nip tax_id_type tax_id_value country_code street "
         "building_number apartment_number postal_code city address_line1 address_line2 rola rola_inna opis_roli "
         "udzial nr_klienta sort_order",
         "id invoice_id name tax_id_type country_code rola sort_order"},
        {desc_of<InvoiceAdvanceLink>(),
         "id settlement_invoice_id advance_invoice_id advance_vat_summary advance_invoice_number advance_ksef_number "
         "settlement_invoice_number advance_net_total advance_vat_total advance_gross_total created_at",
         "id settlement_invoice_id advance_invoice_id advance_vat_summary advance_invoice_number advance_net_total "
         "advance_vat_total advance_gross_total created_at"},
        {desc_of<InvoiceCorrectionLink>(),
         "id correction_invoice_id original_invoice_id original_invoice_number original_issue_date "
         "original_ksef_number created_at",
         "id correction_invoice_id original_invoice_number original_issue_date created_at"},
        {desc_of<PaymentAdjustment>(), "kind amount reason origin", "kind amount reason"},
        {desc_of<ExchangeRateInfo>(), "rate date table_no", "rate date"},
        {desc_of<CreateInvoicePayload>(),
         "direction invoice_type invoice_number issue_date sale_date period_start period_end due_date contractor_id "
         "contractor_name contractor_short_name contractor_nip contractor_tax_id_type contractor_tax_id_value "
         "contractor_street contractor_building_number contractor_apartment_number contractor_postal_code "
         "contractor_city contractor_country_code contractor_is_jst contractor_is_gv contractor_address_line1 "
         "contractor_address_line2 save_contractor currency_code exchange_rate_info vat_exchange_rate payment_method "
         "bank_account_id bank_accounts is_paid payment_date payment_description is_split_payment use_iban "
         "is_cash_accounting is_self_billing is_reverse_charge issue_place margin_procedure_type notes "
         "correction_reason correction_type correction_period line_items advance_invoice_ids original_invoice_ids "
         "corrected_invoice_refs allow_duplicate additional_subjects payment_adjustments derived_from_invoice_id "
         "derived_from_template_id order",
         "issue_date line_items"},
        {desc_of<CreateInvoiceLinePayload>(),
         "name pkwiu gtu_code unit quantity unit_net_price calc_mode unit_gross_price vat_rate discount_percent "
         "cn_code description vat_exemption_reason_type vat_exemption_reason deposit_per_unit is_before_correction",
         "name quantity unit_net_price vat_rate"},
        {desc_of<CreateInvoiceBankAccountPayload>(),
         "bank_account_id kind account_name account_number iban swift bank_name opis_rachunku currency_code "
         "identifier",
         ""},
        {desc_of<AdditionalSubjectPayload>(),
         "contractor_id name short_name nip tax_id_type tax_id_value country_code street building_number "
         "apartment_number postal_code city address_line1 address_line2 rola rola_inna opis_roli udzial nr_klienta",
         "name rola"},
        {desc_of<CorrectedInvoiceRefPayload>(), "invoice_number issue_date ksef_number", "invoice_number issue_date"},
        {desc_of<InvoiceUpoExport>(), "ksef_number ksef_reference_number verification_code upo_timestamp qr_code_url",
         "ksef_number verification_code upo_timestamp"},
        {desc_of<UpoRow>(), "id invoice_id ksef_reference_number upo_xml downloaded_at",
         "id invoice_id ksef_reference_number downloaded_at"},
        {desc_of<AttachmentMetadata>(),
         "id invoice_id company_id attachment_type filename original_name mime_type created_at",
         "id invoice_id company_id attachment_type filename original_name created_at"},
        {desc_of<InvoiceLinkExport>(), "advance_links correction_links", "advance_links correction_links"},
    };
    // The vectors are compared whole, so order, spelling and length all count. The record's name
    // is added to the failure text because one loop serves all the tables.
    for (const Table& t : tables) {
        std::vector<std::string> keys, required;
        collect(t.desc, keys, required);
        EXPECT_EQ(keys, words(t.keys)) << t.desc.name;
        EXPECT_EQ(required, words(t.required)) << t.desc.name;
    }
    // A second check that stands apart from the lists: if a key were removed from both the
    // descriptor and the typed list, the comparison above would still pass, but the count would
    // not. These records have no flattened field in their lists, so the number of fields equals
    // the number of keys.
    EXPECT_EQ(desc_of<Invoice>().fields.size(), 60U);
    EXPECT_EQ(desc_of<CreateInvoicePayload>().fields.size(), 55U);
}

// ---------------------------------------------------------------- round trips

// The failure text without the position that JSON text adds.
std::string without_position(std::string text) {
    const auto at = text.rfind(" at line ");
    if (at != std::string::npos && text.find(" column ", at) != std::string::npos) text.resize(at);
    return text;
}

// Filled by position in the order rate, date, table number. The same three values appear in the
// nbp_ fields of full_invoice(), so the nested and the flat form travel side by side.
ExchangeRateInfo rate() { return {4.2512, "2026-01-14", "009/A/NBP/2026"}; }

// Gives a value to each of the 60 written fields, so that a field lost by the writer or the reader
// shows up as a difference after the round trip. xml_content stays unset here and is set by the
// test that needs it. A new field should get a value here other than its default, or its loss
// could go unnoticed.
Invoice full_invoice() {
    Invoice i;
    i.id = 41;
    i.ksef_number = "5260250274-20260115-0100A0B1C2D3-4E";
    i.ksef_reference_number = "20260115-EE-0000000000-0000000000-00";
    i.direction = Direction::Received;
    i.invoice_type = InvoiceType::SettlementCorrecting;
    i.invoice_number = "FV/1/01/2026";
    i.issue_date = "2026-01-15";
    i.sale_date = "2026-01-14";
    i.period_start = "2026-01-01";
    i.period_end = "2026-01-31";
    i.due_date = "2026-01-29";
    i.contractor_id = 7;
    i.currency_code = "EUR";
    i.exchange_rate_info = rate();
    i.vat_exchange_rate = 4.25;
    // These fractions have no exact binary form. Because the test compares doubles for equality,
    // the writer has to put out enough digits for the reader to land on the very same value.
    i.net_total = 1000.1;
    i.vat_total = 230.02;
    i.gross_total = 1230.12;
    // A negative amount due must survive as it is, since reading applies no lower limit to it.
    i.amount_due = -15.5;
    i.payment_method = "transfer";
    i.is_paid = true;
    i.internal_is_paid = true;
    i.payment_date = "2026-01-20";
    i.payment_description = "przelew";
    i.system_info = "Tolvka";
    i.client_number = "K-9";
    // This field is a string that itself contains JSON. Its quotes have to be escaped on writing
    // and restored on reading, and it must come back as text, not as a parsed list.
    i.additional_descriptions = R"([{"key":"Uwagi","value":"x"}])";
    i.order_number = "ZAM/3";
    i.order_date = "2026-01-02";
    i.is_split_payment = true;
    i.is_cash_accounting = true;
    i.is_self_billing = true;
    i.is_reverse_charge = true;
    i.margin_procedure_type = "TRAVEL";
    i.is_read = true;
    i.issue_place = "Kraków";
    i.xml_creation_timestamp = "2026-01-15T10:00:00Z";
    i.ksef_status = KsefStatus::Accepted;
    i.ksef_send_error = "";
    i.qr_code_url = "https://example.invalid/qr";
    i.verification_code = "abc";
    i.upo_timestamp = "2026-01-15T10:01:00Z";
    i.has_upo_xml = true;
    i.use_iban = true;
    i.nbp_rate = 4.2512;
    i.nbp_rate_date = "2026-01-14";
    i.nbp_rate_table_no = "009/A/NBP/2026";
    // The spaces at both ends are deliberate input: the round trip fails if either side trims
    // text.
    i.notes = "  uwagi  ";
    i.correction_reason = "błąd";
    i.correction_type = "1";
    i.correction_period = "01.2026";
    i.contractor_is_jst = true;
    i.contractor_is_gv = true;
    i.document_kind = DocumentKind::Proforma;
    i.parent_proforma_id = 12;
    i.proforma_status = ProformaStatus::Realized;
    // The largest 64-bit value, 9223372036854775807. A path that carried ids through a double
    // would round it, since doubles hold whole numbers exactly only up to 2^53, so this proves
    // that integers stay integers all the way.
    i.realized_as_invoice_id = std::numeric_limits<std::int64_t>::max();
    i.company_id = 3;
    i.created_at = "2026-01-15 10:00:00";
    i.updated_at = "2026-01-16 11:00:00";
    return i;
}

// Filled by position, so the 21 values must stay in step with the members of the struct; inserting
// a member in the middle shifts the ones after it. The quotes inside the name test escaping. The
// amounts agree with each other: 1.5 x 200 = 300, 23% of 300 is 69, and together they make 369.
InvoiceLineItem full_line() {
    return {1,    41, 2,   true, "Usługa \"A\"", "62.01", "GTU_12",  "h",       1.5, 200,    300,
            "23", 69, 369, 10,   "8471",         "opis",  "statute", "art. 43", 0.5, "w_stu"};
}

// All 15 members by position. The two flags are true because false is what a missing flag reads
// as, so a flag that was dropped would otherwise look correct.
ContractorSnapshot full_contractor() {
    return {"Nabywca", "N",        "5260250274", "NIP", "5260250274", "Prosta", "1",     "2",
            "00-001",  "Warszawa", "PL",         true,  true,         "Line 1", "Line 2"};
}

// Nine values by position. The kind is "other" and not the default "bank", so the test can tell a
// kind that was read from one that was filled in.
BankAccountSnapshot full_account() {
    return {"other", "PayPal", "", "PL61109010140000071219812874", "WBKPPLPP", "Bank", "opis", "PLN", "a@b.pl"};
}

// All 22 members by position. Note that rola is a number (10) while rola_inna next to it is text
// ("1"); the reader refuses each of them in the other's form.
AdditionalSubject full_subject() {
    return {5,        41,
            9,        "Odbiorca",
            "O",      "5260250274",
            "IDWEW",  "5260250274-00001",
            "DE",     "Ulica",
            "3",      "4",
            "10-100", "Berlin",
            "Addr 1", "Addr 2",
            10,       "1",
            "rola",   "50",
            "K1",     2};
}

// Puts together the fullest backup record: the flattened invoice, both snapshots and at least one
// element in each list. Several lists pair a full element with a sparse one, so values, nulls and
// defaults are all exercised inside sequences too.
InvoiceExport full_export() {
    InvoiceExport e;
    e.invoice = full_invoice();
    e.contractor_snapshot = full_contractor();
    e.bank_account_snapshot = full_account();
    e.bank_accounts = {full_account(),
                       with_fields<BankAccountSnapshot>([](BankAccountSnapshot& r) { r.account_name = "Main"; })};
    // The origin is given here although its key is optional, so the written name of that enum
    // value is covered as well.
    e.payment_adjustments = {{PaymentAdjustmentKind::Deduction, 12.5, "kaucja", PaymentAdjustmentOrigin::LineDeposits}};
    e.line_items = {full_line(), with_fields<InvoiceLineItem>([](InvoiceLineItem& r) {
                        r.name = "b";
                        r.vat_rate = "zw";
                    })};
    // The totals repeat those of full_line() (300, 69, 369), though the records neither derive nor
    // check them.
    e.vat_summary = {{1, 41, "23", 300, 69, 369}};
    // The second attachment has no mime type, which covers a null member inside a list element.
    e.attachments = {{3, 41, 3, "supporting", "3f2a.pdf", "umowa.pdf", "application/pdf", "2026-01-15 10:00:00"},
                     {4, 41, 3, "invoice", "", "", std::nullopt, ""}};
    e.additional_subjects = {full_subject(), with_fields<AdditionalSubject>([](AdditionalSubject& r) {
                                 r.name = "X";
                                 r.rola = 1;
                             })};
    // The order is handed over as a parsed JSON value and not as a record with its own fields, and
    // its nested list and non-ASCII text must come back equal.
    e.order.set(nlohmann::json::parse(R"({"value": 123, "lines": [{"line_number": 1, "name": "Usługa"}]})"));
    return e;
}

TEST(InvoiceRecordsRoundTrip, BackupInvoiceKeepsEverythingButTheXml) {
    InvoiceExport e = full_export();
    // Set on purpose so that its absence from the output proves that it is skipped; with an unset
    // member the checks below would show nothing.
    e.invoice.xml_content = "<Faktura/>";
    const std::string pretty = to_pretty(e);
    const std::string compact = to_compact(e);
    EXPECT_EQ(pretty.find("xml_content"), std::string::npos);
    EXPECT_EQ(compact.find("xml_content"), std::string::npos);
    // the invoice's keys come first, the export's own after them
    EXPECT_EQ(compact.rfind(R"({"id":41,"ksef_number":)", 0), 0U);
    EXPECT_NE(compact.find(R"("updated_at":"2026-01-16 11:00:00","contractor_snapshot":{)"), std::string::npos);

    // The reader cannot bring back what was never written, so the expected record equals the
    // original with just xml_content cleared.
    InvoiceExport expected = e;
    expected.invoice.xml_content.reset();
    // Three inputs go through one loop: both layouts as a single record, and the pretty one
    // wrapped in brackets as a list of one. The first character decides which reader is used.
    for (const std::string& text : {pretty, compact, "[" + pretty + "]"}) {
        if (text.front() == '[') {
            auto list = deserialize_invoice_export_list(text);
            ASSERT_TRUE(list) << list.error().text();
            // Stops the test before front() is called on a list that might be empty.
            ASSERT_EQ(list->size(), 1U);
            EXPECT_EQ(list->front(), expected);
        } else {
            auto back = deserialize_invoice_export(text);
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(*back, expected);
        }
    }

    // a record with every optional value absent: 60 invoice keys, 35 of them null
    InvoiceExport bare;
    auto bare_value = json::parse(to_compact(bare));
    int nulls = 0;
    for (const auto& key : words(invoice_keys)) {
        // This has to abort and not just report: on a non-const JSON object, operator[] inserts a
        // null for a key that is missing, and that null would then be counted as if the writer had
        // put it there.
        ASSERT_TRUE(bare_value.contains(key)) << key;
        if (bare_value[key].is_null()) ++nulls;
    }
    // The arithmetic is 60 keys less the 21 required ones less the four with non-null defaults,
    // which leaves 35. A new optional field raises this number by one.
    EXPECT_EQ(nulls, 35);
    // A null for an optional field has to read back as absent, so the bare record equals itself
    // after the trip.
    auto bare_back = deserialize_invoice_export(to_pretty(bare));
    ASSERT_TRUE(bare_back) << bare_back.error().text();
    EXPECT_EQ(*bare_back, bare);

    // a number that is not finite is written as null: absent for an optional
    // amount, refused for a required one
    InvoiceExport odd;
    // The infinity goes into an optional amount, where the null that replaces it is a legal value.
    // The record is therefore read without an error, but the amount is gone.
    odd.invoice.vat_exchange_rate = std::numeric_limits<double>::infinity();
    auto odd_back = deserialize_invoice_export(to_compact(odd));
    ASSERT_TRUE(odd_back) << odd_back.error().text();
    EXPECT_FALSE(odd_back->invoice.vat_exchange_rate);
    // The same record is used again with its infinity still in place. That one still reads as
    // absent, so the failure can only come from the NaN in the required net_total.
    odd.invoice.net_total = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(without_position(deserialize_invoice_export(to_compact(odd)).error().text()),
              "invalid type: null, expected f64");
}

// Writes the record in both layouts, reads each back with the general reader and compares. T needs
// an equality operator that covers all its members, since a member left out of it could be lost
// unseen. The text is printed on failure because it shows which side went wrong.
template <class T> void expect_text_round_trip(const T& record) {
    for (const std::string& text : {to_compact(record), to_pretty(record)}) {
        auto back = from_text<T>(text);
        ASSERT_TRUE(back) << back.error().text() << "\n" << text;
        EXPECT_EQ(*back, record) << text;
    }
}

// Runs most record types twice, once filled and once default-constructed. The filled one proves
// that no value is lost, the default one that nulls and default values are accepted by the same
// reader that wrote them.
TEST(InvoiceRecordsRoundTrip, ChildAndLinkRecords) {
    expect_text_round_trip(full_line());
    expect_text_round_trip(InvoiceLineItem{});
    // Covers a rate that is not a number, a fraction without an exact binary form, and whole and
    // negative values in fields of type double.
    expect_text_round_trip(InvoiceVatSummary{1, 2, "np I", 0.1, 0, -3});
    expect_text_round_trip(full_contractor());
    expect_text_round_trip(ContractorSnapshot{});
    expect_text_round_trip(full_account());
    expect_text_round_trip(full_subject());
    // Both lists hold one full and one default link. In the full advance link the VAT summary is a
    // string that contains JSON, so its quotes must survive a second level of escaping.
    expect_text_round_trip(InvoiceLinkExport{
        .advance_links = {{1, 2, 3, R"([{"gross":123.0,"net":100.0,"vat":23.0,"vat_rate":"23"}])", "FZ/1", "KSEF-1",
                           "FR/1", 100, 23, 123, "2026-01-15 10:00:00"},
                          InvoiceAdvanceLink{}},
        .correction_links = {{1, 5, 4, "FV/1", "2026-01-02", "KSEF-2", "2026-01-15 10:00:00"}, InvoiceCorrectionLink{}},
    });
    expect_text_round_trip(UpoRow{1, 2, "20260115-EE", "<UPO/>", "2026-01-15 10:00:00"});
    expect_text_round_trip(UpoRow{});
    expect_text_round_trip(InvoiceUpoExport{"K", "R", "V", "T", "Q"});
    expect_text_round_trip(InvoiceUpoExport{});

    // the configuration export reads UPO data from a parsed value
    InvoiceUpoExport upo{"K", std::nullopt, "V", "T", "Q"};
    auto back = from_value<InvoiceUpoExport>(json::parse(to_compact(upo)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, upo);
}

// Pins the exact bytes of the compact form: key order, no spaces, and absent values written as
// null instead of being left out.
TEST(InvoiceRecordsRoundTrip, WritersNameEveryKey) {
    // Only the name is set, yet all nine keys appear: kind with its default "bank", the name, and
    // seven nulls.
    EXPECT_EQ(to_compact(with_fields<BankAccountSnapshot>([](BankAccountSnapshot& r) { r.account_name = "A"; })),
              R"({"kind":"bank","account_name":"A","account_number":null,"iban":null,"swift":null,)"
              R"("bank_name":null,"opis_rachunku":null,"currency_code":null,"identifier":null})");
    // Whole amounts in double fields are written with a decimal part, so 100 becomes 100.0, while
    // the integer ids stay bare. This matters on reading, because a number such as 5.0 is refused
    // for an integer field.
    EXPECT_EQ(to_compact(InvoiceVatSummary{1, 2, "23", 100, 23, 123}),
              R"({"id":1,"invoice_id":2,"vat_rate":"23","net_amount":100.0,"vat_amount":23.0,"gross_amount":123.0})");
}

// ---------------------------------------------------------------- reading rules

template <class T> std::string read_text(std::string_view text) {
    // Turns the outcome into one string, either "ok" or the message without its position, so that
    // accepted and refused inputs can share a table. The position is cut because it would change
    // with each edit of the input text.
    auto r = from_text<T>(text);
    return r ? "ok" : without_position(r.error().text());
}
// Has the same signature as read_text<T>, so both fit the function pointer in ReadCase. It goes
// through the invoice's own entry point instead of the general reader.
std::string read_export(std::string_view text) {
    auto r = deserialize_invoice_export(text);
    return r ? "ok" : without_position(r.error().text());
}

// The base object with keys set, keys dropped and raw members appended.
std::string edit(oj base, std::initializer_list<std::pair<const char*, oj>> set,
                 std::initializer_list<const char*> drop = {}, std::string_view raw = "") {
    // The base is a copy, so one object can serve many cases. Keys are dropped before others are
    // set; an existing key that is set keeps its place, and a new one goes to the end.
    for (const char* key : drop) base.erase(key);
    for (const auto& [key, value] : set) base[key] = value;
    std::string text = base.dump();
    // Inserts the raw text just before the closing brace, so it must begin with a comma and the
    // object must not be empty. With {"id":1} and the raw text ,"notes":null the result is
    // {"id":1,"notes":null}. Duplicate keys and broken literals have to come in this way, because
    // a JSON object in memory can hold neither.
    if (!raw.empty()) text.insert(text.size() - 1, raw);
    return text;
}

// The smallest backup invoice that is accepted: the 21 required invoice keys and the four required
// lists, all empty. Dropping any one key gives a missing-field error. The totals are written as
// whole numbers, which the double fields accept.
oj invoice_object() {
    return oj::parse(R"({"id":1,"direction":"issued","invoice_type":"VAT","invoice_number":"FV/1/2026",
        "issue_date":"2026-01-15","currency_code":"PLN","net_total":100,"vat_total":23,"gross_total":123,
        "is_paid":false,"internal_is_paid":false,"is_split_payment":false,"is_cash_accounting":false,
        "is_self_billing":false,"is_reverse_charge":false,"is_read":true,"ksef_status":"draft","use_iban":false,
        "company_id":3,"created_at":"2026-01-15 10:00:00","updated_at":"2026-01-15 10:00:00",
        "line_items":[],"vat_summary":[],"attachments":[],"additional_subjects":[]})");
}

// One row of a reading table: which reader to call, the text to give it, and the exact result,
// "ok" or an error without its position. A plain function pointer is enough since the readers keep
// no state.
struct ReadCase {
    std::string (*read)(std::string_view);
    std::string input;
    const char* expected;
};

TEST(InvoiceRecordsRead, BackupInvoiceObject) {
    const oj base = invoice_object();
    // When several keys are missing, the first one in table order is named, so id is reported and
    // not company_id. Missing keys of the export come before any fault in the invoice: with a bad
    // id and no vat_summary, the summary is reported. A key with a default may be left out but not
    // be null, as document_kind shows. A null also counts as an occurrence, so a key given twice
    // as null is still a duplicate.
    const ReadCase cases[] = {
        {read_export, edit(base, {}), "ok"},
        {read_export, edit(base, {{"unknown", oj::parse(R"({"deep":[1,null]})")}}), "ok"},
        {read_export, edit(base, {}, {"id", "company_id"}), "missing field `id`"},
        {read_export, edit(base, {}, {"created_at", "updated_at"}), "missing field `created_at`"},
        {read_export, edit(base, {}, {"line_items"}), "missing field `line_items`"},
        // the export's own keys are checked before the invoice is read
        {read_export, edit(base, {}, {"id", "attachments"}), "missing field `attachments`"},
        {read_export, edit(base, {{"id", "x"}}, {"vat_summary"}), "missing field `vat_summary`"},
        {read_export, edit(base, {{"id", "x"}}), "invalid type: string \"x\", expected i64"},
        {read_export, edit(base, {{"document_kind", nullptr}}), "invalid type: null, expected string or map"},
        {read_export, edit(base, {{"has_upo_xml", nullptr}}), "invalid type: null, expected a boolean"},
        {read_export, edit(base, {{"document_kind", "PROFORMA"}}),
         "unknown variant `PROFORMA`, expected `invoice` or `proforma`"},
        {read_export, edit(base, {{"parent_proforma_id", 12.5}}), "invalid type: floating point `12.5`, expected i64"},
        {read_export, edit(base, {{"parent_proforma_id", "12"}}), "invalid type: string \"12\", expected i64"},
        {read_export, edit(base, {{"net_total", nullptr}}), "invalid type: null, expected f64"},
        {read_export, edit(base, {}, {}, R"(,"notes":null,"notes":null)"), "duplicate field `notes`"},
        {read_export, edit(base, {}, {}, R"(,"bank_account_snapshot":null,"bank_account_snapshot":null)"),
         "duplicate field `bank_account_snapshot`"},
        {read_export, edit(base, {}, {}, R"(,"bank_account_snapshot":nul)"), "expected ident"},
        {read_export, edit(base, {}, {}, R"(,"bank_account_snapshot":nulx)"), "expected ident"},
        {read_export, edit(base, {{"bank_account_snapshot", oj::array({"bank"})}}),
         "invalid length 1, expected struct BankAccountSnapshot with 9 elements"},
        {read_export, edit(base, {{"bank_accounts", nullptr}}), "invalid type: null, expected a sequence"},
        {read_export, edit(base, {{"attachments", nullptr}}), "invalid type: null, expected a sequence"},
        {read_export, edit(base, {{"attachments", oj::array({nullptr})}}),
         "invalid type: null, expected struct AttachmentMetadata"},
        {read_export, "[]", "invalid type: sequence, expected struct InvoiceExport"},
    };
    for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;

    // Here the position is kept and checked. The brace, the quoted key of 23 characters and the
    // colon fill columns 1 to 25, then n, u and l take 26 to 28, so the wrong letter x stands at
    // column 29. The broken literal is reported even though the required keys are missing too.
    EXPECT_EQ(deserialize_invoice_export(R"({"bank_account_snapshot":nulx})").error().text(),
              "expected ident at line 1 column 29");
    // The list of a backup is read at its door: a fault in Polish, the record by its place.
    EXPECT_EQ(deserialize_invoice_export_list("{}").error().text(), "Wartość musi być listą (jest obiekt).");
    // The same kind of fault that the single-record reader reports in English comes out of the
    // list reader in Polish, with the key path in front. Records are counted from 1, so the only
    // element of this list is 1 and not 0.
    const auto paid_as_text = "[" + edit(base, {{"is_paid", "tak"}}) + "]";
    const auto refused = deserialize_invoice_export_list(paid_as_text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Pole 1.is_paid: wartość musi być true albo false (jest \"tak\").");
    // The path is also given on its own, apart from the sentence, so a caller can use it without
    // parsing the message.
    EXPECT_EQ(refused.error().field, "1.is_paid");
}

TEST(InvoiceRecordsRead, BackupInvoiceDefaultsAndKeptTexts) {
    // The input mixes a date in another notation, nulls for optional members, and a
    // parent_proforma_id on a record that has no document_kind. All of it is accepted: reading
    // checks types, not date formats or whether fields fit together.
    auto r = deserialize_invoice_export(edit(invoice_object(), {{"issue_date", "15.01.2026"},
                                                                {"notes", ""},
                                                                {"proforma_status", nullptr},
                                                                {"parent_proforma_id", 12},
                                                                {"bank_account_snapshot", nullptr},
                                                                {"contractor_snapshot", nullptr}}));
    ASSERT_TRUE(r) << r.error().text();
    const Invoice& i = r->invoice;
    // These three flags are missing from the input and read as false. A null in their place is not
    // the same thing; for has_upo_xml it is refused.
    EXPECT_FALSE(i.has_upo_xml);
    EXPECT_FALSE(i.contractor_is_jst);
    EXPECT_FALSE(i.contractor_is_gv);
    EXPECT_EQ(i.document_kind, DocumentKind::Invoice); // a pro-forma without the key comes back an invoice
    EXPECT_EQ(i.issue_date, "15.01.2026");
    EXPECT_EQ(i.notes, "");
    EXPECT_FALSE(i.proforma_status);
    EXPECT_EQ(i.parent_proforma_id, 12);
    EXPECT_FALSE(i.xml_content);
    EXPECT_FALSE(r->contractor_snapshot);
    EXPECT_FALSE(r->bank_account_snapshot);
    // Neither list is in the input, and both come back empty. Leaving the key out is allowed,
    // while an explicit null for bank_accounts is an error.
    EXPECT_TRUE(r->bank_accounts.empty());
    EXPECT_TRUE(r->payment_adjustments.empty());

    // With the key present, the kind and the status are read from their lower-case names. The
    // upper-case spelling of the same kind is refused as an unknown variant.
    auto proforma = deserialize_invoice_export(
        edit(invoice_object(), {{"document_kind", "proforma"}, {"proforma_status", "realized"}}));
    ASSERT_TRUE(proforma) << proforma.error().text();
    EXPECT_EQ(proforma->invoice.document_kind, DocumentKind::Proforma);
    EXPECT_EQ(proforma->invoice.proforma_status, ProformaStatus::Realized);
}

// A stored line in array form with its first 19 values and no closing bracket, so that cases can
// add to it or cut it. The two members not given, deposit_per_unit and calc_mode, have defaults.
// Hence 19 values and 21 values are accepted, 18 is too short, and 22 leaves trailing characters.
const char* const line_19 = R"([1,1,1,false,"n",null,null,null,2,50,100,"23",23,123,null,null,null,null,null)";

TEST(InvoiceRecordsRead, ChildRecords) {
    // These three objects hold just the required keys of their records. Each case then changes one
    // thing, so the message can be traced to that change.
    const oj line = oj::parse(R"({"id":1,"invoice_id":1,"line_number":1,"is_before_correction":false,"name":"n",
        "quantity":2,"unit_net_price":50,"net_amount":100,"vat_rate":"23","vat_amount":23,"gross_amount":123})");
    const oj contractor = oj::parse(R"({"name":"N","tax_id_type":"NIP","country_code":"PL"})");
    const oj subject = oj::parse(
        R"({"id":1,"invoice_id":2,"name":"X","tax_id_type":"NIP","country_code":"PL","rola":2,"sort_order":0})");
    // Builds an array from ready-made leading values and n nulls. The size test leaves out the
    // comma when the head is empty. With a head of two values, 5 nulls give 7 values, which is too
    // few for a bank account; 6 give 8, which is enough because the last member has a default; 8
    // give 10, one more than the 9 members.
    auto nulls = [](int n, std::string_view head) {
        std::string s = "[" + std::string(head);
        for (int i = 0; i < n; ++i) s += (s.size() > 1 ? ",null" : "null");
        return s + "]";
    };
    auto sub = [](int n) { // an AdditionalSubject array of n values, in their kinds
        // Values for the 22 members in order plus one surplus value, so n must not go above 23.
        // The required members have real values of the right type, which leaves the length as the
        // only fault in these cases.
        static const char* const v[] = {"1",      "2",    "null", "\"X\"", "null", "null", "\"NIP\"", "null",
                                        "\"PL\"", "null", "null", "null",  "null", "null", "null",    "null",
                                        "2",      "null", "null", "null",  "null", "0",    "9"};
        std::string s = "[";
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(v[i]);
        return s + "]";
    };
    // The number in an "invalid length" message is the index of the first missing member that has
    // no default, not the size of the array. For AdditionalSubject, 14 values already lack the
    // address lines at 14 and 15, but those have defaults, so the message names 16, where rola
    // belongs. An empty bank account reports 1 for the same reason, since kind at 0 has a default.
    // Plain records read members as they come, so {"id":5.0} fails on its type before any missing
    // key is noticed.
    const ReadCase cases[] = {
        // stored line
        {read_text<InvoiceLineItem>, edit(line, {{"calc_mode", nullptr}}), "invalid type: null, expected a string"},
        {read_text<InvoiceLineItem>, edit(line, {}, {"is_before_correction"}), "missing field `is_before_correction`"},
        {read_text<InvoiceLineItem>, edit(line, {{"is_before_correction", 0}}),
         "invalid type: integer `0`, expected a boolean"},
        {read_text<InvoiceLineItem>, edit(line, {}, {"name", "gross_amount"}), "missing field `name`"},
        {read_text<InvoiceLineItem>, edit(line, {{"line_number", 2.0}}),
         "invalid type: floating point `2.0`, expected i64"},
        {read_text<InvoiceLineItem>, edit(line, {{"deposit_per_unit", "0.5"}}),
         "invalid type: string \"0.5\", expected f64"},
        {read_text<InvoiceLineItem>, edit(line, {{"unit_gross_price", 1}}), "ok"},
        {read_text<InvoiceLineItem>, std::string(line_19).substr(0, std::string(line_19).rfind(',')) + "]",
         "invalid length 18, expected struct InvoiceLineItem with 21 elements"},
        {read_text<InvoiceLineItem>, std::string(line_19) + "]", "ok"},
        {read_text<InvoiceLineItem>, std::string(line_19) + ",0.5,\"w_stu\"]", "ok"},
        {read_text<InvoiceLineItem>, std::string(line_19) + ",0.5,\"w_stu\",1]", "trailing characters"},
        // VAT summary
        {read_text<InvoiceVatSummary>, R"([1,2,"23",100,23,123])", "ok"},
        {read_text<InvoiceVatSummary>, R"([1,2,"23",100,23])",
         "invalid length 5, expected struct InvoiceVatSummary with 6 elements"},
        {read_text<InvoiceVatSummary>, R"({"invoice_id":2,"vat_rate":"23","net_amount":1,"vat_amount":1})",
         "missing field `id`"},
        {read_text<InvoiceVatSummary>, R"({"id":5.0})", "invalid type: floating point `5.0`, expected i64"},
        {read_text<InvoiceVatSummary>, R"({"vat_rate":23})", "invalid type: integer `23`, expected a string"},
        {read_text<InvoiceVatSummary>, R"({"Id":1})", "missing field `id`"},
        // buyer snapshot
        {read_text<ContractorSnapshot>, "{}", "missing field `name`"},
        {read_text<ContractorSnapshot>, edit(contractor, {}, {"tax_id_type"}), "missing field `tax_id_type`"},
        {read_text<ContractorSnapshot>, edit(contractor, {{"is_jst", 1}}),
         "invalid type: integer `1`, expected a boolean"},
        {read_text<ContractorSnapshot>, edit(contractor, {{"Name", "x"}}, {"name"}), "missing field `name`"},
        {read_text<ContractorSnapshot>, edit(contractor, {}, {}, R"(,"nip":null,"nip":"1")"), "duplicate field `nip`"},
        {read_text<ContractorSnapshot>, R"(["N",null,null,"NIP",null,null,null,null,null,null])",
         "invalid length 10, expected struct ContractorSnapshot with 15 elements"},
        {read_text<ContractorSnapshot>, R"(["N",null,null,"NIP",null,null,null,null,null,null,"PL"])", "ok"},
        {read_text<ContractorSnapshot>,
         R"(["N",null,null,"NIP",null,null,null,null,null,null,"PL",true,true,null,null,1])", "trailing characters"},
        // bank-account snapshot
        {read_text<BankAccountSnapshot>, "{}", "missing field `account_name`"},
        {read_text<BankAccountSnapshot>, R"({"kind":null,"account_name":"A"})",
         "invalid type: null, expected a string"},
        {read_text<BankAccountSnapshot>, R"({"account_name":"A","swift":null,"swift":"X"})", "duplicate field `swift`"},
        {read_text<BankAccountSnapshot>, "[]", "invalid length 1, expected struct BankAccountSnapshot with 9 elements"},
        {read_text<BankAccountSnapshot>, nulls(5, R"("bank","A")"),
         "invalid length 7, expected struct BankAccountSnapshot with 9 elements"},
        {read_text<BankAccountSnapshot>, nulls(6, R"("bank","A")"), "ok"},
        {read_text<BankAccountSnapshot>, nulls(8, R"("bank","A")"), "trailing characters"},
        // additional party
        {read_text<AdditionalSubject>, edit(subject, {}, {"sort_order"}), "missing field `sort_order`"},
        {read_text<AdditionalSubject>, edit(subject, {}, {"tax_id_type", "rola"}), "missing field `tax_id_type`"},
        {read_text<AdditionalSubject>, edit(subject, {{"rola", "2"}}), "invalid type: string \"2\", expected i64"},
        {read_text<AdditionalSubject>, edit(subject, {{"rola_inna", true}}),
         "invalid type: boolean `true`, expected a string"},
        {read_text<AdditionalSubject>, edit(subject, {{"rola", 99}, {"sort_order", -1}, {"tax_id_type", "XYZ"}}), "ok"},
        {read_text<AdditionalSubject>, "[]", "invalid length 0, expected struct AdditionalSubject with 22 elements"},
        {read_text<AdditionalSubject>, sub(13),
         "invalid length 13, expected struct AdditionalSubject with 22 elements"},
        {read_text<AdditionalSubject>, sub(14),
         "invalid length 16, expected struct AdditionalSubject with 22 elements"},
        {read_text<AdditionalSubject>, sub(15),
         "invalid length 16, expected struct AdditionalSubject with 22 elements"},
        {read_text<AdditionalSubject>, sub(22), "ok"},
        {read_text<AdditionalSubject>, sub(23), "trailing characters"},
    };
    // Unknown keys are ignored and names are case-sensitive, so "Name" in place of "name" shows up
    // as a missing field. Values are not checked against a range or list here: a rola of 99, a
    // sort_order of -1 and a tax_id_type of "XYZ" all pass.
    for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;

    auto read = from_text<InvoiceLineItem>(line.dump());
    ASSERT_TRUE(read);
    // Filled in because the key is missing. The value is a real default and not an absent one,
    // which is why a null for calc_mode is refused in the table above.
    EXPECT_EQ(read->calc_mode, "od_stu");
    EXPECT_FALSE(read->deposit_per_unit);
    EXPECT_FALSE(read->unit);
    auto account = from_text<BankAccountSnapshot>(R"({"account_name":"A","iban":""})");
    ASSERT_TRUE(account);
    // The kind falls back to "bank", so a snapshot stored without that key still reads as a bank
    // account.
    EXPECT_EQ(account->kind, "bank");
    EXPECT_EQ(account->iban, "");
}

TEST(InvoiceRecordsRead, LinksUpoAndAttachments) {
    // Each of the three base objects leaves out its optional keys, such as original_invoice_id or
    // mime_type, so each unedited object is itself readable.
    const oj correction = oj::parse(R"({"id":1,"correction_invoice_id":2,"original_invoice_number":"FV/1",
        "original_issue_date":"2026-01-02","created_at":"2026-01-15 10:00:00"})");
    const oj advance = oj::parse(R"({"id":1,"settlement_invoice_id":2,"advance_invoice_id":3,
        "advance_vat_summary":"[]","advance_invoice_number":"FZ/1","advance_net_total":100,"advance_vat_total":23,
        "advance_gross_total":123,"created_at":"2026-01-15 10:00:00"})");
    const oj attachment = oj::parse(R"({"id":1,"invoice_id":2,"company_id":3,"attachment_type":"other",
        "filename":"../a.pdf","original_name":"a.pdf","created_at":"2026-01-15 10:00:00"})");
    // In array form an optional member without a default still needs its place, filled with null:
    // an UpoRow of four values is refused although its XML is null, and five values pass. Inside
    // the link lists a null element is refused, and the message names the element's type. The
    // advance VAT summary must be a string containing JSON, so a real array there is a type error.
    const ReadCase cases[] = {
        {read_text<InvoiceCorrectionLink>, R"([1,2,null,"FV/1","2026-01-02",null,"t"])", "ok"},
        {read_text<InvoiceCorrectionLink>, R"([1,2,null,"FV/1","2026-01-02",null])",
         "invalid length 6, expected struct InvoiceCorrectionLink with 7 elements"},
        {read_text<InvoiceCorrectionLink>, R"([1,2,null,"FV/1","2026-01-02",null,"t",1])", "trailing characters"},
        {read_text<InvoiceCorrectionLink>,
         edit(correction, {}, {}, R"(,"original_invoice_id":null,"original_invoice_id":1)"),
         "duplicate field `original_invoice_id`"},
        {read_text<InvoiceCorrectionLink>, edit(correction, {{"settlement_invoice_number", "x"}}), "ok"},
        {read_text<InvoiceCorrectionLink>, edit(correction, {}, {"id", "created_at"}), "missing field `id`"},
        {read_text<InvoiceAdvanceLink>, R"([1,2,3,"[]","FZ/1",null])",
         "invalid length 6, expected struct InvoiceAdvanceLink with 11 elements"},
        {read_text<InvoiceAdvanceLink>, edit(advance, {}, {"advance_vat_summary"}),
         "missing field `advance_vat_summary`"},
        {read_text<InvoiceAdvanceLink>, edit(advance, {{"advance_vat_summary", oj::array()}}),
         "invalid type: sequence, expected a string"},
        {read_text<InvoiceAdvanceLink>, edit(advance, {{"id", 1.0}}),
         "invalid type: floating point `1.0`, expected i64"},
        {read_text<InvoiceLinkExport>, "{}", "missing field `advance_links`"},
        {read_text<InvoiceLinkExport>, R"({"advance_links":[null],"correction_links":[]})",
         "invalid type: null, expected struct InvoiceAdvanceLink"},
        {read_text<InvoiceLinkExport>, R"({"advance_links":[],"correction_links":[null]})",
         "invalid type: null, expected struct InvoiceCorrectionLink"},
        {read_text<std::vector<UpoRow>>, "{}", "invalid type: map, expected a sequence"},
        {read_text<UpoRow>, R"([1,2,"r",null])", "invalid length 4, expected struct UpoRow with 5 elements"},
        {read_text<UpoRow>, R"([1,2,"r",null,"t"])", "ok"},
        {read_text<UpoRow>, R"({"id":1,"ksef_reference_number":"r"})", "missing field `invoice_id`"},
        {read_text<UpoRow>, R"({"id":1,"invoice_id":2,"ksef_reference_number":null})",
         "invalid type: null, expected a string"},
        {read_text<InvoiceUpoExport>, R"({"ksef_number":"","verification_code":"v","upo_timestamp":"t"})", "ok"},
        {read_text<InvoiceUpoExport>, R"({"upo_timestamp":"t","upo_timestamp":"u"})",
         "duplicate field `upo_timestamp`"},
        {read_text<InvoiceUpoExport>, R"(["k",null,"v","t",null,1])", "trailing characters"},
        {read_text<AttachmentMetadata>, edit(attachment, {}, {"filename", "created_at"}), "missing field `filename`"},
        {read_text<AttachmentMetadata>, edit(attachment, {}, {"company_id"}), "missing field `company_id`"},
        {read_text<AttachmentMetadata>, edit(attachment, {{"filename", nullptr}}),
         "invalid type: null, expected a string"},
        {read_text<AttachmentMetadata>, edit(attachment, {{"id", 3.0}}),
         "invalid type: floating point `3.0`, expected i64"},
        {read_text<AttachmentMetadata>, R"([1,2,3,"invoice","f","o",null])",
         "invalid length 7, expected struct AttachmentMetadata with 8 elements"},
        {read_text<AttachmentMetadata>, R"([1,2,3,"invoice","f","o",null,"t"])", "ok"},
    };
    for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;

    // file names from an archive are kept exactly as read
    auto a = from_text<AttachmentMetadata>(attachment.dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->filename, "../a.pdf");
    EXPECT_EQ(a->attachment_type, "other");
    EXPECT_FALSE(a->mime_type);

    // the configuration export's UPO data from a parsed value: byte order of keys
    auto value_error = [](const char* text) {
        auto r = from_value<InvoiceUpoExport>(json::parse(text));
        return r ? std::string("ok") : r.error().text();
    };
    // The sorted keys put qr_code_url ahead of upo_timestamp. Two things are wrong here, the
    // number and the missing verification_code, and the type fault wins because missing keys are
    // looked for after the members have been read.
    EXPECT_EQ(value_error(R"({"ksef_number":"k","upo_timestamp":"t","qr_code_url":5})"),
              "invalid type: integer `5`, expected a string");
    // The text reader calls the same surplus element "trailing characters", since it stops after
    // the fifth value and finds more text. A parsed array knows its size, so this reader can
    // report all 6.
    EXPECT_EQ(value_error(R"(["k",null,"v","t",null,1])"), "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(value_error(R"({"ksef_number":"k","upo_timestamp":"t"})"), "missing field `verification_code`");
}

// Checks how the formats argument of the export command is read: the accepted spellings, and the
// Polish messages for the refused ones.
TEST(ExportFormats, CommandArgument) {
    auto formats = [](const char* args) { return export_formats_command_arg(json::parse(args)); };
    // The order and the repeated xml are kept as given; nothing is sorted or merged at this step,
    // so a caller that needs distinct formats has to see to that itself.
    auto both = formats(R"({"formats":["xml","pdf","xml"]})");
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(*both, (std::vector<ExportFormat>{ExportFormat::Xml, ExportFormat::Pdf, ExportFormat::Xml}));
    // A format may also come as an object with its name as the single key and null as the value.
    // That form and the plain string give the same result.
    auto tagged = formats(R"({"formats":[{"attachments":null}]})");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(*tagged, std::vector<ExportFormat>{ExportFormat::Attachments});
    // An empty list is a valid argument and not an error.
    EXPECT_TRUE(formats(R"({"formats":[]})")->empty());

    // The shared middle part of the messages for elements that are neither a name nor a
    // well-formed tagged object. Each case adds the path in front and what was found at the end.
    const std::string one_of = "wartość musi być jedną z wartości: pdf, xml, attachments";
    // A string that is not a known name gets its own message quoting it, and names are
    // case-sensitive, so "PDF" fails. The tagged form is refused with two keys or with a value
    // other than null. Elements are counted from 1, as in the list of a backup. If the key is
    // missing altogether, the message is in English and names the command, and the unrelated
    // invoiceIds key plays no part in it.
    const std::pair<const char*, std::string> failures[] = {
        {R"({"formats":["PDF"]})", "Pole formats.1: nieznana wartość \"PDF\". Dozwolone: pdf, xml, attachments"},
        {R"({"formats":"pdf"})", "Pole formats: wartość musi być listą (jest \"pdf\")."},
        {R"({"formats":[null]})", "Pole formats.1: " + one_of + " (jest null)."},
        {R"({"formats":[{"pdf":null,"xml":null}]})", "Pole formats.1: " + one_of + " (jest obiekt)."},
        {R"({"formats":[{"pdf":1}]})", "Pole formats.1: " + one_of + " (jest obiekt)."},
        {R"({"invoiceIds":[1]})",
         "invalid args `formats` for command `export_to_zip`: command export_to_zip missing required key formats"},
    };
    for (const auto& [args, text] : failures) EXPECT_EQ(formats(args).error().text(), text) << args;
}

} // namespace
