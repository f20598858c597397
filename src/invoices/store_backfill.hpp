// The invoice rows that the open's back-fills read the stored FA(3) XML of
// and fill from it, and the record of invoices whose XML did not parse
// (`xml_backfill_parse_failures`: the step, the invoice and the version code
// of the program that failed on it).
//
// A failure counts as older than a version when its code is lower; without
// a version (a development build) every recorded failure counts as older.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// The invoices each back-fill step picks.
enum class BackfillSelection {
    XmlFields,          // none of the fields the XML gives stored yet
    GrossLineItems,     // lines stored with zero amounts while the totals are not zero
    PaymentMethod,      // 'other' stored while the list of methods was shorter
    PaymentAdjustments, // a settlement in the XML and none stored
};

struct StoredXml {
    std::int64_t id = 0;
    std::string xml_content;
};
// The selection's invoices; with `retry_step`, only those that step recorded
// as failures older than `version`.
Result<std::vector<StoredXml>> select_backfill_rows(db::Connection& connection, BackfillSelection selection,
                                                    std::optional<std::string_view> retry_step,
                                                    std::optional<std::int64_t> version);

// Whether the step has a failure older than `version`.
Result<bool> has_older_parse_failure(db::Connection& connection, std::string_view step,
                                     std::optional<std::int64_t> version);
// Records the invoice as a failure of the step under `app_version`, over an earlier record.
Result<void> record_parse_failure(db::Connection& connection, std::string_view step, std::int64_t invoice_id,
                                  std::int64_t app_version);
// Forgets the step's failures older than `version`, except those of `kept`.
Result<void> forget_parse_failures(db::Connection& connection, std::string_view step,
                                   std::optional<std::int64_t> version, std::span<const std::int64_t> kept);

// The fields the XML gives; a column already filled keeps its value.
struct XmlFields {
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<std::string> payment_method;
    std::optional<std::string> system_info;
    std::optional<std::string> client_number;
    std::optional<std::string> additional_descriptions; // JSON text of [{key, value}]
    std::optional<std::string> order_number;
    std::optional<std::string> order_date;
};
Result<std::int64_t> fill_missing_xml_fields(db::Connection& connection, std::int64_t id, const XmlFields& fields);
Result<std::int64_t> set_payment_method(db::Connection& connection, std::int64_t id, std::string_view method);

} // namespace app_lib::invoices::store
