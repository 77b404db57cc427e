// Free names for downloads: an earlier file is never overwritten or replaced.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "shell/downloads.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using qm::shell::free_file_path;
using qm::shell::is_page_file;
using qm::shell::reserve_download_path;
using qm::shell::safe_file_name;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FreeFilePath, NumbersCopiesBeforeTheExtension) {
    struct Case {
        std::string name;
        std::set<std::string> existing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Quillmark_Report_2026-12-17.pdf", {}, "Quillmark_Report_2026-12-17.pdf"},
        {"Quillmark_Report_2026-12-17.pdf", {"Quillmark_Report_2026-12-17.pdf"}, "Quillmark_Report_2026-12-17 (1).pdf"},
        {"Quillmark_Report_2026-12-17.pdf",
         {"Quillmark_Report_2026-12-17.pdf", "Quillmark_Report_2026-12-17 (1).pdf"},
         "Quillmark_Report_2026-12-17 (2).pdf"},
        // A gap left by a deleted copy is used again; later copies stay untouched.
        {"a.pdf", {"a.pdf", "a (2).pdf"}, "a (1).pdf"},
        {"notes", {"notes"}, "notes (1)"},
        {".profile", {".profile"}, ".profile (1)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
    };
    for (const auto& c : cases) {
        auto taken = [&](const fs::path& p) { return c.existing.count(p.filename().string()) > 0; };
        auto path = free_file_path("/downloads", c.name, taken);
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(*path, fs::path("/downloads") / c.expected) << c.name;
    }
}

TEST(FreeFilePath, GivesUpWhenEveryNameIsTaken) {
    auto path = free_file_path("/d", "a.pdf", [](const fs::path&) { return true; });
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("no free file name for a.pdf"), std::string::npos);
}

TEST(IsPageFile, OnlyBlobsOfTheAppsOwnPage) {
    struct Case {
        std::string uri;
        std::string dev;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"blob:quillmark://app/6f1c2d3e", "", true},
        {"blob:http://127.0.0.1:1420/6f1c2d3e", "http://127.0.0.1:1420/", true},
        {"blob:http://127.0.0.1:1420/6f1c2d3e", "", false},
        {"blob:https://example.com/6f1c2d3e", "", false},
        {"blob:null/6f1c2d3e", "", false},
        {"quillmark://app/index.html", "", false},
        {"https://example.com/report.pdf", "", false},
        {"data:application/pdf;base64,JVBERi0=", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_page_file(c.uri, c.dev), c.expected) << c.uri;
}

TEST(SafeFileName, KeepsOnlyAPlainNameInTheFolder) {
    struct Case {
        std::string suggested;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Quillmark_Report_2026-12-17.pdf", "Quillmark_Report_2026-12-17.pdf"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"a\\b.pdf", "b.pdf"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"   ", "download"},
        {"re\nport\t.pdf", "report.pdf"},
        {"Bericht für Ünal.pdf", "Bericht für Ünal.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.suggested), c.expected) << c.suggested;
}

TEST(ReserveDownloadPath, NeverReusesAnExistingFile) {
    qm::testing::TempDir dir;
    const std::string name = "Quillmark_Report_2026-12-17.pdf";
    std::ofstream(dir.path() / name) << "first";

    auto second = reserve_download_path(dir.path(), name);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->filename(), "Quillmark_Report_2026-12-17 (1).pdf");
    EXPECT_TRUE(fs::exists(*second));
    auto third = reserve_download_path(dir.path(), name);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->filename(), "Quillmark_Report_2026-12-17 (2).pdf");
    EXPECT_EQ(read_all(dir.path() / name), "first");
}

TEST(ReserveDownloadPath, CreatesAMissingFolderAndStaysInside) {
    qm::testing::TempDir dir;
    const fs::path downloads = dir.path() / "Downloads";
    auto path = reserve_download_path(downloads, "../outside.pdf");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, downloads / "outside.pdf");
    EXPECT_FALSE(fs::exists(dir.path() / "outside.pdf"));
}

TEST(ReserveDownloadPath, NeverFollowsALinkInPlaceOfTheName) {
    qm::testing::TempDir dir;
    std::ofstream(dir.path() / "target.txt") << "keep";
    fs::create_symlink(dir.path() / "target.txt", dir.path() / "a.pdf");
    auto path = reserve_download_path(dir.path(), "a.pdf");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "a (1).pdf");
    EXPECT_EQ(read_all(dir.path() / "target.txt"), "keep");
}

TEST(ReserveDownloadPath, DownloadsAtTheSameTimeGetDistinctNames) {
    qm::testing::TempDir dir;
    constexpr int kCount = 16;
    std::vector<fs::path> paths(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back([&, i] {
            auto p = reserve_download_path(dir.path(), "r.pdf");
            if (p) paths[i] = *p;
        });
    }
    for (auto& t : threads) t.join();
    std::set<fs::path> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(distinct.count(fs::path()), 0u);
}

TEST(ReserveDownloadPath, AFolderThatCannotBeMadeIsAnError) {
    qm::testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    auto path = reserve_download_path(dir.path() / "file" / "Downloads", "a.pdf");
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().find("cannot create the folder"), std::string::npos);
}

}  // namespace
