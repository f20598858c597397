// The command-line form of the tool records: naming, conversions, flags and
// the `--from-json` rules.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/registry/command_line.hpp"
#include "cli/registry/contractors.hpp"
#include "cli/registry/invoices_read.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/products.hpp"

namespace {

using namespace tolvka_cli::cli::registry;

// One field name gives three forms: kebab case for commands, the same with two dashes for options,
// and upper case with its underscores kept for the value shown in help.
TEST(CommandLineNaming, FollowsTheFieldNames) {
    EXPECT_EQ(kebab_case("monthly_summary"), "monthly-summary");
    EXPECT_EQ(option_name("unit_net_price"), "--unit-net-price");
    EXPECT_EQ(value_name("address_line1"), "ADDRESS_LINE1");
    // The line break becomes a space and only the final full stop is dropped; the one inside the
    // text stays. The next text has no final stop and comes back unchanged.
    EXPECT_EQ(help_text("Allow a duplicate (domyslnie false).\nWithout this flag, it fails."),
              "Allow a duplicate (domyslnie false). Without this flag, it fails");
    EXPECT_EQ(help_text("Contractor ID (ID kontrahenta)"), "Contractor ID (ID kontrahenta)");
}

// "ok" or the parser's text.
template <class T>
std::string parse_args(T& record, std::initializer_list<std::string_view> positional, std::vector<std::string> args,
                       bool from_json = false, std::initializer_list<std::string_view> beside = {}) {
    // Builds a command in the order the real parts need here: the --from-json option, then the
    // record's fields, then the tie between them. The names in "beside" are the fields that may
    // still be given together with --from-json.
    RecordCommand command("tool");
    std::optional<std::string> path;
    if (from_json) command.add_from_json(path);
    command.add_fields(record, positional);
    if (from_json) command.tie_to_from_json(beside);
    // Parsing writes straight into the caller's record, so after "ok" the tests inspect the record
    // they passed in.
    auto parsed = command.parse(std::move(args));
    return parsed ? "ok" : parsed.error().text();
}

TEST(CommandLineForm, BuildsRecordsFromOptionsAndPositionalIds) {
    products::UpdateProductParams update;
    EXPECT_EQ(parse_args(update, {"id"}, {"5", "--deposit-per-unit", "0.5", "--clear-deposit"}), "ok");
    products::UpdateProductParams expected;
    expected.id = 5;
    expected.deposit_per_unit = 0.5;
    expected.clear_deposit = true;
    // Comparing the whole record also shows that the options given touched no other field.
    EXPECT_EQ(update, expected);

    products::UpdateProductParams nothing;
    EXPECT_EQ(parse_args(nothing, {"id"}, {"5"}), "ok");
    EXPECT_EQ(nothing.id, 5);
    // With the id set back to zero the record has to equal a fresh one, which proves that options
    // left out keep their defaults.
    nothing.id = 0;
    EXPECT_EQ(nothing, products::UpdateProductParams{});

    invoices_read::GetInvoiceParams get;
    EXPECT_EQ(parse_args(get, {"id"}, {"FV/1/2026"}), "ok");
    EXPECT_EQ(get.id, InvoiceRef::from_text("FV/1/2026"));

    invoices_write::GeneratePaymentFileParams payment;
    // A positional list accepts separate words and comma-separated ones together: "1" and "2,3"
    // give 1, 2, 3. The option that follows ends the list.
    EXPECT_EQ(parse_args(payment, {"invoice_ids"}, {"1", "2,3", "--format", "sepa"}), "ok");
    EXPECT_EQ(payment.invoice_ids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(payment.format, "sepa");

    invoices_read::ListInvoicesParams list;
    // This is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a signed integer or
    // a double would lose it.
    EXPECT_EQ(parse_args(list, {}, {"--limit", "18446744073709551615", "--value-from", "10.5"}), "ok");
    EXPECT_EQ(list.limit, std::optional<app_lib::records::Usize>(UINT64_MAX));
    EXPECT_EQ(list.value_from, 10.5);
}

TEST(CommandLineForm, TakesAnOptionalBooleanWithOrWithoutItsValue) {
    // Three states have to stay apart: the option left out is nullopt, the bare option is true,
    // and an explicit "false" is false and not the same as absent.
    const std::pair<std::vector<std::string>, std::optional<bool>> cases[] = {
        {{"--name", "A", "--is-jst"}, true},
        {{"--name", "A", "--is-jst", "false"}, false},
        {{"--name", "A", "--is-jst", "true"}, true},
        {{"--name", "A"}, std::nullopt},
    };
    for (const auto& [args, expected] : cases) {
        contractors::CreateContractorParams record;
        EXPECT_EQ(parse_args(record, {}, args), "ok");
        EXPECT_EQ(record.is_jst, expected) << args.size();
    }
}

// A switch takes no value in any spelling; an optional boolean takes one after "=".
TEST(CommandLineForm, SwitchesTakeNoValue) {
    // The refusal doesn't depend on the value: "=true" is refused like "=false", although it would
    // ask for what the bare switch does.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--name", "A", "--allow-duplicate"}, "ok"},
        {{"--name", "A", "--allow-duplicate=true"},
         "Opcja --allow-duplicate nie przyjmuje wartości (jest --allow-duplicate=true)."},
        {{"--name", "A", "--allow-duplicate=false"},
         "Opcja --allow-duplicate nie przyjmuje wartości (jest --allow-duplicate=false)."},
        {{"--name", "A", "--is-jst=false"}, "ok"},
    };
    for (const auto& [args, expected] : cases) {
        contractors::CreateContractorParams record;
        EXPECT_EQ(parse_args(record, {}, args), expected) << args.back();
    }

    // Help shows a switch without a value name, and a list takes its values one after another.
    RecordCommand command("tool");
    invoices_read::ExportInvoiceParams exported;
    command.add_fields(exported, {"id"});
    // Both words after --format belong to it, while the id was taken from the first word. An "xml"
    // read as a second positional would be refused as surplus.
    ASSERT_TRUE(command.parse({"5", "--format", "pdf", "xml"}));
    EXPECT_EQ(exported.format, (std::vector<std::string>{"pdf", "xml"}));
    RecordCommand created("tool");
    contractors::CreateContractorParams record;
    created.add_fields(record);
    const std::string help = created.app().help();
    // The two spaces after the name show that the description column follows at once, with no
    // value name between.
    EXPECT_NE(help.find("--allow-duplicate  "), std::string::npos) << help;
    EXPECT_EQ(help.find("ALLOW_DUPLICATE"), std::string::npos) << help;
    EXPECT_NE(help.find("--is-jst IS_JST"), std::string::npos) << help;
}

TEST(CommandLineForm, RefusesWhatDoesNotConvert) {
    // Messages name an option by its flag and a positional by its upper-case value name, as in
    // "ID". Conversion errors also quote the input as typed.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"5", "--unit-net-price", "abc"},
         "--unit-net-price: wartość musi być liczbą dziesiętną, np. 12.50 (jest abc)."},
        {{"x", "--name", "A"}, "ID: wartość musi być liczbą całkowitą, np. 12 (jest x)."},
        {{"--name", "A"}, "Brak wymaganego argumentu ID."},
        {{"5", "--name"}, "Opcja --name wymaga wartości NAME."},
        {{"5", "--vat-rate", "23", "--vat-rate", "8"}, "Opcję --vat-rate podano więcej niż raz."},
        {{"5", "6"}, "Nadmiarowy argument 6."},
        {{"5", "--nazwa", "A"}, "Nieznana opcja --nazwa."},
    };
    for (const auto& [args, text] : refused) {
        // A fresh record for each case keeps values stored before a failure out of the next one.
        products::UpdateProductParams record;
        EXPECT_EQ(parse_args(record, {"id"}, args), text) << args[0];
    }
    invoices_read::ListInvoicesParams list;
    // "-1" is taken as the value of --limit and refused by its range, not reported as an unknown
    // option.
    EXPECT_EQ(parse_args(list, {}, {"--limit", "-1"}),
              "--limit: wartość musi być liczbą całkowitą od 0 do 18446744073709551615 (jest -1).");
    // One above the maximum has to be refused; wrapped to 64 bits it would become 0.
    EXPECT_EQ(parse_args(list, {}, {"--limit", "18446744073709551616"}),
              "--limit: wartość musi być liczbą całkowitą od 0 do 18446744073709551615 (jest 18446744073709551616).");
}

