// The parties as an invoice's stored document states them: the document's
// buyer of a received invoice under the name the synchronisation kept, and
// nothing where there is no document to read.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "invoices/document_parties.hpp"
#include "support/data_paths.hpp"

using namespace app_lib;
using invoices_test::Row;

namespace {

class DocumentPartiesTest : public invoices_test::InvoiceDb {};

TEST_F(DocumentPartiesTest, TheDocumentsPartiesUnderTheKeptOwnName) {
    const auto document = test_support::read_file(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_1.xml");
    const auto received = insert({.number = "R/1", .direction = "received", .status = "synced"});
    const auto issued = insert({.number = "I/1"});
    const auto without = insert({.number = "R/2", .direction = "received", .status = "synced"});
    const auto unreadable = insert({.number = "R/3", .direction = "received", .status = "synced"});
    auto connection = MUST(pool->acquire());
    for (const auto id : {received, issued})
        MUST(connection->execute("UPDATE invoices SET xml_content = ?, own_party_name = 'CeDeE spółka cywilna' "
                                 "WHERE id = ?",
                                 document, id));
    MUST(connection->execute("UPDATE invoices SET xml_content = '<Faktura>' WHERE id = ?", unreadable));

    const auto parties = MUST(invoices::document_parties(pool, 1, received));
    ASSERT_TRUE(parties && parties->buyer) << "a document with a buyer";
    EXPECT_EQ(parties->buyer->name, "CeDeE spółka cywilna"); // the kept name, on the company's own side
    EXPECT_EQ(parties->buyer->nip, "3935777054");
    EXPECT_EQ(parties->buyer->tax_id_type, "NIP");
    EXPECT_EQ(parties->buyer->street, "ul. Kwiatowa");
    EXPECT_EQ(parties->buyer->building_number, "1");
    EXPECT_EQ(parties->seller, MUST(invoices::parties_of_document(document)).seller);
    // Issued, the company is the seller: the buyer keeps the document's own name.
    EXPECT_EQ(MUST(invoices::document_parties(pool, 1, issued))->buyer->name, "CeDeE s.c.");

    EXPECT_EQ(MUST(invoices::document_parties(pool, 1, without)), std::nullopt);
    EXPECT_EQ(MUST(invoices::document_parties(pool, 1, unreadable)), std::nullopt);
    const auto foreign = invoices::document_parties(pool, 2, received);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(),
              fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", received));
}

} // namespace
