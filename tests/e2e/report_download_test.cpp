// The history dialog and the daily report through the real program: the dialog
// shows today's reports in the real WebKit, the page hands over the PDF and the window
// saves it in the user's download folder, never over an earlier one.
//
// With QM_SCREENSHOT_DIR set, the dialog and the report's first page are also saved
// there as PNG files (history_dialog.png, daily_report_page1.png).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include "e2e/e2e_test.hpp"
#include "fakes/fake_services.hpp"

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

// Waits until `dir` holds `count` files with something in them.
bool wait_for_files(const fs::path& dir, std::size_t count, std::chrono::milliseconds deadline = kEventually) {
    return eventually(
        [&] {
            std::size_t full = 0;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.is_regular_file(ec) && e.file_size(ec) > 0) ++full;
            return full >= count;
        },
        deadline);
}

// Waits until the PDF at `path` is written to its end: WebKit writes a download into its
// final name as the bytes arrive, so a file that exists may still be cut short.
bool wait_for_whole_pdf(const fs::path& path) {
    return eventually([&] {
        const std::string bytes = read_text(path);
        const auto end = bytes.find_last_not_of(" \r\n");
        return end != std::string::npos && end >= 4 && bytes.compare(end - 4, 5, "%%EOF") == 0;
    });
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// "%Y-%m-%d %H:%M:%S" -> the clock time as an English locale shows it ("02:07 PM").
std::string english_clock(const std::string& time) {
    const int hour = std::stoi(time.substr(11, 2));
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%s %s", hour % 12 == 0 ? 12 : hour % 12, time.substr(14, 2).c_str(),
                  hour < 12 ? "AM" : "PM");
    return text;
}

void keep_screenshot(const fs::path& from, const std::string& name) {
    const char* dir = std::getenv("QM_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') return;
    fs::create_directories(dir);
    fs::copy_file(from, fs::path(dir) / name, fs::copy_options::overwrite_existing);
}

class ReportDownload : public E2eTest {
protected:
    void start(bool download_folder = true) {
        if (download_folder) {
            std::ofstream(home_.path() / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        }
        auto env = E2eTest::env();
        services_.seed_defaults();
        services_.start();
        services_.keep_picture_on_loopback("u-1");
        for (const auto& [name, value] : services_.environment()) env[name] = value;
        ASSERT_NO_FATAL_FAILURE(start_driver(env, QM_E2E_APP));
    }

    // Waits until the history dialog has an answer in it.
    std::string dialog_text() {
        std::string body;
        eventually([&] {
            body = text("historyBody");
            return !body.empty() && body.find("Loading") == std::string::npos;
        });
        return body;
    }
    void TearDown() override {
        E2eTest::TearDown();
        services_.stop();
    }

    // Signs in as a user would with a pasted access token, and waits for the main screen.
    void sign_in() {
        const std::string token = services_.state().issue_tokens(qm::fakes::Peer::Backend, "u-1").access_token;
        ASSERT_TRUE(driver_->click("#toggleManualLogin"));
        ASSERT_TRUE(driver_->execute("document.getElementById('manualCodeInput').value = " + json(token).dump() +
                                     "; return true;"));
        ASSERT_TRUE(driver_->click("#manualLoginBtn"));
        ASSERT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true)) << "the main screen did not show";
    }

    qm::fakes::FakeServices services_;
};

// Hands a file the page made to the window, as jsPDF's save() does.
std::string page_download_script(const std::string& content, const std::string& name) {
    // clang-format off
    return "const a = document.createElement('a');"
           "a.href = URL.createObjectURL(new Blob([" + json(content).dump() + "], {type: 'application/pdf'}));"
           "a.download = " + json(name).dump() + ";"
           "document.body.appendChild(a); a.click(); a.remove(); return true;";
    // clang-format on
}

TEST_F(ReportDownload, BlobDownloadsLandInDownloadsUnderFreeNames) {
    start();
    const fs::path downloads = home_.path() / "Downloads";
    for (int i = 0; i < 2; ++i) {
        auto done = driver_->execute(page_download_script("report " + std::to_string(i), "Quillmark_Report_2026-12-17.pdf"));
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(wait_for_files(downloads, i + 1)) << driver_log();
    }
    EXPECT_EQ(files_in(downloads), (std::vector<std::string>{"Quillmark_Report_2026-12-17 (1).pdf",
                                                             "Quillmark_Report_2026-12-17.pdf"}));
    EXPECT_EQ(read_text(downloads / "Quillmark_Report_2026-12-17.pdf"), "report 0");
    EXPECT_EQ(read_text(downloads / "Quillmark_Report_2026-12-17 (1).pdf"), "report 1");
}

TEST_F(ReportDownload, WithoutADownloadFolderTheHomeFolderIsUsed) {
    start(false);
    auto done = driver_->execute(page_download_script("report", "Quillmark_Report_2026-12-17.pdf"));
    ASSERT_TRUE(done) << done.error();
    const fs::path saved = home_.path() / "Quillmark_Report_2026-12-17.pdf";
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(saved, ec) > 0 && !ec;
    })) << driver_log();
    EXPECT_EQ(read_text(saved), "report");
}

