// Input schemas of the tool parameter records, written from their field tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/mcp/session.hpp"
#include "cli/registry/attachments.hpp"
#include "cli/registry/contractors.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "cli/registry/invoice_create.hpp"
#include "cli/registry/invoices_read.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/products.hpp"
#include "cli/registry/proformas.hpp"
#include "cli/registry/recurring.hpp"
#include "cli/registry/reports.hpp"
#include "records/schema.hpp"

namespace {

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::mcp::session;
using app_lib::records::input_schema;
using nlohmann::json;

// Gives the whole schema as compact text. The json type keeps object keys in alphabetical order,
// so the expected strings list them that way whatever the order of a record's fields, while arrays
// keep their own order.
template <class T> std::string schema_text() { return input_schema<T>().dump(); }

// Comparing the full text, not single members, also fails on an extra key, so a new member written
// into the schemas must be added here by hand.
TEST(ToolSchemas, WriteTheSchemaOfAOneFieldRecord) {
    EXPECT_EQ(schema_text<invoices_read::OpenInvoiceParams>(),
              R"j({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"id":{"description":)j"
              R"j("Invoice ID to open in the editor (ID faktury do otwarcia)","format":"int64","type":"integer"}},)j"
              R"j("required":["id"],"title":"OpenInvoiceParams","type":"object"})j");
    EXPECT_EQ(input_schema<invoices_read::GetInvoiceParams>()["properties"]["id"].dump(),
              R"j({"description":"Invoice ID (ID faktury)","format":"int64","type":"integer"})j");
}

// An optional field shows as a type pair with "null". As no field is required, the "required" key
// is left out altogether instead of being written as an empty array. An unsigned limit brings
// "minimum":0 with it, a double does not.
TEST(ToolSchemas, ListInvoicesAdmitsNullEverywhereAndRequiresNothing) {
    EXPECT_EQ(
        schema_text<invoices_read::ListInvoicesParams>(),
        R"j({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)j"
        R"j("contractor_id":{"description":"Contractor ID (ID kontrahenta)","format":"int64","type":["integer","null"]},)j"
        R"j("contractor_search":{"description":"Search contractor by name or NIP (Szukaj kontrahenta po nazwie lub NIP)",)j"
        R"j("type":["string","null"]},)j"
        R"j("direction":{"description":"Direction: \"issued\" or \"received\" (Kierunek: wystawione/otrzymane)",)j"
        R"j("type":["string","null"]},)j"
        R"j("invoice_number":{"description":"Filter by invoice number, partial match (Filtruj po numerze faktury)",)j"
        R"j("type":["string","null"]},)j"
        R"j("limit":{"description":"Maximum number of results (Maksymalna liczba wynikow)","format":"uint",)j"
        R"j("minimum":0,"type":["integer","null"]},)j"
        R"j("month":{"description":"Month in YYYY-MM format, e.g. \"2026-03\" (Miesiac)","type":["string","null"]},)j"
        R"j("status":{"description":"KSeF status: draft, sending, pending, accepted, rejected, synced",)j"
        R"j("type":["string","null"]},)j"
        R"j("value_from":{"description":"Minimum gross amount (Kwota brutto od)","format":"double",)j"
        R"j("type":["number","null"]},)j"
        R"j("value_to":{"description":"Maximum gross amount (Kwota brutto do)","format":"double",)j"
        R"j("type":["number","null"]}},)j"
        R"j("title":"ListInvoicesParams","type":"object"})j");
}

