// The statements on the invoice tables that company profiles sharing one NIP
// need: the queue of received documents parked until the user picks their
// profile, the look-up of a KSeF number across the profiles of a NIP, and the
// collapse of one KSeF document stored under several such profiles into one
// copy (the kept row takes the others' references and files, then they go).
// Like the rest of the invoice store, these run on the caller's connection and
// transaction and answer the database's own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::invoices::store {

// ---- the queue of parked documents

// Parks the document unless the NIP's queue holds its KSeF number already
// (the first parking keeps its name and XML); the rows added.
Result<std::int64_t> park_pending_assignment(db::Connection& connection, std::string_view nip,
                                             std::string_view party_name, db::Direction direction,
                                             std::string_view ksef_number, std::string_view xml);
// Columns nip, party_name, n, has_issued, has_received per parked party, by
// NIP and name; read by `reader`.
template <class Reader> auto select_pending_assignment_groups(db::Connection& connection, Reader&& reader) {
    return connection.query_all("SELECT nip, party_name, COUNT(*) AS n, MAX(direction = 'issued') AS has_issued, "
                                "MAX(direction = 'received') AS has_received FROM pending_invoice_assignments "
                                "GROUP BY nip, party_name ORDER BY nip, party_name",
                                std::forward<Reader>(reader));
}

// ---- the profiles of one NIP

// 1 when a profile whose stored NIP is exactly `nip` (active or not) holds the KSeF number.
Result<std::optional<std::int64_t>> find_in_nip_group(db::Connection& connection, std::string_view nip,
                                                      std::string_view ksef_number);
// Columns nip, ksef_number of each KSeF number that profiles of one NIP hold
// more than once, by NIP and number; read by `reader`.
template <class Reader> auto select_duplicate_sets(db::Connection& connection, Reader&& reader) {
    return connection.query_all(
        "SELECT c.nip AS nip, i.ksef_number AS ksef_number FROM invoices i JOIN company_config c ON c.id = "
        "i.company_id WHERE i.ksef_number IS NOT NULL GROUP BY c.nip, i.ksef_number "
        "HAVING COUNT(DISTINCT i.company_id) > 1 ORDER BY c.nip, i.ksef_number",
        std::forward<Reader>(reader));
}
// Columns id, company_id, direction, is_paid, payment_date, is_read, notes,
// payment_description, own_party_name, xml_content of the copies of the KSeF
// number under the NIP's profiles, by id; read by `reader`.
template <class Reader>
auto select_duplicate_copies(db::Connection& connection, std::string_view nip, std::string_view ksef_number,
                             Reader&& reader) {
    return connection.query_all(
        "SELECT i.id, i.company_id, i.direction, i.is_paid, i.payment_date, i.is_read, i.notes, "
        "i.payment_description, i.own_party_name, i.xml_content FROM invoices i JOIN company_config c ON c.id = "
        "i.company_id WHERE c.nip = ? AND i.ksef_number = ? ORDER BY i.id",
        std::forward<Reader>(reader), nip, ksef_number);
}

// ---- collapsing copies into one

// The attachment types of the invoice, in the table's order.
Result<std::vector<std::string>> attachment_types(db::Connection& connection, std::int64_t invoice_id);

// The kept copy moves to its profile and takes the flags and texts gathered
// from all copies: flags set when any copy had them, texts only where its own are empty.
struct KeptCopy {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    bool any_paid = false;
    bool any_read = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> notes;
    std::optional<std::string> payment_description;
};
Result<std::int64_t> keep_duplicate_copy(db::Connection& connection, const KeptCopy& kept);
// The invoice's attachments follow it to the company.
Result<std::int64_t> move_attachments_to_company(db::Connection& connection, std::int64_t invoice_id,
                                                 std::int64_t company_id);
// The attachments of `from` become those of `to`, of the company.
Result<std::int64_t> move_attachments(db::Connection& connection, std::int64_t from, std::int64_t to,
                                      std::int64_t company_id);

// The invoice tables' references to an invoice that would block its delete or be cleared by it.
enum class InvoiceReference { CorrectionOriginal, Advance, Upo, RealizedAs, ParentProforma };
// The table that holds the reference, as the collapse names it.
std::string_view reference_table(InvoiceReference reference);
// Points the references to `removed` at `kept`; the rows changed.
Result<std::int64_t> repoint_invoice_reference(db::Connection& connection, InvoiceReference reference,
                                               std::int64_t kept, std::int64_t removed);
// Deletes the row; its child rows go with it.
Result<std::int64_t> delete_invoice_row(db::Connection& connection, std::int64_t id);

} // namespace app_lib::invoices::store
