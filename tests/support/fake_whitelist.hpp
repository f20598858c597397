// Fake peers of the VAT white list and of the company look-up, on
// FakeHttpPeer, speaking the services' JSON: the white list's `result`
// envelope with `entries` and `subjects` or `accountAssigned`, its error
// bodies with WL codes, and the look-up's company object.
//
// The white-list peer keeps a register of subjects and of assigned
// accounts, answers the two paths, and can be told to answer the next
// requests with a given status and body (503, 429, WL-191, an empty body)
// or after a delay. Every request is journalled as its path and query.
// Two instances stand for the service's two base addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http.hpp"

namespace test_support {

struct FakeSubject {
    std::string status_vat = "Czynny";
    std::vector<std::string> accounts;
    bool has_virtual_accounts = false;
};

struct FakeAnswer {
    int status = 200;
    std::string body;
};

class FakeWhitelistPeer {
  public:
    FakeWhitelistPeer(); // started
    std::string base_url() const { return peer_.base_url(); }

    void add_subject(const std::string& nip, FakeSubject subject);
    void assign(const std::string& nip, const std::string& nrb);
    // The next `count` requests get this answer instead of the register's.
    void fail_next(FakeAnswer answer, std::size_t count = 1);
    // Entries that a search answer leaves out, or answers with an error body.
    void omit_from_search(const std::string& nip);
    void entry_error(const std::string& nip, std::string code, std::string message);
    void delay(std::chrono::milliseconds by);

    // "/api/search/nips/...?date=..." and "/api/check/...", in arrival order.
    std::vector<std::string> requests() const;
    std::size_t request_count() const { return requests().size(); }

    // {"code": code, "message": message}
    static std::string error_body(const std::string& code, const std::string& message);

  private:
    FakeAnswer search(const std::string& nips, const std::string& date);
    FakeAnswer check(const std::string& nip, const std::string& nrb);
    std::optional<FakeAnswer> injected(const std::string& request);

    mutable std::mutex mutex_;
    std::map<std::string, FakeSubject> subjects_;
    std::set<std::pair<std::string, std::string>> assigned_;
    std::set<std::string> omitted_;
    std::map<std::string, std::pair<std::string, std::string>> entry_errors_;
    std::vector<std::pair<FakeAnswer, std::size_t>> failures_;
    std::chrono::milliseconds delay_{0};
    std::vector<std::string> requests_;
    int next_request_ = 0;
    FakeHttpPeer peer_;
};

// The company look-up: GET /api/company?nip=..., answers set per NIP (404 otherwise).
class FakeCompanyLookupPeer {
  public:
    FakeCompanyLookupPeer(); // started
    std::string base_url() const { return peer_.base_url(); }
    void answer(const std::string& nip, FakeAnswer answer);
    std::vector<std::string> requests() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, FakeAnswer> answers_;
    std::vector<std::string> requests_;
    FakeHttpPeer peer_;
};

} // namespace test_support