TEST(ToolSchemas, WriteKindsDefaultsAndRequiredInDeclarationOrder) {
    // These references are const, and the const operator[] of nlohmann::json needs the key to
    // exist. A key that may be absent is therefore asked for with contains.
    const auto& proforma = input_schema<proformas::CreateProformaParams>();
    EXPECT_EQ(proforma["required"], json::array({"proforma"}));
    // The pro-forma itself may be any JSON value, so its schema carries no type.
    EXPECT_FALSE(proforma["properties"]["proforma"].contains("type"));
    EXPECT_EQ(proforma["properties"]["proforma"].size(), 1u); // the description alone
    // A field with a default stays out of "required": the list above holds "proforma" alone.
    EXPECT_EQ(proforma["properties"]["allow_duplicate"].dump(),
              R"j({"default":false,"description":"Allow creating a duplicate pro-forma (domyslnie false).",)j"
              R"j("type":"boolean"})j");
    // The schema offers no from_json, so a client reading it is not told of such a parameter.
    EXPECT_FALSE(proforma["properties"].contains("from_json"));

    EXPECT_EQ(input_schema<proformas::ListProformasParams>()["properties"]["limit"].dump(),
              R"j({"description":"Maximum number of results (Maksymalna liczba wynikow)","format":"uint",)j"
              R"j("minimum":0,"type":["integer","null"]})j");
    // The order tells declaration order from sorting: alphabetically, unit_net_price would come
    // before vat_rate.
    EXPECT_EQ(input_schema<products::CreateProductParams>()["required"],
              json::array({"name", "vat_rate", "unit_net_price"}));
    EXPECT_EQ(input_schema<products::CreateProductParams>()["properties"]["quantity"]["format"], "double");
    EXPECT_EQ(input_schema<contractors::UpdateContractorParams>()["required"], json::array({"id", "name"}));

    const auto& contractor = input_schema<contractors::CreateContractorParams>();
    // The exact count fails when a field is added to the record or dropped from it; change the
    // number along with the record.
    EXPECT_EQ(contractor["properties"].size(), 20u);
    EXPECT_FALSE(contractor["properties"].contains("from_nip"));
    EXPECT_EQ(contractor["properties"]["is_jst"]["type"], json::array({"boolean", "null"}));
    EXPECT_FALSE(input_schema<contractors::ListContractorsParams>()["properties"].contains("all"));
    EXPECT_FALSE(input_schema<contractors::ListContractorsParams>().contains("required"));

    // The signed year is int32 without a bound, the unsigned month is uint32 with a minimum of 0.
    // The range 1-12 is told in the description only.
    const auto& summary = input_schema<reports::MonthlySummaryParams>()["properties"];
    EXPECT_EQ(summary["year"]["format"], "int32");
    EXPECT_EQ(summary["month"].dump(),
              R"j({"description":"Month 1-12 (Miesiac)","format":"uint32","minimum":0,"type":"integer"})j");

    const auto& exported = input_schema<invoices_read::ExportInvoiceParams>()["properties"];
    // A list default is written as a JSON array, and the type of its elements goes under "items".
    EXPECT_EQ(exported["format"]["default"], json::array({"pdf"}));
    EXPECT_EQ(exported["format"]["items"], json({{"type", "string"}}));
    EXPECT_EQ(exported["language"]["default"], "pl");
    EXPECT_FALSE(exported["output_dir"].contains("default"));

    // Here null is an explicit default and is written as "default":null. The nullable limit of
    // ListProformasParams above has no "default" key, so the two cases must stay distinct.
    EXPECT_EQ(
        input_schema<daemon_ops::SyncNowParams>()["properties"]["company_id"].dump(),
        R"j({"default":null,"description":"Company ID to synchronize (ID firmy); defaults to the active session )j"
        R"j(company","format":"int64","type":["integer","null"]})j");
    EXPECT_EQ(input_schema<invoices_write::GeneratePaymentFileParams>()["properties"]["invoice_ids"]["items"],
              json({{"format", "int64"}, {"type", "integer"}}));
    // The title is the bare type name, without its namespace.
    EXPECT_EQ(input_schema<SwitchEnvironmentParams>()["title"], "SwitchEnvironmentParams");
}

// The help of a contractor's identifier kind names the kinds a contractor takes, and only those.
TEST(ToolSchemas, ContractorIdentifierKindsAreTheRegistersOwn) {
    // The braced list copies both schemas into json values, so create and update go through the
    // same checks.
    for (const json& schema :
         {input_schema<contractors::CreateContractorParams>(), input_schema<contractors::UpdateContractorParams>()}) {
        const std::string help = schema["properties"]["tax_id_type"]["description"].get<std::string>();
        // The quotes are part of the searched text: a bare NIP elsewhere in the sentence does not
        // count as naming the kind.
        for (const char* kind : {"\"NIP\"", "\"VAT_EU\"", "\"PESEL\"", "\"OTHER\"", "\"NONE\""})
            EXPECT_NE(help.find(kind), std::string::npos) << kind << " in " << help;
        // Searched without quotes, so that even a passing mention of this kind fails.
        EXPECT_EQ(help.find("IDWEW"), std::string::npos) << help;
    }
}

