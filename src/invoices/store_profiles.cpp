/*
 * Runs one SQL statement per function on the caller's connection and passes its result or error
 * straight back. The collapse of duplicates is therefore a sequence the caller builds: update the
 * kept row, move attachments, repoint references, and only then call delete_invoice_row for the
 * copy that goes. Deleting earlier would lose the rows still hanging on that copy, or fail on
 * them. The reference statements come from one mapping, reference_column, so the table name
 * reported and the table updated cannot drift apart.
 */
#include "invoices/store_profiles.hpp"

namespace app_lib::invoices::store {

Result<std::int64_t> park_pending_assignment(db::Connection& connection, std::string_view nip,
                                             std::string_view party_name, db::Direction direction,
                                             std::string_view ksef_number, std::string_view xml) {
    // OR IGNORE turns a uniqueness conflict into 0 changed rows instead of an error. SQLite also
    // skips NOT NULL violations this way.
    return connection.execute("INSERT OR IGNORE INTO pending_invoice_assignments "
                              "(nip, party_name, direction, ksef_ref, raw_xml) VALUES (?, ?, ?, ?, ?)",
                              nip, party_name, db::to_text(direction), ksef_number, xml);
}

Result<std::optional<std::int64_t>> find_in_nip_group(db::Connection& connection, std::string_view nip,
                                                      std::string_view ksef_number) {
    // Yields the constant 1, not an invoice id; no match gives an empty optional.
    return connection.query_optional(
        "SELECT 1 FROM invoices i JOIN company_config c ON c.id = i.company_id "
        "WHERE c.nip = ? AND i.ksef_number = ? LIMIT 1",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, nip, ksef_number);
}

Result<std::vector<std::string>> attachment_types(db::Connection& connection, std::int64_t invoice_id) {
    return connection.query_all(
        "SELECT attachment_type FROM invoice_attachments WHERE invoice_id = ?",
        [](const db::Row& r) { return r.get_first<std::string>(); }, invoice_id);
}

Result<std::int64_t> keep_duplicate_copy(db::Connection& connection, const KeptCopy& k) {
    // Flags can only rise: a stored 1 survives a false any_paid. COALESCE fills NULL alone, so an
    // empty payment_description counts as set, while empty notes are replaced.
    return connection.execute(
        "UPDATE invoices SET company_id = ?, is_paid = CASE WHEN ? THEN 1 ELSE is_paid END, "
        "is_read = CASE WHEN ? THEN 1 ELSE is_read END, payment_date = COALESCE(payment_date, ?), "
        "notes = CASE WHEN COALESCE(notes, '') = '' THEN ? ELSE notes END, "
        "payment_description = COALESCE(payment_description, ?), updated_at = datetime('now') WHERE id = ?",
        k.company_id, k.any_paid, k.any_read, k.payment_date, k.notes, k.payment_description, k.id);
}

Result<std::int64_t> move_attachments_to_company(db::Connection& connection, std::int64_t invoice_id,
                                                 std::int64_t company_id) {
    return connection.execute("UPDATE invoice_attachments SET company_id = ? WHERE invoice_id = ?", company_id,
                              invoice_id);
}

Result<std::int64_t> move_attachments(db::Connection& connection, std::int64_t from, std::int64_t to,
                                      std::int64_t company_id) {
    // Marks bind in the order to, company, from, unlike the parameter list; WHERE still compares
    // the old invoice_id.
    return connection.execute("UPDATE invoice_attachments SET invoice_id = ?, company_id = ? WHERE invoice_id = ?", to,
                              company_id, from);
}

namespace {

struct ReferenceColumn {
    std::string_view table;
    std::string_view update_sql;
};

// The views point at string literals, so they outlive the returned struct.
ReferenceColumn reference_column(InvoiceReference reference) {
    switch (reference) {
    case InvoiceReference::CorrectionOriginal:
        return {"invoice_correction_links",
                "UPDATE invoice_correction_links SET original_invoice_id = ? WHERE original_invoice_id = ?"};
    case InvoiceReference::Advance:
        return {"invoice_advance_links",
                "UPDATE invoice_advance_links SET advance_invoice_id = ? WHERE advance_invoice_id = ?"};
    case InvoiceReference::Upo: return {"invoice_upo", "UPDATE invoice_upo SET invoice_id = ? WHERE invoice_id = ?"};
    case InvoiceReference::RealizedAs:
        return {"invoices", "UPDATE invoices SET realized_as_invoice_id = ? WHERE realized_as_invoice_id = ?"};
    case InvoiceReference::ParentProforma:
        return {"invoices", "UPDATE invoices SET parent_proforma_id = ? WHERE parent_proforma_id = ?"};
    }
    // Reached only by a value outside the enumerators.
    return {"invoices", "UPDATE invoices SET parent_proforma_id = ? WHERE parent_proforma_id = ?"};
}

} // namespace

std::string_view reference_table(InvoiceReference reference) { return reference_column(reference).table; }

Result<std::int64_t> repoint_invoice_reference(db::Connection& connection, InvoiceReference reference,
                                               std::int64_t kept, std::int64_t removed) {
    // With kept 7 and removed 12, rows holding 12 then hold 7; swapped arguments would do the
    // reverse.
    return connection.execute(reference_column(reference).update_sql, kept, removed);
}

Result<std::int64_t> delete_invoice_row(db::Connection& connection, std::int64_t id) {
    return connection.execute("DELETE FROM invoices WHERE id = ?", id);
}

} // namespace app_lib::invoices::store
