// The FA(3) reader on documents from outside: any bytes are refused with a
// text or read into an invoice, never more.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fa3/fa_invoice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)app_lib::ksef::xml_parser::parse_fa_xml(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
