#include "ksef/sync/store.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "core_events/payloads.hpp"
#include "db/pragmas.hpp"
#include "fa3/fa_helpers.hpp"
#include "fa3/verification_link.hpp"
#include "integrations/integrations.hpp"
#include "integrations/store.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/numbering.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "invoices/store_ksef.hpp"
#include "ksef/profile_routing.hpp"
#include "ksef/store_sending.hpp"
#include "registers/store_ksef.hpp"
#include "util/error_context.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace app_lib::ksef::sync {

namespace routing = ksef::profile_routing;
using xml_parser::ParsedFaInvoice;
using xml_parser::ParsedFaParty;
using xml_parser::TaxIdType;

namespace {

std::unexpected<Error> store_failure(const Error& cause, std::string_view context) {
    return std::unexpected(util::log_error_with_context(cause, context));
}

std::string digits_of(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// Every pair but "Uwagi", compactly; the first "Uwagi" is the notes.
struct Descriptions {
    std::optional<std::string> json;
    std::optional<std::string> notes;
};

Result<Descriptions> split_descriptions(const ParsedFaInvoice& invoice) {
    Descriptions out;
    try {
        nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
        for (const auto& d : invoice.additional_descriptions) {
            if (d.key == "Uwagi") {
                if (!out.notes) out.notes = d.value;
                continue;
            }
            pairs.push_back({{"key", d.key}, {"value", d.value}});
        }
        if (!pairs.empty()) out.json = pairs.dump();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return out;
}

std::optional<std::string> nip_value(const ParsedFaParty& party) {
    if (party.tax_id_type != TaxIdType::Nip) return std::nullopt;
    return party.tax_id_value;
}

Result<std::int64_t> insert_invoice_row(db::Connection& c, std::int64_t company_id, std::string_view ksef_number,
                                        db::Direction direction, const ParsedFaInvoice& inv,
                                        std::optional<std::int64_t> contractor_id, const Descriptions& descriptions,
                                        const std::optional<std::string>& correction_type,
                                        const std::optional<LocalVerification>& verification) {
    const ParsedFaParty* party = direction == db::Direction::Received ? &inv.seller : inv.buyer ? &*inv.buyer : nullptr;
    auto of = [&](std::optional<std::string> ParsedFaParty::*member) -> std::optional<std::string> {
        if (!party) return std::nullopt;
        return party->*member;
    };
    invoices::store::SyncedInvoiceRow row;
    row.ksef_number = ksef_number;
    row.direction = direction;
    row.invoice_type = inv.invoice_type;
    row.invoice_number = inv.invoice_number;
    row.issue_date = inv.issue_date;
    row.sale_date = inv.sale_date;
    row.period_start = inv.period_start;
    row.period_end = inv.period_end;
    row.due_date = inv.due_date;
    row.contractor_id = contractor_id;
    row.currency_code = inv.currency_code;
    row.exchange_rate = inv.exchange_rate;
    if (inv.exchange_rate) row.exchange_rate_date = inv.issue_date;
    row.vat_exchange_rate = inv.vat_exchange_rate;
    row.net_total = inv.net_total;
    row.vat_total = inv.vat_total;
    row.gross_total = inv.gross_total;
    row.payment_method = inv.payment_method;
    row.xml_content = inv.xml_content;
    row.company_id = company_id;
    row.is_split_payment = inv.is_split_payment;
    row.is_cash_accounting = inv.is_cash_accounting;
    row.is_self_billing = inv.is_self_billing;
    row.is_reverse_charge = inv.is_reverse_charge;
    row.margin_procedure_type = inv.margin_procedure_type;
    row.issue_place = inv.issue_place;
    row.xml_creation_timestamp = inv.generated_at;
    if (party) {
        row.contractor_name = party->name;
        row.contractor_nip = nip_value(*party);
        row.contractor_tax_id_type = std::string(xml_parser::tax_id_type_text(party->tax_id_type));
        row.contractor_country_code = party->country_code;
    }
    row.contractor_tax_id_value = of(&ParsedFaParty::tax_id_value);
    row.contractor_street = of(&ParsedFaParty::street);
    row.contractor_building_number = of(&ParsedFaParty::building_number);
    row.contractor_apartment_number = of(&ParsedFaParty::apartment_number);
    row.contractor_postal_code = of(&ParsedFaParty::postal_code);
    row.contractor_city = of(&ParsedFaParty::city);
    row.contractor_is_jst = inv.buyer && inv.buyer->is_jst;
    row.contractor_is_gv = inv.buyer && inv.buyer->is_gv;
    row.contractor_address_line1 = of(&ParsedFaParty::address_line1);
    row.contractor_address_line2 = of(&ParsedFaParty::address_line2);
    row.is_paid = inv.is_paid;
    row.payment_date = inv.payment_date;
    row.payment_description = inv.payment_description;
    row.system_info = inv.system_info;
    row.client_number = inv.client_number;
    row.additional_descriptions = descriptions.json;
    row.notes = descriptions.notes;
    row.order_number = inv.order_number;
    row.order_date = inv.order_date;
    row.correction_reason = inv.correction_reason;
    row.correction_type = correction_type;
    row.correction_period = inv.correction_period;
    row.own_party_name = routing::own_party_name_from_invoice(inv, direction);
    if (verification) {
        row.verification_code = verification->code;
        row.qr_code_url = verification->link;
    }
    return invoices::store::insert_synced_invoice(c, row);
}

} // namespace

Result<void> insert_invoice_line_items(db::Connection& c, std::int64_t invoice_id, const ParsedFaInvoice& invoice) {
    return invoices::store::insert_parsed_line_items(c, invoice_id, invoice);
}

Result<void> insert_invoice_vat_summary(db::Connection& c, std::int64_t invoice_id, const ParsedFaInvoice& invoice) {
    return invoices::store::insert_parsed_vat_summary(c, invoice_id, invoice);
}

Result<std::int64_t> write_synced_invoice_rows(db::Connection& c, std::int64_t company_id, std::string_view ksef_number,
                                               db::Direction direction, const ParsedFaInvoice& inv,
                                               const std::optional<LocalVerification>& verification) {
    const ParsedFaParty* party = direction == db::Direction::Received ? &inv.seller : inv.buyer ? &*inv.buyer : nullptr;
    std::optional<std::int64_t> contractor_id;
    if (party && party->tax_id_type == TaxIdType::Nip && party->tax_id_value) {
        auto found = registers::find_company_contractor_id(c, *party->tax_id_value, company_id);
        if (!found) return store_failure(found.error(), "Błąd wyszukiwania kontrahenta");
        contractor_id = *found;
    }

    auto descriptions = split_descriptions(inv);
    if (!descriptions)
        return store_failure(descriptions.error(), "Nie udało się serializować dodatkowych opisów faktury");

    std::optional<std::string> correction_type;
    if (inv.correction_type) {
        const auto& type = *inv.correction_type;
        if (type == "1" || type == "2" || type == "3")
            correction_type = type;
        else
            log::warn(store_log_target, "KSeF sync: unexpected TypKorekty '{}' for invoice {}, storing as NULL", type,
                      ksef_number);
    }

    auto inserted = insert_invoice_row(c, company_id, ksef_number, direction, inv, contractor_id, *descriptions,
                                       correction_type, verification);
    if (!inserted) return store_failure(inserted.error(), "Nie udało się zapisać faktury");
    const std::int64_t id = *inserted;

    // The factor's accounts follow the seller's, named so: a buyer pays there.
    const std::size_t own_accounts = inv.bank_accounts.size();
    for (std::size_t i = 0; i < own_accounts + inv.payment.factor_accounts.size(); ++i) {
        const bool factor = i >= own_accounts;
        const auto& account = factor ? inv.payment.factor_accounts[i - own_accounts] : inv.bank_accounts[i];
        auto written = invoices::store::insert_parsed_bank_account(
            c, id, static_cast<std::int64_t>(i),
            factor ? std::optional<std::string>(xml_parser::factor_account_name) : std::nullopt, account);
        if (!written)
            return store_failure(written.error(),
                                 fmt::format("Nie udało się zapisać rachunku bankowego ({}) dla faktury {}", i, id));
    }

    if (!inv.payment_adjustments.empty() || inv.amount_due)
        TRY(invoices::store::update_amount_due(c, id, inv.payment_adjustments, inv.amount_due));

    if (auto written = insert_invoice_line_items(c, id, inv); !written)
        return store_failure(written.error(), "Nie udało się zapisać pozycji faktury");

    if (auto written = insert_invoice_vat_summary(c, id, inv); !written)
        return store_failure(written.error(), "Nie udało się zapisać podsumowania VAT");

    for (const auto& ref : inv.corrected_invoice_refs) {
        if (!ref.invoice_number) {
            log::warn(store_log_target, "KSeF sync: DaneFaKorygowanej missing NrFaKorygowanej for invoice {}",
                      ksef_number);
            continue;
        }
        if (!ref.issue_date) {
            log::warn(store_log_target, "KSeF sync: DaneFaKorygowanej missing DataWystFaKorygowanej for invoice {}",
                      ksef_number);
            continue;
        }
        std::optional<std::int64_t> original_id;
        if (ref.ksef_number) {
            auto found = invoices::store::find_by_ksef_number(c, *ref.ksef_number, company_id);
            if (found)
                original_id = *found;
            else
                log::warn(store_log_target,
                          "KSeF sync: failed to look up original invoice by ksef_number {} for {}: {}",
                          *ref.ksef_number, ksef_number, found.error().text());
        }
        auto written = invoices::store::insert_parsed_correction_link(
            c, id, {original_id, *ref.invoice_number, *ref.issue_date, ref.ksef_number});
        if (!written) return store_failure(written.error(), "Nie udało się zapisać powiązania korekty");
    }

    for (std::size_t i = 0; i < inv.additional_subjects.size(); ++i) {
        const auto& s = inv.additional_subjects[i];
        std::int64_t rola = 1;
        if (s.rola)
            rola = *s.rola;
        else
            log::warn(store_log_target, "Podmiot3 '{}': brak wartości Rola, domyślnie 1", s.name);
        const std::optional<std::string> nip =
            s.tax_id_type == TaxIdType::Nip ? s.tax_id_value : std::optional<std::string>{};
        auto written =
            invoices::store::insert_parsed_additional_subject(c, id, s, nip, rola, static_cast<std::int64_t>(i));
        if (!written) return store_failure(written.error(), "Nie udało się zapisać dodatkowego podmiotu");
    }
    return id;
}

namespace {

// The cached UPO of (KSeF number, company); none when there is none or it
// cannot be read (logged).
std::optional<invoices::store::CachedUpoColumns> cached_upo(db::Connection& connection, std::string_view ksef_number,
                                                            std::int64_t company_id) {
    auto cached = invoices::store::read_cached_upo(connection, ksef_number, company_id);
    if (!cached) {
        log::warn(store_log_target, "Non-fatal: failed to read UPO cache for {}: {}", ksef_number,
                  cached.error().text());
        return std::nullopt;
    }
    return std::move(*cached);
}

void fill_from_cache(db::Connection& connection, std::string_view ksef_number, std::int64_t company_id,
                     std::int64_t invoice_id, const invoices::store::CachedUpoColumns& cached) {
    auto updated = invoices::store::fill_upo_from_cache(connection, invoice_id, company_id, cached);
    if (!updated)
        log::warn(store_log_target, "Non-fatal: failed to restore UPO for {}: {}", ksef_number, updated.error().text());
}

// The verification code and link computed from the XML; none for an empty
// XML or without an environment, and none with a warning when the KSeF
// number or the issue date gives none.
std::optional<LocalVerification> verification_from_xml(std::string_view ksef_number, std::string_view issue_date,
                                                       std::optional<db::KsefEnvironment> environment,
                                                       std::string_view xml) {
    if (!environment || xml.empty()) return std::nullopt;
    auto verification = local_verification(*environment, ksef_number, issue_date, xml);
    if (!verification || !util::parse_date(issue_date)) {
        log::warn(store_log_target,
                  "Local verification skipped for {}: KSeF number carries no NIP or issue_date '{}' is not YYYY-MM-DD",
                  ksef_number, issue_date);
        return std::nullopt;
    }
    return verification;
}

} // namespace

void restore_upo_from_cache(db::Connection& connection, std::string_view ksef_number, std::int64_t company_id,
                            std::int64_t invoice_id) {
    if (auto cached = cached_upo(connection, ksef_number, company_id))
        fill_from_cache(connection, ksef_number, company_id, invoice_id, *cached);
}

void fill_local_verification(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id,
                             std::string_view ksef_number, std::string_view issue_date,
                             std::optional<db::KsefEnvironment> environment, std::string_view xml) {
    auto verification = verification_from_xml(ksef_number, issue_date, environment, xml);
    if (!verification) return;
    auto updated =
        invoices::store::fill_verification(connection, invoice_id, company_id, verification->code, verification->link);
    if (!updated)
        log::warn(store_log_target, "Non-fatal: failed to fill local verification for {}: {}", ksef_number,
                  updated.error().text());
}

Result<std::string> nip_from_idwew(std::string_view idwew) {
    const std::string_view trimmed = util::trim(idwew);
    std::size_t digits = 0;
    while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
    if (digits == 10 && trimmed.size() > 10 && trimmed[10] == '-') return std::string(trimmed.substr(0, 10));
    return fail(fmt::format("Nieprawidłowy format IDWew '{}' — nie można ustalić NIP jednostki do klasyfikacji "
                            "kierunku faktur. Popraw kontekst IDWew w ustawieniach firmy.",
                            trimmed));
}

bool seller_nip_differs(const ParsedFaInvoice& invoice, std::string_view unit_nip) {
    const std::string unit = digits_of(unit_nip);
    if (unit.empty()) return true;
    if (invoice.seller.tax_id_type != TaxIdType::Nip || !invoice.seller.tax_id_value) return true;
    return digits_of(*invoice.seller.tax_id_value) != unit;
}

// The parts of a batch, named so that the batch's own state can hold them.
namespace batch_parts {

// What one document left in the batch, for its commit.
struct Stored {
    StoreOutcome outcome;
    std::optional<std::int64_t> new_invoice_id;
    std::optional<std::string> parked_nip;
};

// One document on the batch's transaction.
Result<Stored> store_document(db::Connection& c, std::string_view ksef_number, std::int64_t company_id,
                              const ParsedFaInvoice& invoice, db::Direction direction, db::KsefEnvironment environment,
                              bool split_profiles) {
    std::int64_t target = company_id;
    if (split_profiles) {
        auto decision = TRY(routing::route_synced_document(c, company_id, invoice, direction));
        if (auto* unassigned = std::get_if<routing::RouteUnassigned>(&decision)) {
            if (TRY(routing::exists_in_nip_group(c, unassigned->nip, ksef_number)))
                return Stored{StoreSkipped{company_id}, std::nullopt, std::nullopt};
            TRY(routing::park_for_assignment(c, unassigned->nip, unassigned->party_name, direction, ksef_number,
                                             invoice.xml_content));
            return Stored{StoreParked{company_id}, std::nullopt, unassigned->nip};
        }
        target = std::get<routing::RouteToCompany>(decision).company_id;
    }

    auto known = c.query_optional(
        "SELECT ksef_number FROM ksef_synced_numbers WHERE company_id = ? AND ksef_number = ?",
        [](const db::Row& r) { return r.get_first<std::string>(); }, target, ksef_number);
    if (!known) return store_failure(known.error(), "Błąd sprawdzania duplikatów");
    if (*known) return Stored{StoreSkipped{target}, std::nullopt, std::nullopt};

    auto existing = invoices::store::find_by_ksef_number(c, ksef_number, target);
    if (!existing) return store_failure(existing.error(), "Błąd sprawdzania istniejącej faktury");
    bool cut_off_send = false;
    if (!*existing && direction == db::Direction::Issued) {
        // A row of ours that KSeF took without the number reaching it (a cut-off
        // send): the same document, or the same number and date of the
        // company's own invoice. It is completed, not stood beside.
        existing = invoices::store::find_cut_off_send(
            c, target, invoice.xml_content, invoice.invoice_number, invoice.issue_date,
            nip_value(invoice.seller) ? std::optional(digits_of(*nip_value(invoice.seller))) : std::nullopt);
        if (!existing) return store_failure(existing.error(), "Błąd sprawdzania istniejącej faktury");
        cut_off_send = existing->has_value();
        if (*existing)
            log::info(store_log_target,
                      "KSeF sync: faktura {} to wysłana stąd faktura {} bez numeru KSeF — uzupełniona", ksef_number,
                      **existing);
    }

    auto record_number = [&]() -> Result<void> {
        auto recorded = c.execute("INSERT OR IGNORE INTO ksef_synced_numbers (company_id, ksef_number) VALUES (?, ?)",
                                  target, ksef_number);
        if (!recorded) return store_failure(recorded.error(), "Błąd zapisu numeru deduplikacji");
        return {};
    };

    if (*existing) {
        const std::int64_t id = **existing;
        // A send of ours that KSeF took without the number reaching it ends
        // `accepted`, as the send would have stored it; its UPO is still
        // wanted and is fetched by the next queue pass. One that KSeF
        // accepted keeps saying so: KSeF's copy is the same document.
        auto stored_status = invoices::store::read_ksef_status(c, id, target);
        if (!stored_status)
            return store_failure(stored_status.error(), fmt::format("Nie udało się zaktualizować faktury {}", id));
        const bool accepted = *stored_status && **stored_status == db::KsefStatus::Accepted;
        const auto status = cut_off_send || accepted ? db::KsefStatus::Accepted : db::KsefStatus::Synced;
        auto updated = invoices::store::complete_with_synced_copy(
            c, id, {status, ksef_number, invoice.xml_content, invoice.is_paid, invoice.payment_date});
        if (!updated) return store_failure(updated.error(), fmt::format("Nie udało się zaktualizować faktury {}", id));
        if (auto forgotten = delete_pending_send(c, id); !forgotten)
            return store_failure(forgotten.error(), fmt::format("Nie udało się zaktualizować faktury {}", id));
        restore_upo_from_cache(c, ksef_number, target, id);
        fill_local_verification(c, id, target, ksef_number, invoice.issue_date, environment, invoice.xml_content);
        TRY(record_number());
        return Stored{StoreUpdated{target}, std::nullopt, std::nullopt};
    }

    // The cached UPO's values go first. Without one, the locally computed code
    // and link go into the new row itself: filled in afterwards, they cost an
    // UPDATE that wrote the whole row, its XML with it, once more.
    const auto cached = cached_upo(c, ksef_number, target);
    const auto local = cached
                           ? std::nullopt
                           : verification_from_xml(ksef_number, invoice.issue_date, environment, invoice.xml_content);
    const std::int64_t id = TRY(write_synced_invoice_rows(c, target, ksef_number, direction, invoice, local));
    if (cached) {
        fill_from_cache(c, ksef_number, target, id, *cached);
        fill_local_verification(c, id, target, ksef_number, invoice.issue_date, environment, invoice.xml_content);
    }
    TRY(record_number());
    return Stored{StoreInserted{target}, id, std::nullopt};
}

// A new invoice of the batch, for the events and work that follow its commit.
struct NewInvoice {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    db::Direction direction = db::Direction::Received;
    std::string ksef_number;
    std::string invoice_number;
    std::string xml;
    std::string announced_at; // of a received invoice: its event's and its dispatches' sync_timestamp
};

// The numbering of each company takes the numbers of its new issued
// invoices, issued elsewhere, into account. Run on the batch's connection
// after the batch's commit, so in the database the invoices went into and
// before anyone hears of them; the claims share one transaction of their own.
// A claim only logs its failures, and so does this.
void claim_issued_numbers(db::Connection& c, const std::vector<NewInvoice>& added) {
    const auto issued = [](const NewInvoice& invoice) { return invoice.direction == db::Direction::Issued; };
    if (std::ranges::none_of(added, issued)) return;
    auto transaction = db::Transaction::begin(c, db::Begin::Immediate);
    if (!transaction)
        log::warn(store_log_target, "KSeF sync: numbering claims run one by one: {}", transaction.error().text());
    for (const NewInvoice& invoice : added)
        if (issued(invoice))
            invoices::claim_invoice_number(c, invoice.invoice_number,
                                           fmt::format("KSeF sync (ksef_ref={})", invoice.ksef_number),
                                           invoice.company_id, invoice.id);
    if (!transaction) return;
    if (auto committed = transaction->commit(); !committed)
        log::error(store_log_target, "KSeF sync: numbering claims of the batch not stored: {}",
                   committed.error().text());
}

// `emit`: the front-end of the environment the invoice belongs to still listens.
void announce(const NewInvoice& added, core_events::EventSink& sink, bool emit) {
    if (added.direction == db::Direction::Received) {
        // Its dispatches are in the outbox already, committed with it.
        core_events::ReceivedFromSyncPayload payload{added.id, added.ksef_number, added.announced_at, added.xml};
        if (emit) sink.emit(core_events::CoreEvent::InvoiceReceivedFromSync, core_events::event_value(payload));
        return;
    }
    core_events::IssuedSyncedPayload payload{added.id, added.company_id, added.invoice_number, added.ksef_number};
    if (emit) sink.emit(core_events::CoreEvent::InvoiceIssuedSynced, core_events::event_value(payload));
}

} // namespace batch_parts

// Given up in the reverse order of the members: the transaction first, then
// the connection's own journal and commit settings, then the connection.
struct StoreBatch::Open {
    Open(std::optional<StoreFence> fence, db::PooledConnection held)
        : fence(fence), connection(std::move(held)), relaxed(connection.get(), store_log_target),
          journals(connection.get(), store_log_target) {}
    // Given up last: a switch waits until the transaction is over.
    std::optional<app_state::PoolReadGuard> guard;
    std::optional<StoreFence> fence;
    db::PooledConnection connection;
    // Synced documents are copies of what KSeF holds: a commit that a power
    // failure drops is fetched again by the next synchronisation, WAL keeps
    // the file consistent and a killed process loses nothing committed, so
    // their transactions skip the sync of every commit (FULL costs
    // milliseconds per commit). The connection gets its own setting back
    // before it returns to the pool, so other writes keep theirs.
    db::RelaxedCommits relaxed;
    // Each document is stored under a savepoint of its own, whose undo
    // journal (some twenty pages of the invoice table and its indexes) would
    // otherwise be a temporary file written per document.
    db::JournalsInMemory journals;
    std::optional<db::Transaction> transaction;
    db::KsefEnvironment environment = db::KsefEnvironment::Production;
    // Read once in the batch's transaction, which no other writer can change.
    bool split_profiles = false;
    // The integrations set up when the batch began: each new received
    // invoice is queued for them in its own savepoint.
    std::vector<db::DispatchTarget> dispatch_targets;
    bool dispatches_queued = false;
    std::optional<Error> lost; // the error that ended the whole transaction
    std::size_t stored = 0;
    std::vector<batch_parts::NewInvoice> added;
    std::vector<std::pair<std::string, std::string>> parked; // KSeF number, NIP
};

StoreBatch::StoreBatch(std::unique_ptr<Open> open) : open_(std::move(open)) {}
StoreBatch::StoreBatch(StoreBatch&&) noexcept = default;
StoreBatch::~StoreBatch() = default;

Result<StoreBatch> StoreBatch::begin(const db::Pool& pool, db::KsefEnvironment environment,
                                     std::optional<StoreFence> fence) {
    std::optional<app_state::PoolReadGuard> guard;
    if (fence) {
        guard.emplace(fence->db_pool);
        if (!fence->epoch.check(fence->generation) || guard->get() != pool) {
            log::warn(store_log_target, "KSeF sync: środowisko zmienione w trakcie synchronizacji — dokumenty nie "
                                        "zostają zapisane w bazie innego środowiska");
            return fail(ErrorKind::EnvironmentSwitched, std::string(store_environment_switched_text));
        }
    }
    auto connection = pool->acquire();
    if (!connection) return store_failure(connection.error(), "Nie udało się rozpocząć transakcji");
    auto open = std::make_unique<Open>(fence, std::move(*connection));
    if (guard) open->guard.emplace(fence->db_pool);
    guard.reset();
    auto transaction = db::Transaction::begin(open->connection.get(), db::Begin::Immediate);
    if (!transaction) return store_failure(transaction.error(), "Nie udało się rozpocząć transakcji");
    open->transaction.emplace(std::move(*transaction));
    open->environment = environment;
    open->split_profiles = routing::read_split_profiles_enabled(open->connection.get());
    open->dispatch_targets = integrations::configured_targets(open->connection.get());
    return StoreBatch(std::move(open));
}

bool StoreBatch::open() const { return !open_->lost; }

std::size_t StoreBatch::size() const { return open_->stored; }

Result<StoreOutcome> StoreBatch::store(std::string_view ksef_number, std::int64_t company_id,
                                       const ParsedFaInvoice& invoice, db::Direction direction) {
    Open& o = *open_;
    if (o.lost) return store_failure(*o.lost, "Nie udało się rozpocząć transakcji");
    db::Connection& c = o.connection.get();
    std::string announced_at;
    auto stored = [&]() -> Result<batch_parts::Stored> {
        auto part = db::Savepoint::begin(c);
        if (!part) return store_failure(part.error(), "Nie udało się rozpocząć transakcji");
        auto done = TRY(batch_parts::store_document(c, ksef_number, company_id, invoice, direction, o.environment,
                                                    o.split_profiles));
        if (done.new_invoice_id && direction == db::Direction::Received) {
            announced_at = core_events::utc_timestamp(util::now());
            if (auto queued = integrations::store::queue_dispatches(c, *done.new_invoice_id, o.dispatch_targets,
                                                                    announced_at, util::now());
                !queued)
                return store_failure(queued.error(), "Nie udało się zapisać powiadomień integracji");
        }
        if (auto released = part->release(); !released)
            return store_failure(released.error(), "Nie udało się zatwierdzić transakcji");
        return done;
    }();
    if (!stored) {
        // Some errors (a full disk, a failed read) end the whole transaction,
        // and every document before this one with it.
        if (!c.in_transaction()) o.lost = stored.error();
        return fail(std::move(stored.error()));
    }
    ++o.stored;
    if (stored->new_invoice_id) {
        o.added.push_back({*stored->new_invoice_id, std::get<StoreInserted>(stored->outcome).company_id, direction,
                           std::string(ksef_number), invoice.invoice_number, invoice.xml_content,
                           std::move(announced_at)});
        o.dispatches_queued =
            o.dispatches_queued || (direction == db::Direction::Received && !o.dispatch_targets.empty());
    }
    if (stored->parked_nip) o.parked.emplace_back(std::string(ksef_number), *stored->parked_nip);
    return stored->outcome;
}

Result<void> StoreBatch::commit(const app_state::SharedAppState& state, core_events::EventSink& sink) {
    Open& o = *open_;
    if (o.lost) return store_failure(*o.lost, "Nie udało się zatwierdzić transakcji");
    if (auto committed = o.transaction->commit(); !committed)
        return store_failure(committed.error(), "Nie udało się zatwierdzić transakcji");
    batch_parts::claim_issued_numbers(o.connection.get(), o.added);
    o.guard.reset();
    const bool emit = !o.fence || o.fence->epoch.check(o.fence->generation).has_value();
    for (const auto& [ksef_number, nip] : o.parked)
        log::info(store_log_target, "KSeF routing: faktura {} (NIP {}) zaparkowana do przypisania profilu", ksef_number,
                  nip);
    for (const batch_parts::NewInvoice& added : o.added) batch_parts::announce(added, sink, emit);
    // The worker dispatches from the environment in place: after a switch
    // these rows wait in their database for the switch back.
    if (std::exchange(o.dispatches_queued, false)) integrations::wake_outbox_worker(*state);
    o.added.clear();
    o.parked.clear();
    return {};
}

Result<StoreOutcome> store_synced_invoices(const db::Pool& pool, const app_state::SharedAppState& state,
                                           db::KsefEnvironment environment, core_events::EventSink& sink,
                                           std::string_view ksef_number, std::int64_t company_id,
                                           const ParsedFaInvoice& invoice, db::Direction direction) {
    auto batch = TRY(StoreBatch::begin(pool, environment));
    const StoreOutcome outcome = TRY(batch.store(ksef_number, company_id, invoice, direction));
    TRY(batch.commit(state, sink));
    return outcome;
}

} // namespace app_lib::ksef::sync
