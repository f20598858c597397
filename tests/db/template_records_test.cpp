// Template lines (strict and lenient reading), the recurring-schedule and
// invoice-template payloads with their keep / clear / set fields and 32-bit
// ranges, and the pro-forma conversion request.
#include <gtest/gtest.h>

#include "company_test_support.hpp"
#include "db/models/templates.hpp"

namespace {

using namespace app_lib::db::models;
using namespace company_test;
using app_lib::db::InvoiceType;
using app_lib::db::ProformaConvertTarget;
using app_lib::db::RecurrenceIntervalType;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::to_compact;

// The smallest line the strict reader takes: four keys, with both numbers written as integers.
// Each call builds a fresh value, so a case can change or drop a key through with() or without()
// and leave the other cases alone.
json line() { return R"({"name":"Usługa","quantity":1,"unit_net_price":100,"vat_rate":"23"})"_json; }

TEST(TemplateLineItemRecord, MinimalLineWritesEveryKeyAndReadsBack) {
    auto read = from_value<TemplateLineItem>(line());
    // ASSERT rather than EXPECT, because the checks below dereference the result and a failed read
    // holds no record.
    ASSERT_TRUE(read) << read.error().text();
    // calc_mode is absent from the input, so this value is the reader's default. A change of that
    // default changes how stored lines without the key are read.
    EXPECT_EQ(read->calc_mode, "od_stu");
    EXPECT_EQ(read->discount_percent, std::nullopt);
    // The written text is compared as a whole, so key order, explicit nulls and number form are
    // all fixed. The integer 1 of the input comes out as 1.0 because quantity is held as a
    // floating-point number.
    const std::string text = to_compact(*read);
    EXPECT_EQ(text, R"({"name":"Usługa","pkwiu":null,"gtu_code":null,"unit":null,"quantity":1.0,)"
                    R"("unit_net_price":100.0,"vat_rate":"23","discount_percent":null,"cn_code":null,)"
                    R"("description":null,"vat_exemption_reason_type":null,"vat_exemption_reason":null,)"
                    R"("deposit_per_unit":null,"calc_mode":"od_stu"})");
    EXPECT_EQ(*from_text<TemplateLineItem>(text), *read);
    // 1 and 1.0 must give equal records, so a line keeps its identity after one trip through the
    // writer.
    EXPECT_EQ(*from_value<TemplateLineItem>(with(line(), "quantity", 1.0)), *read);

    // The list functions are checked as a pair: what one writes the other must read back equal.
    // Two lines are used so that the separator between elements is covered as well.
    const std::vector<TemplateLineItem> lines{*read, *read};
    auto stored = template_line_items_from_text(template_line_items_to_text(lines));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, lines);
}