// Four threads ask for the same schema at once. Equal addresses prove that they all got one
// object, which equal contents would not.
TEST(ToolSchemas, BuildEachSchemaOnceForAllThreads) {
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<const json*> seen(4);
    {
        // The jthreads join when this block ends, so the pointers are read below only after every
        // thread has written its own.
        std::vector<std::jthread> threads;
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = &input_schema<recurring::CreateRecurringFromInvoiceMcpParams>(); });
    }
    for (const json* s : seen) EXPECT_EQ(s, seen.front());
    EXPECT_EQ(seen.front()->at("properties").size(), 11u);
}

// Every record's schema, for the validator check that compiles them.
template <class... T> std::vector<std::pair<std::string, json>> schemas() {
    // The typed null pointer only selects the describe overload of T, so no record has to be
    // constructed to learn its name. The pack expands to one pair of name and schema for each
    // type.
    return {{std::string(describe(static_cast<const T*>(nullptr)).name), input_schema<T>()}...};
}

// Works as an exporter more than a check: it writes one file for each record into the folder named
// by the environment variable, and is skipped in a plain run where the variable is not set.
TEST(ToolSchemas, WritesEverySchemaForTheValidator) {
    const char* dir = std::getenv("TOLVKA_SCHEMA_DIR");
    if (!dir) GTEST_SKIP() << "TOLVKA_SCHEMA_DIR not set";
    // The list is kept by hand. A new parameter record reaches the validator only once it is added
    // here.
    auto all =
        schemas<NoParams, invoices_read::ListInvoicesParams, invoices_read::GetInvoiceParams,
                invoices_read::OpenInvoiceParams, invoices_read::ExportInvoiceParams, invoices_write::CopyInvoiceParams,
                invoices_write::KsefAuthorizeParams, invoices_write::FinalizeInvoiceParams,
                invoices_write::UnfinalizeInvoiceParams, invoices_write::MarkInvoicePaidParams,
                invoices_write::MarkByNumberParams, invoices_write::GeneratePaymentFileParams,
                invoice_create::CreateInvoiceParams, invoice_create::CreateInvoiceCliParams,
                recurring::RecurringIdParams, recurring::CreateRecurringFromInvoiceMcpParams,
                proformas::GetProformaParams, proformas::CancelProformaParams, proformas::ListProformasParams,
                proformas::CreateProformaParams, proformas::ConvertProformaParams, attachments::AttachFileParams,
                attachments::GetAttachmentsParams, attachments::RemoveAttachmentParams, reports::MonthlySummaryParams,
                reports::MonthlySummaryCliParams, reports::FetchNbpRateParams, daemon_ops::SyncNowParams,
                daemon_ops::SendNowParams, contractors::LookupNipParams, contractors::GetContractorParams,
                contractors::DeleteContractorParams, contractors::ListContractorsParams,
                contractors::CreateContractorParams, contractors::UpdateContractorParams, products::GetProductParams,
                products::DeleteProductParams, products::ListProductsParams, products::CreateProductParams,
                products::UpdateProductParams, SwitchCompanyParams, SwitchEnvironmentParams>();
    // Not an error when the folder is already there, so a repeated run overwrites the earlier
    // files.
    std::filesystem::create_directories(dir);
    for (const auto& [name, schema] : all) {
        // The record's name is the file name, so names must be unique across namespaces: of two
        // equal ones the later would replace the earlier.
        std::ofstream out(std::filesystem::path(dir) / (name + ".json"));
        out << schema.dump(2);
        // A file that could not be opened also leaves the stream not good, so a wrong folder stops
        // the test at the first record.
        ASSERT_TRUE(out.good()) << name;
    }
}

} // namespace
