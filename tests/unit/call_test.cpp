#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "core/call.hpp"

namespace qm {
namespace {

TEST(FaultText, EachFaultHasOneText) {
    struct Case {
        const char* what;
        std::function<Result<ojson>()> body;
        Result<ojson> expected;
    };
    const Case cases[] = {
        {"value", [] { return Result<ojson>(ojson(1)); }, ojson(1)},
        {"error text", [] { return Result<ojson>(fail("plain error")); }, fail("plain error")},
        {"call error", []() -> Result<ojson> { throw CallError("invalid args `k` for command `c`: why"); },
         fail("invalid args `k` for command `c`: why")},
        {"exception", []() -> Result<ojson> { throw std::runtime_error("boom"); }, fail("Command c failed: boom")},
        {"bad_alloc", []() -> Result<ojson> { throw std::bad_alloc(); }, fail("Command c failed: std::bad_alloc")},
        {"not an exception", []() -> Result<ojson> { throw 42; }, fail("Command c failed")},
    };
    for (const auto& c : cases) EXPECT_EQ(run_guarded("c", c.body), c.expected) << c.what;
}

TEST(FaultText, TheWholeNameIsKept) {
    const std::string name("get_config\0x", 12);
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        EXPECT_EQ(fault_text(name), "Command " + name + " failed: boom");
    }
}

}  // namespace
}  // namespace qm