TEST(TemplateLineItemRecord, Cases) {
    // The positional form, in the key order of the written text: name at 0, quantity at 4,
    // unit_net_price at 5, vat_rate at 6. Its 13 values stop at deposit_per_unit and leave out the
    // fourteenth, calc_mode, which has a default.
    json thirteen = json::array(
        {"n", nullptr, nullptr, nullptr, 2, 3.5, "8", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    // A null is accepted for pkwiu but refused for calc_mode, even though calc_mode may be left
    // out. The reader does not check calc_mode against a list ("inny" passes), takes a negative
    // quantity and skips keys it does not know. A list of 13 values passes and one of 12 fails,
    // while the message names the full count of 14.
    const std::pair<json, const char*> cases[] = {
        {with(line(), "quantity", "1"), "invalid type: string \"1\", expected f64"},
        {with(line(), "calc_mode", nullptr), "invalid type: null, expected a string"},
        {with(line(), "calc_mode", "w_stu"), "ok"},
        {with(line(), "calc_mode", "inny"), "ok"},
        {with(line(), "pkwiu", nullptr), "ok"},
        {with(line(), "pkwiu", 5), "invalid type: integer `5`, expected a string"},
        {with(with(with(line(), "unit_gross_price", 123), "is_before_correction", true), "id", 1), "ok"},
        {with(line(), "quantity", -1), "ok"},
        {without(line(), {"vat_rate"}), "missing field `vat_rate`"},
        {thirteen, "ok"},
        {first(thirteen, 12), "invalid length 12, expected struct TemplateLineItem with 14 elements"},
        {json("x"), "invalid type: string \"x\", expected struct TemplateLineItem"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(outcome(from_value<TemplateLineItem>(input)), expected) << input.dump();
    // The list of 13 must fall back to the same default as an object without the key.
    EXPECT_EQ(from_value<TemplateLineItem>(thirteen)->calc_mode, "od_stu");

    auto empty = template_line_items_from_text("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    const std::string good = line().dump();
    // The column points at the closing brace of the third line, where the missing key becomes
    // certain. Before it stand "[", two good lines and one comma, which is 2 * size + 2; the third
    // line with its leading comma adds 45, giving 2 * size + 47. Both sides count bytes, so the
    // two-byte "ł" in the name does not upset the sum.
    EXPECT_EQ(outcome(template_line_items_from_text("[" + good + "," + good +
                                                    R"(,{"name":"x","quantity":1,)"
                                                    R"("unit_net_price":1}])")),
              "missing field `vat_rate` at line 1 column " + std::to_string(2 * good.size() + 47));
    // A single object is not taken as a list of one.
    EXPECT_EQ(outcome(from_value<std::vector<TemplateLineItem>>(line())), "invalid type: map, expected a sequence");
}

// One report of the lenient reader, held as owned strings so it can be checked after the callback
// has returned.
struct Warning {
    std::string field, message, action;
};

// Reads one element leniently and returns its reports. It also checks the rule that ties the two
// results together: a kept element reports nothing, a dropped one reports exactly once, however
// many faults it has.
std::vector<Warning> lenient(const json& element, bool expect_kept) {
    std::vector<Warning> warnings;
    bool kept = read_template_line_item_lenient(element, [&](auto field, auto message, auto action) {
        warnings.push_back({std::string(field), std::string(message), std::string(action)});
    });
    EXPECT_EQ(kept, expect_kept) << element.dump();
    EXPECT_EQ(warnings.size(), expect_kept ? 0u : 1u);
    return warnings;
}

TEST(TemplateLineItemLenient, DroppedLinesAreReported) {
    const std::string long_text(200, 'x');
    const std::string long_name(300, 'n');
    // The reader's own words reach no report: each fault is told in Polish,
    // the field by its label and key, a long value quoted short.
    const std::string long_error =
        "pole \"ilość\" (quantity): wartość musi być liczbą (jest \"" + long_text.substr(0, 80) + "…\")";
    // "ok" marks an element that is kept. The name is quoted as it stands, spaces included, and an
    // element whose name is missing or not text is called "bez nazwy"; an empty name is still a
    // name. Numeric text such as "1" or "1e9" is not converted. Where the name has a wrong type
    // and vat_rate is missing, the wrong type is what gets reported. The 300-character name is
    // given whole, while a faulty value is cut at 80 characters.
    const std::pair<json, std::string> cases[] = {
        {without(line(), {"quantity"}) = with(without(line(), {"quantity"}), "name", "Hosting"),
         "pozycja \"Hosting\": brak pola \"ilość\" (quantity)"},
        {without(line(), {"name"}), "pozycja bez nazwy: brak pola \"nazwa\" (name)"},
        {with(line(), "name", ""), "ok"},
        {with(without(line(), {"vat_rate"}), "name", 5),
         "pozycja bez nazwy: pole \"nazwa\" (name): wartość musi być tekstem (jest 5)"},
        {R"(["A",null,null,null,1])"_json, "pozycja bez nazwy: za mało wartości w liście (jest 5, potrzeba 13)"},
        {with(without(line(), {"unit_net_price"}), "name", " A "),
         "pozycja \" A \": brak pola \"cena netto\" (unit_net_price)"},
        {with(line(), "quantity", "1"),
         "pozycja \"Usługa\": pole \"ilość\" (quantity): wartość musi być liczbą (jest \"1\")"},
        {with(line(), "quantity", "1e9"),
         "pozycja \"Usługa\": pole \"ilość\" (quantity): wartość musi być liczbą (jest \"1e9\")"},
        {with(line(), "calc_mode", true),
         "pozycja \"Usługa\": pole \"sposób liczenia ceny\" (calc_mode): wartość musi być tekstem (jest true)"},
        {with(line(), "deposit_per_unit", json::array()),
         "pozycja \"Usługa\": pole \"kaucja za sztukę\" (deposit_per_unit): wartość musi być liczbą (jest lista)"},
        {json(nullptr), "pozycja bez nazwy: wartość musi być obiektem (jest null)"},
        {json(7), "pozycja bez nazwy: wartość musi być obiektem (jest 7)"},
        {with(line(), "quantity", long_text), "pozycja \"Usługa\": " + long_error},
        {with(with(line(), "name", long_name), "vat_rate", 23),
         "pozycja \"" + long_name + "\": pole \"stawka VAT\" (vat_rate): wartość musi być tekstem (jest 23)"},
        {with(line(), "extra", R"([1])"_json), "ok"},
    };
    for (const auto& [element, message] : cases) {
        auto warnings = lenient(element, message == "ok");
        // Kept elements have no report to look at; the number of reports was already checked in
        // lenient().
        if (warnings.empty()) continue;
        EXPECT_EQ(warnings[0].field, "line_items");
        EXPECT_EQ(warnings[0].message, message);
        EXPECT_EQ(warnings[0].action, "aplikacja pominęła tę pozycję");
    }

    // The value is shortened by characters: "ą" counts once.
    const std::string wide(130, 'a');
    // The value has 131 characters: "ą" and 130 times "a". Cut to 80 it leaves "ą" and 79 "a"; a
    // cut by bytes would leave 78, since "ą" takes two bytes in UTF-8.
    auto polish = lenient(with(line(), "quantity", "ą" + wide), false);
    EXPECT_EQ(polish[0].message, "pozycja \"Usługa\": pole \"ilość\" (quantity): wartość musi być liczbą (jest \"ą" +
                                     wide.substr(0, 79) + "…\")");

    // Bad elements stand between good ones: null at 1 and an empty object at 3. Each costs one
    // report and its own place only, so 0, 2 and 4 survive in their order.
    const json list = json::array({line(), json(nullptr), with(line(), "name", "B"), json::object(), line()});
    std::vector<json> kept;
    std::size_t warnings = 0;
    for (const json& element : list)
        if (read_template_line_item_lenient(element, [&](auto, auto, auto) { ++warnings; })) kept.push_back(element);
    EXPECT_EQ(warnings, 2u);
    EXPECT_EQ(json(kept), json::array({list[0], list[2], list[4]}));
}

// ---- recurring schedules

TEST(RecurringPayloads, Create) {
    // An empty name and an empty list of lines are accepted; the two keys just have to be there.
    // Comparing with a default-built payload ties the reader's defaults to the struct's own, so
    // changing one side alone fails here.
    auto minimal = create_recurring_invoice_args(args_of(R"({"name":"","line_items":[]})"_json));
    ASSERT_TRUE(minimal) << minimal.error().text();
    CreateRecurringInvoicePayload expected;
    EXPECT_EQ(*minimal, expected);

    // The reader checks types and ranges, not meaning: a negative interval, a day_of_month at the
    // 32-bit maximum and a date in another notation all pass. max_occurrences is 2^53 + 1, beyond
    // 32 bits, so that field is not held to the 32-bit range.
    auto values = create_recurring_invoice_args(
        args_of(with(R"({"name":"N","interval_value":-1,"day_of_month":2147483647,"end_date":"31.12.2025",
                       "interval_type":"custom","max_occurrences":9007199254740993})"_json,
                     "line_items", json::array({line()}))));
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(values->interval_value, -1);
    EXPECT_EQ(values->end_date, "31.12.2025");
    EXPECT_EQ(values->interval_type, RecurrenceIntervalType::Custom);
    EXPECT_EQ(values->line_items.size(), 1u);

    const std::string wrap = "invalid args `payload` for command `create_recurring_invoice`: ";
    const json base = R"({"name":"N","line_items":[]})"_json;
    // The positional form with its two required values in place: name at 0 and line_items at 24.
    // The 23 between them stay null. Dropping the last one therefore loses line_items and must
    // fail, as the case with 24 shows.
    json array25(std::vector<json>(25, nullptr));
    array25[0] = "N";
    array25[24] = json::array();
    // The integers lie one step outside the 32-bit range on either side: 2147483648 and
    // -2147483649. 1.0 is refused for an integer field although its value is whole. Variant names
    // are matched by case, so "Draft" is not "draft". A fault inside a line comes out with the
    // line's own message.
    const std::pair<json, std::string> cases[] = {
        {args_of(without(base, {"name"})), "missing field `name`"},
        {args_of(with(base, "name", nullptr)), "invalid type: null, expected a string"},
        {args_of(without(base, {"line_items"})), "missing field `line_items`"},
        {args_of(with(base, "line_items", nullptr)), "invalid type: null, expected a sequence"},
        {args_of(with(base, "line_items", json::array({without(line(), {"quantity"})}))), "missing field `quantity`"},
        {args_of(with(base, "interval_value", 2147483648)), "invalid value: integer `2147483648`, expected i32"},
        {args_of(with(base, "payment_days", -2147483649)), "invalid value: integer `-2147483649`, expected i32"},
        {args_of(with(base, "interval_value", 1.0)), "invalid type: floating point `1.0`, expected i32"},
        {args_of(with(base, "interval_type", "daily")),
         "unknown variant `daily`, expected one of `monthly`, `quarterly`, `yearly`, `weekly`, `custom`"},
        {args_of(with(base, "mode", "Draft")), "unknown variant `Draft`, expected `draft` or `ready_to_send`"},
        {args_of(first(array25, 24)),
         "invalid length 24, expected struct CreateRecurringInvoicePayload with 25 elements"},
        {args_of(nullptr), "invalid type: null, expected struct CreateRecurringInvoicePayload"},
    };
    // The reader of the bare payload and the reader of the whole command are both handed over, and
    // the expected text is the command's prefix followed by the cause.
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(read_as_record(args, "payload", wrap, &create_recurring_invoice_payload_from_value,
                                 &create_recurring_invoice_args),
                  wrap + cause)
            << args.dump();
    // The full list passes with nulls in the 23 middle places.
    EXPECT_EQ(outcome(create_recurring_invoice_args(args_of(array25))), "ok");
}

TEST(RecurringPayloads, UpdateKeepsClearsAndSets) {
    // Puts the payload beside a fixed id, as the command receives them, so each check below spells
    // out just the payload.
    auto read = [](json payload) {
        return update_recurring_invoice_args(with(R"({"id":5})"_json, "payload", payload));
    };
    auto keep_all = read(json::object());
    ASSERT_TRUE(keep_all);
    EXPECT_EQ(keep_all->id, 5);
    // An empty payload must equal a default-built record, in which no field is cleared or set.
    EXPECT_EQ(keep_all->record, UpdateRecurringInvoicePayload{});

    // Two kinds of field meet here. For end_date and payment_description a null means "clear"; for
    // name and line_items a null reads the same as a key left out, so it can't wipe a value the
    // record needs.
    auto changed =
        read(R"({"end_date":null,"max_occurrences":12,"name":null,"line_items":null,"payment_description":null,
        "day_of_week":6,"use_iban":false})"_json);
    ASSERT_TRUE(changed) << changed.error().text();
    const auto& p = changed->record;
    EXPECT_TRUE(p.end_date.is_null());
    EXPECT_TRUE(p.max_occurrences.has_value());
    // The third state: a given value is set, neither kept nor cleared.
    EXPECT_EQ(p.max_occurrences.value(), 12);
    EXPECT_EQ(p.name, std::nullopt);
    EXPECT_EQ(p.line_items, std::nullopt);
    EXPECT_TRUE(p.payment_description.is_null());
    EXPECT_EQ(p.day_of_week.value(), 6);
    // false has to arrive as a set value; treating it as "not given" would make the flag
    // impossible to switch off.
    EXPECT_FALSE(p.use_iban.value());
    // notes is not in the payload, and absent must stay distinct from null: absent keeps the
    // stored text, null clears it.
    EXPECT_TRUE(p.notes.is_absent());

    // The update also takes the positional form, where a null follows the rule of its own field:
    // contractor_id is cleared, interval_type is left as it was.
    auto nulls = read(json(std::vector<json>(25, nullptr)));
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_TRUE(nulls->record.contractor_id.is_null());
    EXPECT_EQ(nulls->record.interval_type, std::nullopt);

    // Here the range fault is told in Polish with the field, both limits and the value, unlike the
    // create command above, which gives the reader's English text.
    EXPECT_EQ(outcome(read(R"({"day_of_week":2147483648})"_json)),
              "Pole day_of_week: wartość musi być liczbą całkowitą od -2147483648 do 2147483647 (jest 2147483648).");
    EXPECT_EQ(outcome(update_recurring_invoice_args(R"({"payload":{}})"_json)),
              "invalid args `id` for command `update_recurring_invoice`: command update_recurring_invoice missing "
              "required key id");
}

TEST(RecurringPayloads, FromInvoice) {
    auto read = create_recurring_from_invoice_args(
        R"({"invoiceId":9,"params":{"name":"N","day_of_week":0,"prefer_business_day":true}})"_json);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->id, 9);
    // 0 is a real day_of_week and must not be mistaken for a missing one.
    EXPECT_EQ(read->record.day_of_week, 0);
    const std::string wrap = "invalid args `params` for command `create_recurring_from_invoice`: ";
    // One value short of the ten the positional form requires.
    json nine(std::vector<json>(9, nullptr));
    nine[0] = "N";
    // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits; it must be refused
    // instead.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "missing field `name`"},
        {nine, "invalid length 9, expected struct CreateRecurringFromInvoiceParams with 10 elements"},
        {R"({"name":"N","payment_days":4294967296})"_json, "invalid value: integer `4294967296`, expected i32"},
    };
    for (const auto& [params, cause] : cases)
        EXPECT_EQ(read_as_record(with(R"({"invoiceId":9})"_json, "params", params), "params", wrap,
                                 &create_recurring_from_invoice_params_from_value, &create_recurring_from_invoice_args),
                  wrap + cause)
            << params.dump();
    // The invoice's id is looked up under invoiceId alone; a plain "id" does not stand in for it.
    EXPECT_EQ(outcome(create_recurring_from_invoice_args(R"({"id":9,"params":{"name":"N"}})"_json)),
              "invalid args `invoiceId` for command `create_recurring_from_invoice`: command "
              "create_recurring_from_invoice missing required key invoiceId");
}