TEST_F(ReportDownload, HistoryDialogShowsTodayAndEachExportIsKept) {
    start();
    const std::vector<std::pair<std::string, std::string>> reports = {
        {"Planned the sprint → board ✓ <b>not bold</b>", "{description: 'Planned the sprint → board ✓ <b>not bold</b>', "
                                                         "activityType: 'Planning', jiraTicket: 'QM-42'}"},
        {"Wrote the Привет parser & its tests", "{description: 'Wrote the Привет parser & its tests', activityType: 'Coding'}"},
    };
    std::vector<std::string> times;
    for (const auto& [description, args] : reports) {
        json saved = driver_->invoke("save_activity", args);
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        times.push_back(saved["ok"]["timestamp"].get<std::string>());
    }
    json history = driver_->invoke("get_today_history");
    ASSERT_TRUE(history.contains("ok")) << history.dump();
    const std::string date = history["ok"]["date"].get<std::string>();

    sign_in();
    ASSERT_TRUE(driver_->click("#historyBtn")) << driver_log();
    const std::string text = dialog_text();
    EXPECT_NE(text.find("Total Time Today0h 1m"), std::string::npos) << text;
    auto items = driver_->execute(
        "return Array.from(document.querySelectorAll('#historyBody .timeline-item')).map(i => ["
        "i.querySelector('.timeline-time').textContent, i.querySelector('.timeline-duration').textContent,"
        "i.querySelector('.timeline-desc').textContent]);");
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u) << items->dump();
    // Newest first, clock times as hours and minutes in the locale's format.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& item = (*items)[i];
        EXPECT_EQ(item[0], english_clock(times[1 - i])) << times[1 - i];
        EXPECT_EQ(item[1], "1m");
        EXPECT_EQ(item[2], reports[1 - i].first);
    }
    EXPECT_EQ(driver_->execute("return document.querySelectorAll('#historyBody b').length;").value_or(json()), 0);

    // Two frames, so the dialog is painted before the picture is taken.
    ASSERT_TRUE(driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"));
    auto shot = driver_->screenshot_png();
    ASSERT_TRUE(shot) << shot.error();
    ASSERT_EQ(shot->substr(1, 3), "PNG");
    std::ofstream(home_.path() / "history_dialog.png", std::ios::binary) << *shot;
    keep_screenshot(home_.path() / "history_dialog.png", "history_dialog.png");

    const fs::path downloads = home_.path() / "Downloads";
    const fs::path first = downloads / ("Quillmark_Report_" + date + ".pdf");
    const fs::path second = downloads / ("Quillmark_Report_" + date + " (1).pdf");
    ASSERT_TRUE(driver_->click("#exportPdfBtn"));
    ASSERT_TRUE(wait_for_files(downloads, 1)) << driver_log();
    ASSERT_TRUE(wait_for_whole_pdf(first)) << read_text(first).size() << " bytes";
    const std::string first_bytes = read_text(first);
    EXPECT_EQ(wait_for_toast("PDF Exported successfully"), "PDF Exported successfully");

    const std::string info = run_output("pdfinfo " + quoted(first));
    EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages:\\s+1\\n"))) << info;
    const std::string pdf_text = run_output("pdftotext -layout " + quoted(first) + " -");
    for (const std::string& line : {std::string("Quillmark Daily Report"), "Date: " + date + " | User: Ada Lovelace",
                                    std::string("Total Time: 0h 1m"), std::string("Planning: 1 min"),
                                    std::string("QM-42: 1 min"),
                                    std::string("[QM-42] Planning - Planned the sprint -> board OK <b>not bold</b>"),
                                    std::string("Coding - Wrote the ?????? parser & its tests")}) {
        EXPECT_NE(pdf_text.find(line), std::string::npos) << line << '\n'
                                                          << pdf_text;
    }
    run_output("pdftoppm -png -r 80 -f 1 -l 1 -singlefile " + quoted(first) + " " +
               quoted(home_.path() / "daily_report_page1"));
    ASSERT_TRUE(fs::exists(home_.path() / "daily_report_page1.png"));
    keep_screenshot(home_.path() / "daily_report_page1.png", "daily_report_page1.png");

    // The same day exported again: a second file beside the first, which stays as it was.
    ASSERT_TRUE(driver_->click("#exportPdfBtn"));
    ASSERT_TRUE(wait_for_files(downloads, 2)) << driver_log();
    EXPECT_EQ(files_in(downloads), (std::vector<std::string>{second.filename().string(), first.filename().string()}));
    ASSERT_TRUE(wait_for_whole_pdf(second)) << read_text(second).size() << " bytes";
    EXPECT_EQ(read_text(first), first_bytes);
    EXPECT_EQ(read_text(second).substr(0, 5), "%PDF-");
}

}  // namespace
