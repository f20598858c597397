// What the system keeps of KSeF's official receipts (UPO) as backups and
// configuration exports carry it: a row of the first schema's `invoice_upo`
// (backup member "upo.json") and the KSeF data of one accepted invoice, a row
// of `invoice_upo_data` without its company and document (backup member
// "upo_data.json", and `invoice_upo_data` of a configuration export).
//
// The readers keep every text unchanged, empty ones included; whether a
// record is usable is decided by the code that stores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace app_lib::db::models {

struct UpoRow {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::string ksef_reference_number;
    std::optional<std::string> upo_xml;
    std::string downloaded_at;
    friend bool operator==(const UpoRow&, const UpoRow&) = default;
};

struct InvoiceUpoExport {
    std::string ksef_number;
    std::optional<std::string> ksef_reference_number;
    std::string verification_code;
    std::string upo_timestamp;
    std::optional<std::string> qr_code_url;
    friend bool operator==(const InvoiceUpoExport&, const InvoiceUpoExport&) = default;
};

const records::RecordDesc& describe(const UpoRow*);
const records::RecordDesc& describe(const InvoiceUpoExport*);

} // namespace app_lib::db::models
