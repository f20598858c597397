// The Elixir-0 import file of Polish banks: one comma-separated record of 15
// fields per domestic transfer, every record ending with CR LF, the whole
// text in windows-1250.
//
// Limits (35 characters a line, 140 a split-payment title) count characters
// before encoding; a character outside windows-1250 is written as a decimal
// numeric character reference, so encoding never fails.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "payment_file/transfer.hpp"
#include "util/result.hpp"

namespace app_lib::payment_file {

// Format `elixir`: split-payment transfers take the split-payment title.
Result<std::string> build_elixir_file(const std::vector<PaymentTransfer>& transfers);
// Format `elixir-mpp`: every transfer takes the split-payment title.
Result<std::string> build_elixir_mpp_file(const std::vector<PaymentTransfer>& transfers);

// One record without its line end (UTF-8, before encoding).
Result<std::string> elixir_record(const PaymentTransfer& transfer, std::string_view title);
// The texts cleaned, trimmed and cut into at most four lines of 35 characters joined with "|".
std::string elixir_title_lines(std::initializer_list<std::string_view> texts);
// Double quotes, "|" and control characters (C0, DEL, C1) become blanks.
std::string sanitize_elixir_text(std::string_view text);
// "/VAT/{vat}/IDC/{nip}/INV/{number}/TXT/", at most 140 characters.
Result<std::string> mpp_transfer_title(const PaymentTransfer& transfer);

// UTF-8 to windows-1250 with "&#N;" for characters outside the code page.
std::string encode_windows_1250(std::string_view text);

// "przelewy_{date}.txt" and "przelewy_mpp_{date}.txt", date as YYYYMMDD.
std::string elixir_file_name(std::string_view date_digits);
std::string elixir_mpp_file_name(std::string_view date_digits);

} // namespace app_lib::payment_file
