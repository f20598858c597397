// The console's `send --local` run as a process against the KSeF peer: one
// invoice by id, a foreign id, and the company's whole queue.
#include "console_send_fixture.hpp"

namespace send_local_test {

class ConsoleSend : public cli_test::ConsoleSend {
  protected:
    cli_test::Finished run(std::vector<std::string> args) {
        args.insert(args.begin(), {"send", "--local"});
        return cli_test::ConsoleSend::run(std::move(args));
    }
};

} // namespace send_local_test

using namespace send_local_test;

TEST_F(ConsoleSend, OneInvoiceThenTheQueue) {
    const auto first = invoice("FV/C/1");
    auto sent = run({"--invoice-id", std::to_string(first)});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_NE(sent.out.find("\"ksef_status\": \"accepted\""), std::string::npos) << sent.out;
    EXPECT_EQ(column(first, "ksef_status"), "accepted");

    auto foreign = run({"--invoice-id", "999"});
    EXPECT_EQ(foreign.code, 1);
    EXPECT_NE(foreign.out.find("Faktura 999 nie istnieje lub nie należy do firmy 1"), std::string::npos) << foreign.out;

    const auto second = invoice("FV/C/2");
    auto queue = run({});
    EXPECT_EQ(queue.code, 0) << queue.out << queue.err;
    EXPECT_EQ(queue.out, "{\n  \"data\": {\n    \"failed\": 0,\n    \"sent\": 1\n  }\n}\n");
    EXPECT_EQ(column(second, "ksef_status"), "accepted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_lease"), 0);
}
