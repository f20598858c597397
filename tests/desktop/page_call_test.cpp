// The page's bridge messages as the program reads them.
#include <gtest/gtest.h>

#include "desktop/page_call.hpp"

using app_lib::desktop::read_page_call;

namespace {

// {"cmd":"get_invoice","args":{"a":[[…]]}} with the whole message nested `depth` levels deep.
std::string nested_call(int depth) {
    // At depth 128 this gives 126 arrays, the innermost one empty. The depth must be at least 2,
    // since a negative count turns into a huge size and the string's constructor throws.
    const int arrays = depth - 2; // the message and "args" are two levels
    return R"({"cmd":"get_invoice","args":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

} // namespace

TEST(PageCall, OnlyACommandObjectWithinTheNestingBoundIsRead) {
    // A case without a command is a message that must be refused. Empty args mean that the
    // arguments are not compared, not that they are expected to be empty.
    struct Case {
        std::string message;
        std::optional<std::string> command;
        std::string args;
    };
    const Case cases[] = {
        {R"({"cmd":"get_invoice","args":{"invoiceId":7}})", "get_invoice", R"({"invoiceId":7})"},
        {R"({"cmd":"list_invoices"})", "list_invoices", "{}"},
        {R"({"cmd":"list_invoices","args":null})", "list_invoices", "{}"},
        {nested_call(128), "get_invoice", ""},
        {nested_call(129), std::nullopt, ""},
        {nested_call(100000), std::nullopt, ""},
        {R"({"cmd":5})", std::nullopt, ""},
        {R"(["cmd","get_invoice"])", std::nullopt, ""},
        {"{\"cmd\":", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Cut short because the deepest message runs to about 200,000 characters.
        SCOPED_TRACE(c.message.substr(0, 60));
        const auto call = read_page_call(c.message);
        // Fatal on a mismatch, since the lines below read both optionals on the strength of this
        // one check.
        ASSERT_EQ(call.has_value(), c.command.has_value());
        if (!call) continue;
        EXPECT_EQ(call->command, *c.command);
        if (!c.args.empty()) {
            EXPECT_EQ(call->args.dump(), c.args);
        }
    }
}
