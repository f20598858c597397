// The UPO reader over the official receipts and its lenient rules.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fa3/untrusted_xml.hpp"
#include "ksef/upo.hpp"
#include "support/data_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using app_lib::invoice_xml::parse_upo_xml;
using app_lib::invoice_xml::UpoSummary;
using namespace app_lib::ksef::xml_parser;

std::filesystem::path upo_dir() { return test_support::upo_samples_dir(); }

// A document that parses although it should not is marked as a failure and gives an empty string,
// so the caller's comparison with the expected text fails as well and names the input.
std::string upo_error(std::string_view xml) {
    auto parsed = parse_upo_xml(xml);
    EXPECT_FALSE(parsed.has_value());
    return parsed ? std::string() : parsed.error().text();
}

// The counterpart for documents that must parse. ASSERT cannot be used in a function that returns
// a value, so a failed parse is recorded with its message and an empty summary goes back to the
// caller.
UpoSummary upo(std::string_view xml) {
    auto parsed = parse_upo_xml(xml);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
    return parsed ? *parsed : UpoSummary{};
}

TEST(UpoSamples, EveryReceiptGivesItsValues) {
    const std::string first_number = "5265877635-20250916-0200A0D6723E-C2";
    const std::string internal_number = "5265877635-20250916-02000009FF3E-FB";
    const std::string hash = "GZMGNVzs3krF6URKgvaw77OOeG3nJ+WGziT5xguliQ8=";
    struct Case {
        std::string file;
        UpoSummary expected;
    };
    // A session receipt lists two documents: the last one's values remain.
    const Case cases[] = {
        {"kontekst-nip_upo-faktura-kontekst-id-nip.xml", {first_number, hash, "2025-09-16T11:05:40.841+02:00"}},
        {"kontekst-nip_upo-sesja-kontekst-id-nip.xml", {first_number, hash, "2025-09-16T11:05:40.841+02:00"}},
        {"kontekst-internal-id_upo-faktura-internal-id.xml", {internal_number, hash, "2025-09-16T11:10:27.818+02:00"}},
        {"kontekst-internal-id_upo-sesja-internal-id.xml", {internal_number, hash, "2025-09-16T11:10:27.818+02:00"}},
        {"kontekst-id-zlozony-vat-ue_upo-faktura-id-zlozony-vat-ue.xml",
         {first_number, hash, "2025-09-16T11:05:40.841+02:00"}},
        {"kontekst-id-zlozony-vat-ue_upo-sesja-id-zlozony-vat-ue.xml",
         {first_number, hash, "2025-09-16T11:05:40.841+02:00"}},
    };
    // The three contexts are each read from the receipt of one invoice and from that of a whole
    // session. The whole summary is compared at once, and the time must keep its offset of +02:00
    // because it is taken over as text.
    for (const auto& c : cases) EXPECT_EQ(upo(test_support::read_file(upo_dir() / c.file)), c.expected) << c.file;
}

