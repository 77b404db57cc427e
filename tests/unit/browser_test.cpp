#include "process/browser.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder that stands first on PATH for the test, holding a stand-in xdg-open that
// notes each address it is given.
class Opener : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qm-opener-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void install_opener() {
        std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened().string() << "'\n";
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    }
    fs::path opened() const { return dir_ / "opened.txt"; }
    std::string read_opened(size_t at_least) const {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(opened());
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().size() >= at_least) return text.str();
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }

    fs::path dir_;
    std::string old_path_;
};

TEST_F(Opener, WebAndMailAddressesGoToTheOpenerAsOneArgument) {
    install_opener();
    const std::string urls[] = {"https://example.com/a b?x=1&y=$HOME", "http://127.0.0.1:12345/callback",
                                "mailto:someone@example.com", "HTTPS://EXAMPLE.COM/"};
    std::string expected;
    for (const auto& url : urls) {
        auto result = qm::process::open_in_browser(url);
        EXPECT_TRUE(result) << url << ": " << result.error();
        expected += url + "\n";
        // One at a time, so the notes keep their order.
        EXPECT_EQ(read_opened(expected.size()), expected);
    }
}

TEST_F(Opener, OtherAddressesAreRefusedAndNothingStarts) {
    install_opener();
    for (const char* url : {"--help", "-x https://example.com", "file:///etc/passwd", "javascript:alert(1)",
                            "/home/user/file", "", "quillmark://app/index.html"}) {
        auto result = qm::process::open_in_browser(url);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error(), "only web and mail addresses are opened in the browser");
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(opened()));
}

TEST_F(Opener, AMissingOpenerIsAnError) {
    ::setenv("PATH", dir_.c_str(), 1);  // no xdg-open anywhere
    auto result = qm::process::open_in_browser("https://example.com/");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory");
}

}  // namespace