TEST(CommandLineForm, AppliesTheFromJsonRulesAfterParsing) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    // With --from-json the required options are waived, as the first row shows. Without it they
    // are required again, and the third row names the missing one together with its value name.
    const Case product_cases[] = {
        {{"--from-json", "-"}, "ok"},
        {{"--name", "A", "--vat-rate", "23", "--unit-net-price", "1"}, "ok"},
        {{"--name", "A", "--vat-rate", "23"}, "Brak wymaganej opcji --unit-net-price UNIT_NET_PRICE."},
        {{"--from-json", "p.json", "--name", "A"}, "Opcji --name nie można podać razem z --from-json."},
    };
    for (const auto& c : product_cases) {
        products::CreateProductParams record;
        EXPECT_EQ(parse_args(record, {}, c.args, true), c.expected) << c.args[0];
    }

    products::UpdateProductParams update;
    // The positional id may stand beside --from-json, unlike the options.
    EXPECT_EQ(parse_args(update, {"id"}, {"5", "--from-json", "p.json"}, true), "ok");
    products::UpdateProductParams update_both;
    // Here --name comes before --from-json and is still refused, so the rule can't depend on the
    // order of the words.
    EXPECT_EQ(parse_args(update_both, {"id"}, {"5", "--name", "A", "--from-json", "p.json"}, true),
              "Opcji --name nie można podać razem z --from-json.");
    products::UpdateProductParams no_id;
    EXPECT_NE(parse_args(no_id, {"id"}, {"--from-json", "p.json"}, true), "ok"); // the bare id stays required

    contractors::CreateContractorParams contractor;
    // The switch is listed in "beside", so it's accepted with --from-json, and its value still has
    // to reach the record.
    EXPECT_EQ(parse_args(contractor, {}, {"--from-json", "-", "--allow-duplicate"}, true, {"allow_duplicate"}), "ok");
    EXPECT_TRUE(contractor.allow_duplicate);
}

} // namespace
