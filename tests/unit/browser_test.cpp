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

// The opener's verdict, waited for: its failure in its own words (else its exit
// status), and success for one that hands over at once or stays running (a browser
// in the foreground), even when what it started keeps its stderr open.
TEST_F(Opener, WaitingForTheOpenersVerdict) {
    struct Case {
        const char* name;
        std::string script;
        std::string error;  // empty: opened
    } cases[] = {
        {"fails with words", "echo 'xdg-open: no method available for opening' \"$1\" >&2\nexit 3\n",
         "xdg-open: no method available for opening https://example.com/"},
        {"fails with lines around its words", "printf '\\n  first\\nsecond  \\n\\n' >&2\nexit 1\n", "first\nsecond"},
        {"fails silently", "exit 4\n", "xdg-open exited with status 4"},
        {"is killed", "kill -9 $$\n", "xdg-open was ended by signal 9"},
        {"hands over", "exit 0\n", ""},
        {"hands over to a browser that keeps stderr", "(sleep 5 >/dev/null &)\nexit 0\n", ""},
        {"stays", "exec sleep 5\n", ""},
    };
    for (const auto& c : cases) {
        fs::remove(dir_ / "xdg-open");
        std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\n"
                                         << c.script;
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        auto result = qm::process::open_in_browser_and_wait("https://example.com/", 300ms);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
    auto refused = qm::process::open_in_browser_and_wait("file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "only web and mail addresses are opened in the browser");
}

}  // namespace
