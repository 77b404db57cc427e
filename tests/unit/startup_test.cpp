#include "main/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace {

std::size_t current_stack_size() {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(ConfigThread, BuildsOnAThreadWithAn8MiBStack) {
    std::size_t stack = 0;
    const auto outcome = qm::startup::build_config_on_thread([&] {
        stack = current_stack_size();
        return qm::shell::generated_config();
    });
    EXPECT_EQ(outcome.thread_error, 0);
    ASSERT_TRUE(outcome.config);
    EXPECT_EQ(outcome.config->window.label, "main");
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ConfigThread, FailureInsideLeavesNoConfiguration) {
    const auto outcome = qm::startup::build_config_on_thread(
        []() -> qm::shell::AppConfig { throw std::runtime_error("broken"); });
    EXPECT_EQ(outcome.thread_error, 0);
    EXPECT_FALSE(outcome.config);
}

TEST(ConfigThread, ThreadThatCannotStartReportsTheSystemError) {
    bool ran = false;
    const auto outcome = qm::startup::build_config_on_thread(
        [&] {
            ran = true;
            return qm::shell::generated_config();
        },
        std::size_t{1} << 60);  // far more address space than any process may map
    EXPECT_NE(outcome.thread_error, 0);
    EXPECT_FALSE(outcome.config);
    EXPECT_FALSE(ran);
}

}  // namespace
