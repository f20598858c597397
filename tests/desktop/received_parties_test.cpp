// A received invoice's parties as its document states them: the buyer of
// the stored FA(3) document and its own-party name, not the company's data
// of today, with what differs from that data marked.
#include "desktop/ksef_steps.hpp"

namespace {

using namespace window_test;

class ReceivedPartiesWindow : public KsefWindowTest {};

TEST_F(ReceivedPartiesWindow, TheBuyerIsTheDocumentsNotTheCompanysCurrentData) {
    switch_to_test_environment();
    seed_received(1);
    const auto synced = invoke("ksef_sync_invoices");
    ASSERT_TRUE(synced.contains("ok")) << synced;
    const auto rows = invoke("list_invoices", {{"direction", "received"}})["ok"];
    ASSERT_EQ(rows.size(), 1u) << rows;
    const auto id = rows[0]["id"].get<std::int64_t>();
    navigate(fmt::format("received/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('.parties-row .party:nth-child(2) b') !== null")) << text_of(".page");
    const auto card = text_of(".parties-row .party:nth-child(2)").get<std::string>();
    EXPECT_EQ(card.substr(0, card.find('\n')), "Nabywca");
    // The company's present name and address are not the document's.
    EXPECT_EQ(card.find("Alfa"), std::string::npos) << card;
    EXPECT_EQ(card.find("Warszawa"), std::string::npos) << card;
    const auto parties = invoke("get_invoice_document_parties", {{"invoiceId", id}});
    ASSERT_TRUE(parties.contains("ok")) << parties;
    const auto& buyer = parties["ok"]["buyer"];
    EXPECT_EQ(buyer["name"], std::string("Nabywca ") + alfa_nip + " S.A.");
    EXPECT_EQ(buyer["nip"], alfa_nip);

    EXPECT_NE(card.find(buyer["name"].get<std::string>()), std::string::npos) << card;
    EXPECT_NE(card.find(fmt::format("NIP {}", alfa_nip)), std::string::npos) << card;
    // The address as the document writes it (one line here), with no trace of the company's.
    EXPECT_NE(card.find(buyer["street"].get<std::string>()), std::string::npos) << card << buyer;
    EXPECT_NE(card.find("Kraków"), std::string::npos) << card;
    EXPECT_EQ(text_of(".parties-row .party:nth-child(2) .party-note"), "Inne niż obecne dane firmy: nazwa, adres.");
    expect_plain_page("received invoice's parties");
    screenshots("received-parties", ".parties-row");
}

} // namespace
