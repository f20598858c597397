// Online sessions: open, send, close, listings, invoice status, UPO and the
// invoice by its KSeF number.
#include "state.hpp"

namespace ksef_peer {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Used both for a session that does not exist and for one of another NIP, so the caller cannot
// tell the two apart.
void unknown_session(Res& res, const std::string& reference) {
    api_error(res, 400, 21173, "Brak sesji o wskazanym numerze referencyjnym.",
              "Sesja o numerze referencyjnym " + reference + " nie została odnaleziona.");
}

// The session of the path, when it belongs to the caller.
Session* session_of(PeerState& state, const Grant& grant, const std::string& reference) {
    // The pointer leads into state.sessions. It holds while the caller keeps state.mutex and the
    // session is not erased; the send handler clears the map on a restart and must not use it
    // after that.
    auto it = state.sessions.find(reference);
    if (it == state.sessions.end() || it->second.nip != grant.nip) return nullptr;
    return &it->second;
}

// The presence test comes first because indexing a const JSON object by a missing key is
// undefined. On a value that is not an object `contains` gives false, so such a body is refused
// and does not throw.
bool string_field(const nlohmann::json& j, const char* key) { return j.contains(key) && j[key].is_string(); }
// A number with a fraction part, even 10.0, does not count as an integer here.
bool integer_field(const nlohmann::json& j, const char* key) { return j.contains(key) && j[key].is_number_integer(); }

// Gives the invoice as the client may see it now. With `consume` set the call counts as a poll:
// with pending_polls at 2 the first answers 100, the second 150 and the third the final status.
// Without it nothing changes, so a listing can be read freely without moving the invoice on.
ojson invoice_json(const PeerState& state, SessionInvoice& invoice, bool consume) {
    bool first_poll = invoice.pending_polls > 0 && !invoice.polled;
    StatusInfo status = invoice.pending_polls > 0 ? StatusInfo{first_poll ? 100 : 150,
                                                               first_poll ? "Faktura przyjęta do dalszego przetwarzania"
                                                                          : "Trwa przetwarzanie",
                                                               {},
                                                               nullptr}
                                                  : invoice.final_status;
    // The counters change after the status was chosen, so this answer still shows the state before
    // the poll.
    if (consume) {
        invoice.polled = true;
        if (invoice.pending_polls > 0) --invoice.pending_polls;
    }
    ojson out{{"ordinalNumber", invoice.ordinal}, {"referenceNumber", invoice.reference}};
    if (!invoice.invoice_number.empty()) out["invoiceNumber"] = invoice.invoice_number;
    // The KSeF number is set as soon as the invoice is stored, but is shown only together with
    // status 200, so a pending invoice does not give it away. The two dates are left out when the
    // number is not in state.invoices.
    if (status.code == 200) {
        out["ksefNumber"] = invoice.ksef_number;
        auto stored = state.invoices.find(invoice.ksef_number);
        if (stored != state.invoices.end()) {
            out["acquisitionDate"] = iso_time(stored->second.received);
            out["permanentStorageDate"] = iso_time(stored->second.permanent_storage);
        }
    }
    out["invoiceHash"] = invoice.invoice_hash;
    out["invoicingDate"] = iso_time(invoice.received);
    out["status"] = status_json(status);
    return out;
}

// With `equal` true this counts finished invoices with the given code, with false the finished
// ones with another code. Pending invoices fall in neither: of three invoices, one pending, one at
// 200 and one at 440, the session shows total 3, successful 1 and failed 1.
int count_final(const Session& s, int code, bool equal) {
    int n = 0;
    for (const auto& i : s.invoices)
        if (i.pending_polls == 0 && ((i.final_status.code == code) == equal)) ++n;
    return n;
}

// The status follows the open flag alone, so a closed session reads as processed even while some
// of its invoices are still pending.
ojson session_json(const Session& s) {
    StatusInfo status = s.open ? StatusInfo{100, "Sesja interaktywna otwarta", {}, nullptr}
                               : StatusInfo{200, "Sesja interaktywna przetworzona pomyślnie", {}, nullptr};
    return ojson{{"referenceNumber", s.reference},
                 {"status", status_json(status)},
                 {"dateCreated", iso_time(s.created)},
                 {"dateUpdated", iso_time(s.updated)},
                 {"validUntil", iso_time(s.valid_until)},
                 {"totalInvoiceCount", s.invoices.size()},
                 {"successfulInvoiceCount", count_final(s, 200, true)},
                 {"failedInvoiceCount", count_final(s, 200, false)}};
}

// Page size from the query (10 to 1000, 10 when absent) and the offset from
// the continuation token; false after answering 400.
bool paging(const Req& req, Res& res, std::size_t& page_size, std::size_t& offset) {
    page_size = 10;
    offset = 0;
    if (req.has_param("pageSize")) {
        const std::string text = req.get_param_value("pageSize");
        char* end = nullptr;
        long n = std::strtol(text.c_str(), &end, 10);
        // strtol stops at the first character it cannot read, so `*end` catches "20x". An empty
        // text leaves `*end` at zero and needs its own test. A number too large for long comes
        // back as the largest long and fails the upper bound.
        if (text.empty() || *end || n < 10 || n > 1000) {
            api_error(res, 400, 21405, invalid_input_text, "pageSize musi mieścić się w zakresie 10-1000.");
            return false;
        }
        page_size = static_cast<std::size_t>(n);
    }
    if (req.has_header("x-continuation-token")) {
        // The token is the Base64 of a text such as "offset:20", as page_reply writes it. One that
        // does not decode becomes an empty text and fails the prefix test below.
        auto decoded = base64_decode(req.get_header_value("x-continuation-token"));
        std::string text = decoded ? std::string(decoded->begin(), decoded->end()) : "";
        // The prefix is 7 characters long, so a size of 7 means that no number follows. Digits
        // alone are let through, because stoul would also take a sign or leading spaces.
        if (text.rfind("offset:", 0) != 0 || text.size() == 7 ||
            text.find_first_not_of("0123456789", 7) != std::string::npos) {
            api_error(res, 400, 21418, "Przekazany token kontynuacji ma nieprawidłowy format.");
            return false;
        }
        offset = std::stoul(text.substr(7));
    }
    return true;
}

// Cuts one page out of the full list. With 25 items and a page size of 10, offset 0 gives 10 items
// and a token for offset 10; offset 20 gives the last 5 and no token, which tells the client to
// stop. An offset past the end gives an empty list.
void page_reply(Res& res, const char* key, std::vector<ojson> items, std::size_t page_size, std::size_t offset) {
    ojson out = ojson::object();
    ojson list = ojson::array();
    for (std::size_t i = offset; i < items.size() && i < offset + page_size; ++i) list.push_back(std::move(items[i]));
    // Moving items out in the loop above leaves the vector's length as it was, so the comparison
    // still uses the full count.
    if (offset + page_size < items.size())
        out["continuationToken"] = base64_encode("offset:" + std::to_string(offset + page_size));
    out[key] = std::move(list);
    json_reply(res, 200, out);
}

// Whether `at` lies inside the query's bounds named `from` and `to`; false
// after answering 400 for a bound that does not read.
bool within(const Req& req, Res& res, const char* from, const char* to, Clock::time_point at, bool& inside) {
    // The loop copies the two pointers, so comparing `key` with `from` and `to` by address tells
    // which bound is being read. An absent bound does not limit anything.
    for (const char* key : {from, to}) {
        if (!req.has_param(key)) continue;
        auto bound = parse_iso_time(req.get_param_value(key));
        if (!bound) {
            api_error(res, 400, 21405, invalid_input_text, std::string(key) + ": nieprawidłowa data.");
            return false;
        }
        // `inside` is cleared here but never set, so the caller must start it at true and can
        // chain several calls, all of which must hold. A time equal to a bound counts as inside.
        if ((key == from && at < *bound) || (key == to && at > *bound)) inside = false;
    }
    return true;
}

} // namespace

