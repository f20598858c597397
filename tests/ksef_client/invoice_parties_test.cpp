#include <gtest/gtest.h>

#include "ksef/client.hpp"

using app_lib::ksef::invoice_parties_from_xml;
using app_lib::ksef::InvoiceXmlParties;

TEST(InvoiceParties, TolerantScanOfTheFourValues) {
    const std::string head =
        R"(<?xml version="1.0" encoding="UTF-8"?><Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">)";
    const std::string seller = "<Podmiot1><DaneIdentyfikacyjne><NIP>5265877635</NIP><Nazwa> A &amp; B "
                               "</Nazwa></DaneIdentyfikacyjne></Podmiot1>";
    const std::string buyer = "<Podmiot2><DaneIdentyfikacyjne><NIP>3935777054</NIP><Nazwa>Nabywca</Nazwa>"
                              "</DaneIdentyfikacyjne></Podmiot2>";
    const std::string fa = "<Fa><P_1>2026-03-01</P_1><P_2>FV/1/2026</P_2></Fa>";
    struct Case {
        std::string xml;
        InvoiceXmlParties parties;
    };
    const std::vector<Case> cases = {
        {head + seller + buyer + fa + "</Faktura>", {"FV/1/2026", "A & B", "5265877635", "Nabywca"}},
        // The document breaks off after the seller: what came before stays.
        {head + seller + "<Podmiot2><DaneIdentyfikacyjne></Nazwa>" + fa,
         {std::nullopt, "A & B", "5265877635", std::nullopt}},
        // A buyer with a NIP only; blank texts give nothing and a later match fills the field.
        {head + "<Podmiot1><DaneIdentyfikacyjne><Nazwa>  </Nazwa><Nazwa>Druga</Nazwa></DaneIdentyfikacyjne></Podmiot1>"
                "<Podmiot2><DaneIdentyfikacyjne><NIP>1</NIP></DaneIdentyfikacyjne></Podmiot2></Faktura>",
         {std::nullopt, "Druga", std::nullopt, std::nullopt}},
        // Prefixed names match; a Nazwa right under Podmiot1 and a P_2 outside Fa do not.
        {R"(<tns:Faktura xmlns:tns="urn:x"><tns:Podmiot1><tns:Nazwa>Nie</tns:Nazwa><tns:DaneIdentyfikacyjne>)"
         R"(<tns:Nazwa>Tak &#x105;</tns:Nazwa></tns:DaneIdentyfikacyjne></tns:Podmiot1><P_2>X</P_2>)"
         R"(<tns:Fa><tns:P_2>FV &lt;2&gt;</tns:P_2></tns:Fa></tns:Faktura>)",
         {"FV <2>", "Tak ą", std::nullopt, std::nullopt}},
        // An unknown entity ends the scan where it stands.
        {head +
             "<Podmiot1><DaneIdentyfikacyjne><NIP>111</NIP><Nazwa>&nieznana;</Nazwa></DaneIdentyfikacyjne></Podmiot1>" +
             buyer + "</Faktura>",
         {std::nullopt, std::nullopt, "111", std::nullopt}},
        {"", {}},
        {"not xml at all", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoice_parties_from_xml(c.xml), c.parties) << c.xml;
}