TEST(UpoReader, NamesPrefixesAndPrecedence) {
    struct Case {
        std::string xml;
        UpoSummary expected;
    };
    // The first case shows that only the local name counts: the prefix b is not even declared and
    // the element is still read. In the third, H replaces V1 although it comes later, R gives way
    // to K1, T is dropped, and D2 replaces D1 because a repeated current name takes the last
    // value. In the fourth, both &#43; and &#x2B; become a plus sign, and the self-closing element
    // at the end does not clear the hash already read.
    const Case cases[] = {
        {"<a:P xmlns:a='u'><a:NumerKSeFDokumentu>K</a:NumerKSeFDokumentu><b:SkrotDokumentu>H</b:SkrotDokumentu>"
         "<DataPrzeslaniaDokumentu>D</DataPrzeslaniaDokumentu></a:P>",
         {"K", "H", "D"}},
        {"<P><KsefReferenceNumber>K</KsefReferenceNumber><VerificationCode>H</VerificationCode>"
         "<Timestamp>D</Timestamp></P>",
         {"K", "H", "D"}},
        // The current names win in any order; of the older ones the first value stays.
        {"<P><NumerKSeFDokumentu>K1</NumerKSeFDokumentu><KsefReferenceNumber>R</KsefReferenceNumber>"
         "<VerificationCode>V1</VerificationCode><VerificationCode>V2</VerificationCode><SkrotDokumentu>H</"
         "SkrotDokumentu>"
         "<Timestamp>T</Timestamp><DataPrzeslaniaDokumentu>D1</DataPrzeslaniaDokumentu>"
         "<DataPrzeslaniaDokumentu>D2</DataPrzeslaniaDokumentu></P>",
         {"K1", "H", "D2"}},
        // Values are kept as written; references are decoded wherever they stand.
        {"<P><NumerKSeFDokumentu> K </NumerKSeFDokumentu><SkrotDokumentu>&#43;ab&#x2B;c=</SkrotDokumentu>"
         "<DataPrzeslaniaDokumentu>D</DataPrzeslaniaDokumentu><SkrotDokumentu/></P>",
         {" K ", "+ab+c=", "D"}},
    };
    for (const auto& c : cases) EXPECT_EQ(upo(c.xml), c.expected) << c.xml;
}

TEST(UpoReader, Failures) {
    struct Case {
        std::string xml;
        std::string text;
    };
    // Missing fields are reported one at a time, in the order number, hash, date, and empty input
    // counts as a document without the first. Byte 26 is counted from zero: 3 bytes of <P>, 20 of
    // the opening tag, one K and the two characters "</" come before the wrong closing name. The
    // DOCTYPE case names the declaration and not the entity, so the document is refused before &x;
    // would be resolved.
    const Case cases[] = {
        {"", "UPO nie zawiera pola NumerKSeFDokumentu"},
        {"<P/>", "UPO nie zawiera pola NumerKSeFDokumentu"},
        {"<P><NumerKSeFDokumentu>K</NumerKSeFDokumentu></P>", "UPO nie zawiera pola SkrotDokumentu"},
        {"<P><NumerKSeFDokumentu>K</NumerKSeFDokumentu><SkrotDokumentu>H</SkrotDokumentu></P>",
         "UPO nie zawiera pola DataPrzeslaniaDokumentu"},
        // An element with nothing between its tags empties the value again.
        {"<P><NumerKSeFDokumentu>K</NumerKSeFDokumentu><NumerKSeFDokumentu></NumerKSeFDokumentu>"
         "<SkrotDokumentu>H</SkrotDokumentu><DataPrzeslaniaDokumentu>D</DataPrzeslaniaDokumentu></P>",
         "UPO nie zawiera pola NumerKSeFDokumentu"},
        {"<P><NumerKSeFDokumentu>K</SkrotDokumentu></P>", "UPO nie jest poprawnym dokumentem XML (błąd w bajcie 26)"},
        {"<P><SkrotDokumentu>a&bad;</SkrotDokumentu></P>", "Niepoprawny tekst w UPO: nieznane odwołanie '&bad;'"},
        {"<!DOCTYPE P [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><P><NumerKSeFDokumentu>&x;</NumerKSeFDokumentu></P>",
         "UPO zawiera deklarację DOCTYPE — DTD i encje nie są obsługiwane"},
    };
    for (const auto& c : cases) EXPECT_EQ(upo_error(c.xml), c.text) << c.xml;
    // The tags add 3 and 4 bytes to a body that alone has the permitted size, so the total is
    // 10485760 + 7 = 10485767. The document also lacks every field, so getting the size message
    // shows that the length is checked before anything is read.
    std::string big = "<P>" + std::string(max_document_bytes, ' ') + "</P>";
    EXPECT_EQ(upo_error(big), "UPO jest za duże (10485767 bajtów, limit 10485760 bajtów)");
}

} // namespace