// A session is opened with a symmetric key, takes invoices encrypted with it until it is closed,
// and can be asked about them afterwards. The handlers take state.mutex before touching sessions
// or invoices, and hold `state` by reference, so it must outlive the server.
void register_session_routes(PeerState& state) {
    auto& s = state.server;

    s.Post("/api/v2/sessions/online", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        auto body = json_body(req, res);
        if (!body) return;
        const auto& b = *body;
        if (!b.contains("formCode") || !b["formCode"].is_object() || !b.contains("encryption") ||
            !b["encryption"].is_object() || !string_field(b["encryption"], "encryptedSymmetricKey") ||
            !string_field(b["encryption"], "initializationVector"))
            return api_error(res, 400, 21405, invalid_input_text, "Wymagane pola: formCode, encryption.");
        const auto& form = b["formCode"];
        // One form is accepted: FA (3), schema version 1-0E, value FA. A missing field reads as an
        // empty text and is refused as well.
        if (form.value("systemCode", "") != "FA (3)" || form.value("schemaVersion", "") != "1-0E" ||
            form.value("value", "") != "FA")
            return api_error(res, 400, 21405, invalid_input_text, "Nieobsługiwany kod formularza.");
        auto encrypted_key = base64_decode(b["encryption"]["encryptedSymmetricKey"].get<std::string>());
        auto key = encrypted_key ? state.encryption_keys->decrypt_symmetric_key(*encrypted_key) : std::nullopt;
        auto iv = base64_decode(b["encryption"]["initializationVector"].get<std::string>());
        // Unlike an export order, which reports a bad key later through its status, opening a
        // session fails at once and leaves nothing behind.
        if (!key || key->size() != 32 || !iv || iv->size() != 16)
            return api_error(res, 400, 21405, invalid_input_text, "Nie można odszyfrować klucza symetrycznego.");
        Session session;
        session.reference = reference_number(state.now(), "SO");
        session.nip = grant->nip;
        // The login context and the document digest are copied from the grant because the UPO
        // route writes them later, from the session and not from the grant then in use.
        session.context_type = grant->context_type;
        session.context_value = grant->context_value;
        session.document_digest = grant->document_digest;
        session.key = std::move(*key);
        session.iv = std::move(*iv);
        session.created = session.updated = state.now();
        session.valid_until = state.now() + std::chrono::hours(12);
        // The answer is built before the session is moved into the map.
        ojson out{{"referenceNumber", session.reference}, {"validUntil", iso_time(session.valid_until)}};
        // The order list and the map must change together: the listing walks this vector and looks
        // up each entry with at(), which throws for a missing session.
        state.session_order.push_back(session.reference);
        state.sessions[session.reference] = std::move(session);
        json_reply(res, 201, out);
    });

    s.Post(R"(/api/v2/sessions/online/([0-9A-Z-]+)/invoices)", [&state](const Req& req, Res& res) {
        // These three are taken before the checks, so they are used by this request even when it
        // is then refused.
        bool lose_answer = take_lost_answer();
        const bool cancel = take_cancelled();
        // An empty value means no restart. Otherwise the flag inside says whether an invoice
        // stored by this request survives it.
        const auto restart = take_restart();
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        Session* session = session_of(state, *grant, req.matches[1]);
        if (!session) return unknown_session(res, req.matches[1]);
        if (!session->open)
            return api_error(res, 400, 21180, "Status sesji nie pozwala na wykonanie operacji.",
                             "Status sesji 170 uniemożliwia wysyłkę faktur.");
        auto body = json_body(req, res);
        if (!body) return;
        const auto& b = *body;
        if (!string_field(b, "invoiceHash") || !integer_field(b, "invoiceSize") ||
            !string_field(b, "encryptedInvoiceHash") || !integer_field(b, "encryptedInvoiceSize") ||
            !string_field(b, "encryptedInvoiceContent"))
            return api_error(res, 400, 21405, invalid_input_text,
                             "Wymagane pola: invoiceHash, invoiceSize, encryptedInvoiceHash, encryptedInvoiceSize, "
                             "encryptedInvoiceContent.");
        auto content = base64_decode(b["encryptedInvoiceContent"].get<std::string>());
        if (!content) return api_error(res, 400, 21405, invalid_input_text, "encryptedInvoiceContent nie jest Base64.");
        // The two lambdas return nothing, so `return size_error();` both writes the answer and
        // leaves the handler.
        auto size_error = [&] {
            api_error(res, 400, 21402, "Nieprawidłowy rozmiar pliku.",
                      "Długość treści nie zgadza się z rozmiarem pliku.");
        };
        auto hash_error = [&] {
            api_error(res, 400, 21403, "Nieprawidłowy skrót pliku.", "Skrót treści nie zgadza się ze skrótem pliku.");
        };
        // The encrypted content is checked first, size and then hash, before any decryption is
        // tried. The plain content gets the same two checks further down.
        if (b["encryptedInvoiceSize"].get<long long>() != static_cast<long long>(content->size())) return size_error();
        if (b["encryptedInvoiceHash"].get<std::string>() != base64_encode(sha256(*content))) return hash_error();

        SessionInvoice invoice;
        // Ordinals start at 1. A request refused with 400 never reaches the push_back below, so it
        // leaves no gap in the numbering.
        invoice.ordinal = static_cast<int>(session->invoices.size()) + 1;
        invoice.reference = reference_number(state.now(), "EE");
        invoice.invoice_hash = b["invoiceHash"].get<std::string>();
        invoice.received = state.now();
        invoice.pending_polls = state.settings.invoice_pending_polls;
        auto plain = aes256_cbc_decrypt(session->key, session->iv, *content);
        std::string document;
        // A content that does not decrypt is still accepted with 202 and recorded with status 435.
        // A wrong plain size or hash, in contrast, answers 400, and the invoice is dropped because
        // it has not been added to the session yet.
        if (!plain) {
            invoice.final_status = {435, "Błąd odszyfrowania pliku", {}, nullptr};
        } else {
            if (b["invoiceSize"].get<long long>() != static_cast<long long>(plain->size())) return size_error();
            if (invoice.invoice_hash != base64_encode(sha256(*plain))) return hash_error();
            document.assign(plain->begin(), plain->end());
            auto facts = read_invoice_facts(document);
            if (facts) invoice.invoice_number = facts->invoice_number;
            std::string schema_errors = state.schemas->errors(SchemaKind::Fa3, document);
            const StoredInvoice* original = nullptr;
            // A duplicate is the same seller NIP with the same invoice number, looked for among
            // all stored invoices and not just those of this session. Without facts nothing can
            // match.
            for (const auto& [number, stored] : state.invoices)
                if (facts && stored.facts.seller_nip == facts->seller_nip &&
                    stored.facts.invoice_number == facts->invoice_number)
                    original = &stored;
            // The order of the branches decides which status wins: a schema error over a
            // cancellation, and that over a duplicate. All but the last branch store nothing, so a
            // cancelled invoice can be sent again without being called a duplicate of itself.
            if (!schema_errors.empty() || !facts) {
                invoice.final_status = {
                    430,
                    "Błąd weryfikacji pliku faktury",
                    {schema_errors.empty() ? "Brak numeru NIP sprzedawcy lub numeru faktury." : schema_errors},
                    nullptr};
            } else if (cancel) {
                invoice.final_status = {550,
                                        "Operacja została anulowana przez system",
                                        {"Przetwarzanie zostało przerwane z przyczyn wewnętrznych systemu. Spróbuj "
                                         "ponownie"},
                                        nullptr};
            } else if (original) {
                ojson extensions{{"originalKsefNumber", original->ksef_number}};
                // A stored invoice may have no session reference; the field is then left out
                // rather than sent empty.
                if (!original->session_reference.empty())
                    extensions["originalSessionReferenceNumber"] = original->session_reference;
                invoice.final_status = {440,
                                        "Duplikat faktury",
                                        {"Duplikat faktury. Faktura o numerze KSeF: " + original->ksef_number +
                                         " została już prawidłowo przesłana do systemu."},
                                        extensions};
            } else {
                // The invoice enters state.invoices now, although pending_polls may still show it
                // as in progress. Exports and the route by KSeF number can therefore find it
                // before its status turns to 200.
                StoredInvoice stored;
                stored.ksef_number = ksef_number(facts->seller_nip, state.now());
                stored.document = document;
                stored.facts = *facts;
                stored.session_reference = session->reference;
                stored.invoice_reference = invoice.reference;
                stored.received = stored.permanent_storage = state.now();
                invoice.ksef_number = stored.ksef_number;
                invoice.final_status = {200, "Sukces", {}, nullptr};
                store_invoice(state, std::move(stored));
            }
        }
        session->updated = state.now();
        // Both values are copied because the invoice is moved into the session on the next lines,
        // and a restart then destroys the session itself.
        std::string reference = invoice.reference;
        const std::string stored_number = invoice.ksef_number;
        session->invoices.push_back(std::move(invoice));
        if (restart) {
            // Answered, and then KSeF restarts: its sessions, and with them an
            // invoice still on its way to storage, are gone.
            if (!*restart && !stored_number.empty()) state.invoices.erase(stored_number);
            // From here `session` points to freed memory, so the answer uses the copied reference.
            // Both containers are cleared to keep them in step.
            state.sessions.clear();
            state.session_order.clear();
            forget_as_restarted(state);
            json_reply(res, 202, ojson{{"referenceNumber", reference}});
            return;
        }
        if (lose_answer) {
            // The invoice is taken; the answer is cut off after its headers,
            // so the client sees the connection end without an answer.
            res.status = 202;
            // The headers promise 64 bytes, and the provider fails on the first call. The invoice
            // stays in the session and, if it was valid, in storage, so a client that sends it
            // again gets 440 naming the original.
            res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        json_reply(res, 202, ojson{{"referenceNumber", reference}});
    });

    s.Post(R"(/api/v2/sessions/online/([0-9A-Z-]+)/close)", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        Session* session = session_of(state, *grant, req.matches[1]);
        if (!session) return unknown_session(res, req.matches[1]);
        // Closing does not look at the flag first, so a second close also answers 204. Pending
        // invoices stay as they are and can still be polled.
        session->open = false;
        session->updated = state.now();
        res.status = 204;
    });

    s.Get("/api/v2/sessions", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        std::size_t page_size, offset;
        if (!paging(req, res, page_size, offset)) return;
        std::string type = req.get_param_value("sessionType");
        // Batch is a valid type but no session here is of that kind, so it yields an empty list.
        if (type != "Online" && type != "Batch")
            return api_error(res, 400, 21405, invalid_input_text, "sessionType: wymagana wartość Online lub Batch.");
        std::vector<ojson> items;
        // The vector keeps the order in which sessions were opened, which makes offsets in
        // continuation tokens steady from page to page.
        for (const auto& reference : state.session_order) {
            const Session& session = state.sessions.at(reference);
            if (session.nip != grant->nip || type != "Online") continue;
            if (req.has_param("referenceNumber") && req.get_param_value("referenceNumber") != reference) continue;
            bool inside = true;
            // `within` has already written the 400 when it returns false, so the handler just
            // leaves. Both pairs of bounds narrow the same flag.
            if (!within(req, res, "dateCreatedFrom", "dateCreatedTo", session.created, inside) ||
                !within(req, res, "dateModifiedFrom", "dateModifiedTo", session.updated, inside))
                return;
            if (inside) items.push_back(session_json(session));
        }
        page_reply(res, "sessions", std::move(items), page_size, offset);
    });

    s.Get(R"(/api/v2/sessions/([0-9A-Z-]+)/invoices)", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        Session* session = session_of(state, *grant, req.matches[1]);
        if (!session) return unknown_session(res, req.matches[1]);
        std::size_t page_size, offset;
        if (!paging(req, res, page_size, offset)) return;
        std::vector<ojson> items;
        // Listing does not consume a poll, so an invoice seen as pending here stays pending
        // however often the list is read.
        for (auto& invoice : session->invoices) items.push_back(invoice_json(state, invoice, false));
        page_reply(res, "invoices", std::move(items), page_size, offset);
    });

    s.Get(R"(/api/v2/sessions/([0-9A-Z-]+)/invoices/([0-9A-Z-]+))", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        Session* session = session_of(state, *grant, req.matches[1]);
        if (!session) return unknown_session(res, req.matches[1]);
        // Asking for one invoice by its reference is the poll that moves it towards its final
        // status.
        for (auto& invoice : session->invoices)
            if (invoice.reference == req.matches[2]) return json_reply(res, 200, invoice_json(state, invoice, true));
        api_error(res, 400, 21405, invalid_input_text,
                  "Nie znaleziono faktury o numerze referencyjnym " + req.matches[2].str() + " w sesji.");
    });

    s.Get(R"(/api/v2/sessions/([0-9A-Z-]+)/invoices/ksef/([0-9A-Z-]+)/upo)", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        Session* session = session_of(state, *grant, req.matches[1]);
        if (!session) return unknown_session(res, req.matches[1]);
        std::string number = req.matches[2];
        // A UPO exists once the invoice would show status 200. One that is still pending, was
        // rejected or belongs to another session ends in the same 400 below.
        for (const auto& invoice : session->invoices) {
            if (invoice.ksef_number != number || invoice.pending_polls > 0 || invoice.final_status.code != 200)
                continue;
            // at() relies on a successful invoice of a live session being in storage. The send
            // handler keeps to this: when a restart erases the invoice, it clears the sessions
            // too.
            const StoredInvoice& stored = state.invoices.at(number);
            // The values are given by position, so they must follow the order of the fields in
            // UpoFields. The hash is taken over the stored document, the plain XML and not the
            // encrypted content.
            UpoFields f{session->reference,
                        session->context_type,
                        session->context_value,
                        session->document_digest,
                        stored.facts.seller_nip,
                        number,
                        stored.facts.invoice_number,
                        stored.facts.issue_date,
                        iso_time(stored.received),
                        iso_time(stored.received),
                        base64_encode(sha256(stored.document))};
            res.status = 200;
            res.set_content(write_upo(f), "application/xml");
            return;
        }
        api_error(res, 400, 21178, "Nie znaleziono UPO dla podanych kryteriów.",
                  "UPO o numerze KSeF " + number + " i numerze referencyjnym sesji " + session->reference +
                      " nie zostało znalezione.");
    });

    s.Get(R"(/api/v2/invoices/ksef/([0-9A-Z-]+))", [&state](const Req& req, Res& res) {
        std::lock_guard lock(state.mutex);
        const Grant* grant = authorize(state, req, res);
        if (!grant) return;
        auto it = state.invoices.find(req.matches[1]);
        // Seller and buyer may both read the invoice, with no session needed. Anyone else gets the
        // same answer as for an unknown number.
        if (it == state.invoices.end() ||
            (it->second.facts.seller_nip != grant->nip && it->second.facts.buyer_nip != grant->nip))
            return api_error(res, 400, 21164, "Faktura o podanym identyfikatorze nie istnieje.",
                             "Faktura o numerze KSeF " + req.matches[1].str() + " nie została znaleziona.");
        res.status = 200;
        res.set_content(it->second.document, "application/xml");
    });
}

} // namespace ksef_peer