// ---- invoice templates

TEST(InvoiceTemplatePayloads, Create) {
    const json base = R"({"name":"Abonament","line_items":[]})"_json;
    auto minimal = create_invoice_template_args(args_of(base));
    ASSERT_TRUE(minimal) << minimal.error().text();
    CreateInvoiceTemplatePayload expected;
    expected.name = "Abonament";
    EXPECT_EQ(*minimal, expected);

    auto with_row = create_invoice_template_args(
        args_of(with(with(base, "payment_days", 14), "bank_accounts", R"([{"bank_account_id":3}])"_json)));
    ASSERT_TRUE(with_row) << with_row.error().text();
    EXPECT_EQ(with_row->payment_days, 14);
    ASSERT_EQ(with_row->bank_accounts.size(), 1u);
    // As an object a bank account row may leave out opis_rachunku, which then reads as empty. The
    // outer parentheses are needed: without them the macro would take the comma inside the braces
    // as separating its arguments.
    EXPECT_EQ(with_row->bank_accounts[0], (TemplateBankAccountRow{3, std::nullopt}));

    // Positions used: 0 name, 3 bank_accounts, 13 invoice_type, 17 line_items, 18
    // additional_subjects, 19 derived_from_invoice_id. The bank account row is itself given as a
    // list, so nested positional reading is covered too.
    json array20(std::vector<json>(20, nullptr));
    array20[0] = "T";
    array20[3] = R"([[1,"Opis"]])"_json;
    array20[13] = "MARGIN";
    array20[17] = json::array({line()});
    array20[18] = R"([{"name":"Płatnik","rola":7}])"_json;
    array20[19] = 11;
    auto from_array = create_invoice_template_args(args_of(array20));
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(from_array->invoice_type, InvoiceType::Margin);
    EXPECT_EQ(from_array->bank_accounts[0].opis_rachunku, "Opis");
    EXPECT_EQ(from_array->additional_subjects[0].rola, 7);
    EXPECT_EQ(from_array->derived_from_invoice_id, 11);
    // The last two places may be left out and get their defaults. The shortest list is 18 long,
    // because line_items sits at 17; the case with 17 values below fails for that reason.
    auto eighteen = create_invoice_template_args(args_of(first(array20, 18)));
    ASSERT_TRUE(eighteen) << eighteen.error().text();
    EXPECT_TRUE(eighteen->additional_subjects.empty());
    EXPECT_EQ(eighteen->derived_from_invoice_id, std::nullopt);

    const std::string wrap = "invalid args `payload` for command `create_invoice_template`: ";
    // bank_accounts and additional_subjects may be left out, but a null is not an empty list. A
    // row given as a list needs both of its values, so [[1]] fails where the object
    // {"bank_account_id":3} passed.
    const std::pair<json, std::string> cases[] = {
        {args_of(without(base, {"line_items"})), "missing field `line_items`"},
        {args_of(json::object()), "missing field `name`"},
        {args_of(with(base, "bank_accounts", nullptr)), "invalid type: null, expected a sequence"},
        {args_of(with(base, "additional_subjects", nullptr)), "invalid type: null, expected a sequence"},
        {args_of(with(base, "additional_subjects", R"([{"name":"P"}])"_json)), "missing field `rola`"},
        {args_of(with(base, "bank_accounts", R"([[1]])"_json)),
         "invalid length 1, expected struct TemplateBankAccountRow with 2 elements"},
        {args_of(with(base, "payment_days", 5.0)), "invalid type: floating point `5.0`, expected i32"},
        {args_of(with(base, "payment_days", 2147483648)), "invalid value: integer `2147483648`, expected i32"},
        {args_of(with(base, "invoice_type", "PROFORMA")),
         "unknown variant `PROFORMA`, expected one of `VAT`, `VAT_CORRECTING`, `ADVANCE`, `ADVANCE_CORRECTING`, "
         "`SETTLEMENT`, `SETTLEMENT_CORRECTING`, `MARGIN`, `RR`, `SIMPLIFIED`"},
        {args_of(first(array20, 17)),
         "invalid length 17, expected struct CreateInvoiceTemplatePayload with 20 elements"},
        {args_of(7), "invalid type: integer `7`, expected struct CreateInvoiceTemplatePayload"},
    };
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(read_as_record(args, "payload", wrap, &create_invoice_template_payload_from_value,
                                 &create_invoice_template_args),
                  wrap + cause)
            << args.dump();
}

