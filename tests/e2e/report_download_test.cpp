// The daily report through the real program: the page hands over a file and the
// window saves it in the user's download folder, never over an earlier one.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/shell_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_for_files(const fs::path& dir, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::size_t full = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file() && e.file_size() > 0) ++full;
        if (full >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

class ReportDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { x_ = new XServer(); }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }
    void start() {
        ASSERT_TRUE(x_->ok()) << "Xvfb did not start";
        std::ofstream(home_.path() / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        auto env = home_.env(x_->display());
        env["QUILLMARK_WEBDRIVER"] = "1";
        driver_ = std::make_unique<WebDriver>(env, home_.path());
        auto session = driver_->start_session(QM_E2E_APP);
        ASSERT_TRUE(session) << session.error();
    }
    void TearDown() override { driver_.reset(); }

    static XServer* x_;
    TempHome home_;
    std::unique_ptr<WebDriver> driver_;
};
XServer* ReportDownload::x_ = nullptr;

TEST_F(ReportDownload, BlobDownloadsLandInDownloadsUnderFreeNames) {
    start();
    const fs::path downloads = home_.path() / "Downloads";
    for (int i = 0; i < 2; ++i) {
        auto done = driver_->execute(
            "const a = document.createElement('a');"
            "a.href = URL.createObjectURL(new Blob(['report " + std::to_string(i) + "'], {type: 'application/pdf'}));"
            "a.download = 'Quillmark_Report_2026-12-17.pdf';"
            "document.body.appendChild(a); a.click(); a.remove(); return true;");
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(wait_for_files(downloads, i + 1, 20s)) << read_text(home_.path() / "webdriver.log");
    }
    EXPECT_EQ(files_in(downloads), (std::vector<std::string>{"Quillmark_Report_2026-12-17 (1).pdf",
                                                             "Quillmark_Report_2026-12-17.pdf"}));
    EXPECT_EQ(read_text(downloads / "Quillmark_Report_2026-12-17.pdf"), "report 0");
    EXPECT_EQ(read_text(downloads / "Quillmark_Report_2026-12-17 (1).pdf"), "report 1");
}

}  // namespace
