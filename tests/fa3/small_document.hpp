// A small FA(3) document for the readers' tests: the header and the seller,
// with what a case adds.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fa3_test {

// A small FA(3) document; `header` goes into Naglowek, `fa` into Fa.
inline std::string document(std::string_view fa, std::string_view parties = "", std::string_view header = "") {
    return fmt::format("<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza>"
                       "{}</Naglowek><Podmiot1><DaneIdentyfikacyjne><NIP>5260000001</NIP><Nazwa>Sprzedawca</Nazwa>"
                       "</DaneIdentyfikacyjne></Podmiot1>{}<Fa><P_1>2025-01-02</P_1><P_2>FV/1</P_2>{}</Fa></Faktura>",
                       header, parties, fa);
}

} // namespace fa3_test