TEST(InvoiceTemplatePayloads, UpdateKeepsClearsAndSets) {
    auto read = [](json payload) { return update_invoice_template_args(with(R"({"id":2})"_json, "payload", payload)); };
    auto keep_all = read(json::object());
    ASSERT_TRUE(keep_all);
    EXPECT_EQ(keep_all->record, UpdateInvoiceTemplatePayload{});

    // derived_from_invoice_id is not a field of the update, so even text in its place is skipped
    // without an error. use_iban and is_paid show the two meanings of null side by side: the first
    // is cleared, the second is left as it was.
    auto changed = read(R"({"notes":null,"name":null,"line_items":null,"bank_accounts":[],"additional_subjects":null,
        "use_iban":null,"is_paid":null,"payment_days":30,"derived_from_invoice_id":"ignored"})"_json);
    ASSERT_TRUE(changed) << changed.error().text();
    const auto& p = changed->record;
    EXPECT_TRUE(p.notes.is_null());
    EXPECT_EQ(p.name, std::nullopt);
    EXPECT_EQ(p.line_items, std::nullopt);
    // An empty list is a value of its own: it replaces the stored accounts with none, whereas null
    // or a missing key leaves them.
    EXPECT_EQ(p.bank_accounts, std::vector<TemplateBankAccountRow>{});
    EXPECT_EQ(p.additional_subjects, std::nullopt);
    EXPECT_TRUE(p.use_iban.is_null());
    EXPECT_EQ(p.is_paid, std::nullopt);
    EXPECT_EQ(p.payment_days.value(), 30);
    EXPECT_TRUE(p.issue_place.is_absent());

    // The update takes at most 19 values in positional form, one fewer than the create payload,
    // and refuses a longer list instead of dropping the surplus.
    EXPECT_EQ(outcome(read(json(std::vector<json>(20, nullptr)))),
              "Pole payload: za dużo wartości w liście (jest 20, najwyżej 19).");
    EXPECT_EQ(outcome(read(R"({"payment_days":-2147483649})"_json)),
              "Pole payment_days: wartość musi być liczbą całkowitą od -2147483648 do 2147483647 (jest -2147483649).");
}

