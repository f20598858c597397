/*
 * Serves two fake look-up services from in-memory tables that a test fills, even while the server
 * is running. Requests arrive on server threads, so the tables and the journal are read and
 * written under one mutex per peer. A white-list request is journalled, then delayed, then
 * answered by a queued failure if there is one, and otherwise from the register. The company
 * look-up goes straight from journal to table.
 */
#include "support/fake_whitelist.hpp"

#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace test_support {

namespace {

// Only the date parameter is kept; any other query parameter is left out of the journal.
std::string request_text(const httplib::Request& request) {
    std::string text = request.path;
    if (request.has_param("date")) text += "?date=" + request.get_param_value("date");
    return text;
}

void reply(httplib::Response& response, const FakeAnswer& answer) {
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
}

} // namespace

// peer_ is the last member, so it is destroyed first: its server thread is joined while the mutex
// and tables that the handlers use still exist.
FakeWhitelistPeer::FakeWhitelistPeer() {
    auto handle = [this](const httplib::Request& request, httplib::Response& response, bool is_search) {
        const std::string text = request_text(request);
        std::chrono::milliseconds wait{0};
        std::optional<FakeAnswer> answer;
        {
            // The lock ends before the sleep, so a test can read requests() while an answer is
            // held back. It must also be free because injected(), search() and check() lock the
            // same non-recursive mutex.
            std::lock_guard lock(mutex_);
            requests_.push_back(text);
            wait = delay_;
        }
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        // A failure is taken from the queue after the delay, whichever of the two paths was asked.
        answer = injected(text);
        if (!answer)
            answer = is_search ? search(request.matches[1], request.get_param_value("date"))
                               : check(request.matches[1], request.matches[2]);
        reply(response, *answer);
    };
    // handle is copied into each route, because the local one is gone when the constructor
    // returns.
    peer_.server().Get(R"(/api/search/nips/([^/?]+))",
                       [handle](const httplib::Request& rq, httplib::Response& rs) { handle(rq, rs, true); });
    peer_.server().Get(R"(/api/check/nip/([^/]+)/bank-account/([^/?]+))",
                       [handle](const httplib::Request& rq, httplib::Response& rs) { handle(rq, rs, false); });
    peer_.start();
}

// Adding the same NIP again replaces the earlier subject.
void FakeWhitelistPeer::add_subject(const std::string& nip, FakeSubject subject) {
    std::lock_guard lock(mutex_);
    subjects_[nip] = std::move(subject);
}

void FakeWhitelistPeer::assign(const std::string& nip, const std::string& nrb) {
    std::lock_guard lock(mutex_);
    assigned_.insert({nip, nrb});
}

// Batches queue up in call order: fail_next(a, 2) and then fail_next(b) give a, a, b, and after
// that the register answers again.
void FakeWhitelistPeer::fail_next(FakeAnswer answer, std::size_t count) {
    std::lock_guard lock(mutex_);
    failures_.push_back({std::move(answer), count});
}

void FakeWhitelistPeer::omit_from_search(const std::string& nip) {
    std::lock_guard lock(mutex_);
    omitted_.insert(nip);
}

void FakeWhitelistPeer::entry_error(const std::string& nip, std::string code, std::string message) {
    std::lock_guard lock(mutex_);
    entry_errors_[nip] = {std::move(code), std::move(message)};
}

void FakeWhitelistPeer::delay(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    delay_ = by;
}

// Returns a copy, so the caller can go through it while more requests arrive.
std::vector<std::string> FakeWhitelistPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string FakeWhitelistPeer::error_body(const std::string& code, const std::string& message) {
    return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

std::optional<FakeAnswer> FakeWhitelistPeer::injected(const std::string&) {
    std::lock_guard lock(mutex_);
    if (failures_.empty()) return std::nullopt;
    // The answer is copied out first, because erasing a used-up batch destroys the original.
    auto answer = failures_.front().first;
    if (--failures_.front().second == 0) failures_.erase(failures_.begin());
    return answer;
}

// Answers one entry per listed NIP, in the order asked and with duplicates kept: "1,2,1" gives
// three entries. Omission wins over an entry error, and an error wins over a registered subject.
FakeAnswer FakeWhitelistPeer::search(const std::string& nips, const std::string& date) {
    std::lock_guard lock(mutex_);
    nlohmann::json entries = nlohmann::json::array();
    std::stringstream list(nips);
    for (std::string nip; std::getline(list, nip, ',');) {
        if (omitted_.contains(nip)) continue;
        nlohmann::json entry{{"identifier", nip}};
        if (auto error = entry_errors_.find(nip); error != entry_errors_.end()) {
            entry["error"] = {{"code", error->second.first}, {"message", error->second.second}};
        } else if (auto subject = subjects_.find(nip); subject != subjects_.end()) {
            entry["subjects"] = nlohmann::json::array({{{"name", "Firma " + nip},
                                                        {"nip", nip},
                                                        {"statusVat", subject->second.status_vat},
                                                        {"hasVirtualAccounts", subject->second.has_virtual_accounts},
                                                        {"accountNumbers", subject->second.accounts}}});
        } else {
            // An unknown NIP still gets an entry, with an empty subject list, unlike an omitted
            // one.
            entry["subjects"] = nlohmann::json::array();
        }
        entries.push_back(std::move(entry));
    }
    // Searches and checks share this counter, starting at req-1; queued failures do not use up a
    // number.
    const std::string id = "req-" + std::to_string(++next_request_);
    return {200, nlohmann::json{{"result",
                                 {{"entries", entries}, {"requestId", id}, {"requestDateTime", date + " 12:00:00"}}}}
                     .dump()};
}

// The NIP and account must have been assigned as a pair: an account assigned to another NIP gives
// "NIE", still with status 200.
FakeAnswer FakeWhitelistPeer::check(const std::string& nip, const std::string& nrb) {
    std::lock_guard lock(mutex_);
    const std::string id = "req-" + std::to_string(++next_request_);
    return {200, nlohmann::json{{"result",
                                 {{"accountAssigned", assigned_.contains({nip, nrb}) ? "TAK" : "NIE"},
                                  {"requestId", id},
                                  {"requestDateTime", "2025-03-07 12:00:00"}}}}
                     .dump()};
}

FakeCompanyLookupPeer::FakeCompanyLookupPeer() {
    peer_.server().Get("/api/company", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string nip = request.get_param_value("nip");
        // Held until the reply is built, because found points into answers_, which answer() may
        // change from the test's thread.
        std::lock_guard lock(mutex_);
        requests_.push_back(request.path + "?nip=" + nip);
        auto found = answers_.find(nip);
        reply(response, found != answers_.end() ? found->second : FakeAnswer{404, "{}"});
    });
    peer_.start();
}

// Replaces any earlier answer for the NIP and applies from the next request.
void FakeCompanyLookupPeer::answer(const std::string& nip, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[nip] = std::move(answer);
}

std::vector<std::string> FakeCompanyLookupPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace test_support