// ---- pro-forma conversion

TEST(ConvertProformaRequestRecord, Cases) {
    auto read = [](json request) {
        return convert_proforma_to_invoice_args(with(R"({"id":4})"_json, "request", request));
    };
    auto advance = read(R"({"target_type":"advance"})"_json);
    ASSERT_TRUE(advance);
    EXPECT_EQ(advance->id, 4);
    EXPECT_EQ(advance->record.target_type, ProformaConvertTarget::Advance);
    EXPECT_EQ(advance->record.payment_date, std::nullopt);
    // A null payment_date and a missing one must give equal records.
    EXPECT_EQ(read(R"({"target_type":"vat","payment_date":null})"_json)->record,
              read(R"({"target_type":"vat"})"_json)->record);
    // The date is kept as the text that came in; this notation passes the reader unchanged.
    auto from_array = read(R"(["vat","01.02.2025"])"_json);
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->record.payment_date, "01.02.2025");

    const std::string wrap = "invalid args `request` for command `convert_proforma_to_invoice`: ";
    // payment_date may be left out of an object but not out of a list, so ["vat"] fails for its
    // length. The target's name is matched by case.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "missing field `target_type`"},
        {R"({"target_type":"VAT"})"_json, "unknown variant `VAT`, expected `vat` or `advance`"},
        {R"({"target_type":null})"_json, "invalid type: null, expected string or map"},
        {R"({"target_type":1})"_json, "invalid type: integer `1`, expected string or map"},
        {R"(["vat"])"_json, "invalid length 1, expected struct ConvertProformaRequest with 2 elements"},
        {json("vat"), "invalid type: string \"vat\", expected struct ConvertProformaRequest"},
    };
    // The generic from_value reader serves as the bare reader here, in the place where the other
    // commands pass a function of their own.
    for (const auto& [request, cause] : cases)
        EXPECT_EQ(read_as_record(with(R"({"id":1})"_json, "request", request), "request", wrap,
                                 &from_value<ConvertProformaRequest>, &convert_proforma_to_invoice_args),
                  wrap + cause)
            << request.dump();
}

} // namespace
