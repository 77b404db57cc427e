// The capture step without a display: size rule, frames, resampling, PNG, Base64,
// the temporary file, and capture_screen over a fake screen source.
#include <fcntl.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "capture/capture.hpp"
#include "capture/image.hpp"
#include "capture_desktop_frame.hpp"
#include "support/temp_dir.hpp"

namespace qm::capture {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using ::testing::HasSubstr;

RgbaFrame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    RgbaFrame f{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (size_t i = 0; i < f.pixels.size(); i += 4) {
        f.pixels[i] = r, f.pixels[i + 1] = g, f.pixels[i + 2] = b, f.pixels[i + 3] = 255;
    }
    return f;
}

std::vector<uint8_t> decode_base64(const std::string& text) {
    gsize n = 0;
    guchar* raw = g_base64_decode(text.c_str(), &n);
    std::vector<uint8_t> out(raw, raw + n);
    g_free(raw);
    return out;
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------- size rule

TEST(FitSize, FollowsTheBoxRule) {
    // clang-format off
    struct Case {
        uint32_t w, h, want_w, want_h;
    } cases[] = {
        {1920, 1080, 960, 540}, {2560, 1440, 960, 540}, {1366, 768, 960, 540}, {2560, 1600, 864, 540},
        {1280, 1024, 675, 540}, {800, 600, 720, 540},   {3440, 1440, 960, 402}, {1080, 1920, 304, 540},
        {960, 540, 960, 540},   {1, 1, 540, 540},       {1, 100000, 1, 540},    {100000, 1, 960, 1},
        {961, 540, 960, 539},   {4294967295u, 1, 960, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(fit_size(c.w, c.h), (Size{c.want_w, c.want_h}));
    }
}

// ---------------------------------------------------------------- frames

TEST(MakeFrame, RejectsWhatCannotBeAnImage) {
    struct Case {
        const char* name;
        uint32_t w, h;
        size_t bytes;
    } cases[] = {
        {"zero width", 0, 10, 100},
        {"zero height", 10, 0, 100},
        {"both zero", 0, 0, 0},
        {"one byte short", 4, 4, 63},
        {"empty", 2, 2, 0},
        {"huge", 0xFFFFFFFFu, 0xFFFFFFFFu, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = make_frame(c.w, c.h, std::vector<uint8_t>(c.bytes, 7));
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), "Failed to create image");
    }
}

TEST(MakeFrame, KeepsExactlyTheImageBytes) {
    auto frame = make_frame(2, 1, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// ---------------------------------------------------------------- resampling

TEST(Resize, FlatColourStaysFlatAtEverySize) {
    const RgbaFrame src = solid(37, 23, 200, 17, 99);
    const Size sizes[] = {{960, 540}, {5, 3}, {37, 23}, {37, 5}, {1, 1}, {74, 46}, {540, 540}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        RgbaFrame out = resize_lanczos3(src, s.width, s.height);
        ASSERT_EQ(out.width, s.width);
        ASSERT_EQ(out.height, s.height);
        ASSERT_EQ(out.pixels.size(), static_cast<size_t>(s.width) * s.height * 4);
        EXPECT_EQ(out.pixels, solid(s.width, s.height, 200, 17, 99).pixels);
    }
}

TEST(Resize, OnePixelGrowsToTheWholeBox) {
    const RgbaFrame src = solid(1, 1, 10, 20, 30);
    const Size size = fit_size(1, 1);
    RgbaFrame out = resize_lanczos3(src, size.width, size.height);
    EXPECT_EQ(out.pixels, solid(540, 540, 10, 20, 30).pixels);
}

TEST(Resize, SameSizeIsTheIdentity) {
    const RgbaFrame src = testing::desktop_like_frame(300, 200);
    EXPECT_EQ(resize_lanczos3(src, 300, 200).pixels, src.pixels);
}

// A plain double-precision Lanczos-3 (the same support and centring), to check the
// fixed-point, padded and SIMD paths at awkward sizes: tiny, odd, growing, shrinking.
RgbaFrame reference_resize(const RgbaFrame& src, uint32_t w, uint32_t h) {
    auto kernel = [](double x) {
        auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(v * M_PI) / (v * M_PI); };
        return (-3.0 <= x && x < 3.0) ? sinc(x) * sinc(x / 3) : 0.0;
    };
    auto pass = [&](const std::vector<double>& in, uint32_t in_len, uint32_t out_len, uint32_t lines,
                    bool along_x, uint32_t in_w) {
        const uint32_t out_w = along_x ? out_len : in_w;
        std::vector<double> out(static_cast<size_t>(out_w) * (along_x ? lines : out_len) * 4);
        const double scale = double(in_len) / out_len, fs = std::max(scale, 1.0), support = 3 * fs;
        for (uint32_t o = 0; o < out_len; ++o) {
            const double center = (o + 0.5) * scale;
            const int lo = std::max(int(center - support + 0.5), 0);
            const int hi = std::min(int(center + support + 0.5), int(in_len));
            std::vector<double> k;
            double sum = 0;
            for (int i = lo; i < hi; ++i) sum += k.emplace_back(kernel((i - center + 0.5) / fs));
            for (uint32_t l = 0; l < lines; ++l)
                for (int c = 0; c < 4; ++c) {
                    double acc = 0;
                    for (int i = lo; i < hi; ++i) {
                        const size_t at = along_x ? (size_t(l) * in_w + i) * 4 + c : (size_t(i) * in_w + l) * 4 + c;
                        acc += in[at] * k[i - lo] / sum;
                    }
                    const size_t to = along_x ? (size_t(l) * out_w + o) * 4 + c : (size_t(o) * out_w + l) * 4 + c;
                    out[to] = std::clamp(std::round(acc), 0.0, 255.0);
                }
        }
        return out;
    };
    std::vector<double> px(src.pixels.begin(), src.pixels.end());
    if (w != src.width) px = pass(px, src.width, w, src.height, true, src.width);
    if (h != src.height) px = pass(px, src.height, h, w, false, w);
    RgbaFrame out{w, h, std::vector<uint8_t>(px.size())};
    for (size_t i = 0; i < px.size(); ++i) out.pixels[i] = static_cast<uint8_t>(px[i]);
    return out;
}

TEST(Resize, AgreesWithAPlainLanczosAtAwkwardSizes) {
    std::mt19937 rng(42);
    for (int round = 0; round < 90; ++round) {
        const uint32_t sw = 1 + rng() % 48, sh = 1 + rng() % 48;
        // One pass only (width, height) and then both.
        const int kind = round % 3;
        const uint32_t dw = kind == 1 ? sw : 1 + rng() % 64, dh = kind == 0 ? sh : 1 + rng() % 64;
        SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" +
                     std::to_string(dh));
        RgbaFrame src{sw, sh, std::vector<uint8_t>(size_t(sw) * sh * 4)};
        for (auto& b : src.pixels) b = static_cast<uint8_t>(rng());
        const RgbaFrame ours = resize_lanczos3(src, dw, dh), want = reference_resize(src, dw, dh);
        ASSERT_EQ(ours.pixels.size(), want.pixels.size());
        int worst = 0;
        double total = 0;
        for (size_t i = 0; i < want.pixels.size(); ++i) {
            const int d = std::abs(int{ours.pixels[i]} - int{want.pixels[i]});
            worst = std::max(worst, d);
            total += d;
        }
        if (kind < 2) {
            EXPECT_LE(worst, 1);  // one rounding apart at most
        } else {
            // A one-level difference in the 8-bit intermediate is amplified by the
            // second pass's weights (their magnitudes add up to more than 1).
            EXPECT_LE(total / want.pixels.size(), 0.1);
            EXPECT_LE(worst, 8);
        }
    }
}

// Pillow's Lanczos is the reference a reader of the images would compare with.
TEST(Resize, MatchesPillowWithinOneGreyLevel) {
    if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-pil is not installed";
    TempDir dir;
    struct Case {
        uint32_t w, h;
    } cases[] = {{1920, 1080}, {1366, 768}, {1280, 1024}, {800, 600}, {3440, 1440}, {97, 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const RgbaFrame src = testing::desktop_like_frame(c.w, c.h);
        const Size size = fit_size(c.w, c.h);
        const RgbaFrame ours = resize_lanczos3(src, size.width, size.height);
        const fs::path in = dir.path() / "in.rgba", out = dir.path() / "out.rgba";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(src.pixels.data()), static_cast<std::streamsize>(src.pixels.size()));
        // clang-format off
        const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                "im = Image.frombytes('RGBA', (" + std::to_string(c.w) + "," + std::to_string(c.h) +
                                "), open(sys.argv[1], 'rb').read()); "
                                "open(sys.argv[2], 'wb').write(im.resize((" + std::to_string(size.width) + "," +
                                std::to_string(size.height) + "), Image.LANCZOS).tobytes())\" " +
                                in.string() + " " + out.string();
        // clang-format on
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const auto pillow = read_file(out);
        ASSERT_EQ(pillow.size(), ours.pixels.size());
        double total = 0;
        int worst = 0;
        for (size_t i = 0; i < pillow.size(); ++i) {
            const int d = std::abs(int{pillow[i]} - int{ours.pixels[i]});
            total += d;
            worst = std::max(worst, d);
        }
        const double mean = total / static_cast<double>(pillow.size());
        EXPECT_LE(mean, 1.0);
        EXPECT_LE(worst, 2);
    }
}

// ---------------------------------------------------------------- PNG and Base64

RgbaFrame noise(uint32_t w, uint32_t h, unsigned seed) {
    RgbaFrame f{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    std::mt19937 random(seed);
    for (auto& byte : f.pixels) byte = static_cast<uint8_t>(random());
    return f;
}

RgbaFrame fitted_desktop(Size s) {
    RgbaFrame src = testing::desktop_like_frame(std::max(s.width, 64u), std::max(s.height, 64u));
    return resize_lanczos3(src, s.width, s.height);
}

// Bitwise CRC-32 (ISO-HDLC), apart from the encoder's own.
uint32_t crc32_of(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(Png, RoundTripsEveryByte) {
    struct Case {
        const char* name;
        RgbaFrame frame;
    };
    const Case cases[] = {
        {"fitted desktop", fitted_desktop({960, 540})},
        {"one pixel", fitted_desktop({1, 1})},
        {"odd sides", fitted_desktop({3, 7})},
        {"square", fitted_desktop({540, 540})},
        {"portrait", fitted_desktop({304, 540})},
        {"noise, alpha included", noise(960, 540, 7)},
        {"one long row", noise(4000, 1, 8)},
        {"one tall column", noise(1, 3000, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto png = encode_png(c.frame);
        ASSERT_TRUE(png);
        const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        ASSERT_GE(png->size(), 8u);
        EXPECT_TRUE(std::equal(signature, signature + 8, png->begin()));
        auto back = decode_png(*png);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->width, c.frame.width);
        EXPECT_EQ(back->height, c.frame.height);
        EXPECT_TRUE(back->pixels == c.frame.pixels);
    }
}

// Any reader can take the file: the header first, the image data, the end last, and
// every chunk's CRC right.
TEST(Png, ChunksAreWellFormed) {
    auto png = encode_png(fitted_desktop({864, 540}));
    ASSERT_TRUE(png);
    const uint8_t* p = png->data() + 8;
    const uint8_t* end = png->data() + png->size();
    std::vector<std::string> types;
    while (p < end) {
        ASSERT_GE(end - p, 12);
        const uint32_t length = be32(p);
        ASSERT_LE(length, static_cast<size_t>(end - p) - 12);
        const std::string type(reinterpret_cast<const char*>(p + 4), 4);
        EXPECT_EQ(be32(p + 8 + length), crc32_of(p + 4, 4 + length)) << type;
        if (type == "IHDR") {
            ASSERT_EQ(length, 13u);
            EXPECT_EQ(be32(p + 8), 864u);
            EXPECT_EQ(be32(p + 12), 540u);
            // 8 bits, RGBA, deflate, filter method 0, no interlace.
            EXPECT_EQ(std::vector<uint8_t>(p + 16, p + 21), (std::vector<uint8_t>{8, 6, 0, 0, 0}));
        }
        if (type == "IEND") {
            EXPECT_EQ(length, 0u);
        }
        if (types.empty() || types.back() != type) types.push_back(type);
        p += 12 + length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(Png, CapturesAtTheSameTimeEachGetTheirOwnImage) {
    constexpr int kThreads = 6;
    std::vector<RgbaFrame> frames;
    for (int i = 0; i < kThreads; ++i) frames.push_back(noise(320 + i, 200, 100 + i));
    std::vector<std::optional<RgbaFrame>> decoded(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                auto png = encode_png(frames[i]);
                if (!png) return;
                auto back = decode_png(*png);
                if (!back || back->pixels != frames[i].pixels) return;
                decoded[i] = std::move(*back);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(decoded[i].has_value()) << "capture " << i;
}

TEST(Png, EncodingAnEmptyFrameFails) {
    EXPECT_FALSE(encode_png(RgbaFrame{}));
    EXPECT_FALSE(decode_png(std::vector<uint8_t>{1, 2, 3}));
}

TEST(Base64, KnownVectors) {
    // clang-format off
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
        EXPECT_EQ(base64_encode(bytes), c.out);
    }
}

TEST(Base64, AgreesWithGlibOnRandomBytes) {
    std::mt19937 rng(7);
    for (size_t n : {1u, 2u, 3u, 4u, 100u, 4097u, 65536u}) {
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        gchar* want = g_base64_encode(bytes.data(), bytes.size());
        EXPECT_EQ(base64_encode(bytes), want) << n;
        g_free(want);
    }
}

// ---------------------------------------------------------------- capture over a fake source

class FakeSource : public ScreenSource {
public:
    Result<std::vector<Screen>> screens = std::vector<Screen>{Screen{"first", 0, 0, 0, 0}};
    std::vector<Result<RawCapture>> captures;  // by screen index
    std::vector<std::string> captured;

    Result<std::vector<Screen>> list_screens() override { return screens; }
    Result<RawCapture> capture(const Screen& screen) override {
        captured.push_back(screen.name);
        for (size_t i = 0; i < screens->size(); ++i)
            if ((*screens)[i].name == screen.name) return captures.at(i);
        return fail("unknown screen");
    }
};

RawCapture raw(const RgbaFrame& f) { return RawCapture{f.width, f.height, f.pixels}; }

class CaptureScreen : public ::testing::Test {
protected:
    TempDir desktop;
    FakeSource source;
    std::string time = "093005";
    CaptureEnv env() {
        return CaptureEnv{&source, [this] { return std::optional<fs::path>(desktop.path()); },
                          [this] { return time; }};
    }
    fs::path expected_path() const { return desktop.path() / "quillmark_screenshots_tmp" / ("capture_" + time + ".png"); }
};

TEST_F(CaptureScreen, FailuresBeforeTheImageAreReportedAsIs) {
    struct Case {
        const char* name;
        Result<std::vector<Screen>> screens;
        Result<RawCapture> capture;
        std::string error;
    } cases[] = {
        {"list fails", fail("X server gone"), RawCapture{}, "X server gone"},
        {"no screen", std::vector<Screen>{}, RawCapture{}, "No screen"},
        {"capture fails", std::vector<Screen>{{"a", 0, 0, 1, 1}}, fail("Failed to capture screen: X error 8"),
         "Failed to capture screen: X error 8"},
        {"zero width", std::vector<Screen>{{"a", 0, 0, 0, 768}}, RawCapture{0, 768, {}}, "Failed to create image"},
        {"zero height", std::vector<Screen>{{"a", 0, 0, 1366, 0}}, RawCapture{1366, 0, {}}, "Failed to create image"},
        {"short bytes", std::vector<Screen>{{"a", 0, 0, 4, 4}}, RawCapture{4, 4, std::vector<uint8_t>(63)},
         "Failed to create image"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        source.screens = c.screens;
        source.captures = {c.capture};
        auto shot = capture_screen(env());
        ASSERT_FALSE(shot);
        EXPECT_EQ(shot.error(), c.error);
        EXPECT_FALSE(fs::exists(expected_path()));
    }
}

TEST_F(CaptureScreen, OnlyTheFirstScreenIsCaptured) {
    source.screens = std::vector<Screen>{{"left", 0, 0, 960, 540}, {"right", 960, 0, 1280, 1024}};
    source.captures = {raw(solid(960, 540, 1, 2, 3)), raw(solid(1280, 1024, 9, 9, 9))};
    auto shot = capture_screen(env());
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(source.captured, std::vector<std::string>{"left"});
    auto png = decode_png(decode_base64(shot->base64));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->pixels, solid(960, 540, 1, 2, 3).pixels);
}

TEST_F(CaptureScreen, ExactBoxSizeIsEncodedUntouched) {
    const RgbaFrame screen = testing::desktop_like_frame(960, 540);
    source.captures = {raw(screen)};
    auto shot = capture_screen(env());
    ASSERT_TRUE(shot) << shot.error();
    const auto png_bytes = decode_base64(shot->base64);
    auto png = decode_png(png_bytes);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->pixels, screen.pixels);
    EXPECT_EQ(shot->path, expected_path());
    EXPECT_EQ(read_file(shot->path), png_bytes);  // the file holds the same PNG
}

TEST_F(CaptureScreen, ImagesAreFittedIntoTheBox) {
    for (const Size s : {Size{1920, 1080}, Size{1080, 1920}, Size{1, 1}, Size{800, 600}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        source.captures = {raw(solid(s.width, s.height, 50, 100, 150))};
        auto shot = capture_screen(env());
        ASSERT_TRUE(shot) << shot.error();
        auto png = decode_png(decode_base64(shot->base64));
        ASSERT_TRUE(png);
        const Size want = fit_size(s.width, s.height);
        EXPECT_EQ(png->width, want.width);
        EXPECT_EQ(png->height, want.height);
        EXPECT_EQ(png->pixels, solid(want.width, want.height, 50, 100, 150).pixels);
    }
}

TEST_F(CaptureScreen, TheFolderAndFilesAreTheOwnersOnly) {
    const mode_t old_mask = umask(0);  // modes must not depend on a friendly mask
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    auto shot = capture_screen(env());
    umask(old_mask);
    ASSERT_TRUE(shot) << shot.error();
    struct stat st {};
    ASSERT_EQ(stat((desktop.path() / "quillmark_screenshots_tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(shot->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CaptureScreen, AnExistingFolderLosesGroupAndOtherBitsOnly) {
    struct Case {
        mode_t before, after;
    } cases[] = {
        {0777, 0700},
        {0755, 0700},
        {0750, 0700},
        {0700, 0700},
        {0711, 0700},
    };
    const fs::path folder = desktop.path() / "quillmark_screenshots_tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.before);
        fs::create_directories(folder);
        ASSERT_EQ(chmod(folder.c_str(), c.before), 0);
        source.captures = {raw(solid(8, 8, 1, 1, 1))};
        ASSERT_TRUE(capture_screen(env()));
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
    }
}

TEST_F(CaptureScreen, AnEarlierFileLosesGroupAndOtherBitsOnly) {
    fs::create_directories(expected_path().parent_path());
    { std::ofstream(expected_path()) << "older"; }
    chmod(expected_path().c_str(), 0755);
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    ASSERT_TRUE(capture_screen(env()));
    struct stat st {};
    ASSERT_EQ(stat(expected_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // the owner's bits stay as they were
}

TEST_F(CaptureScreen, AnEarlierFileIsReplacedAndMadePrivate) {
    fs::create_directories(expected_path().parent_path());
    { std::ofstream(expected_path()) << "an older, longer file that must be truncated away"; }
    chmod(expected_path().c_str(), 0644);
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    auto shot = capture_screen(env());
    ASSERT_TRUE(shot);
    struct stat st {};
    ASSERT_EQ(stat(shot->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(shot->path), decode_base64(shot->base64));
}

TEST_F(CaptureScreen, ALinkAtTheFileNameIsNotFollowed) {
    fs::create_directories(expected_path().parent_path());
    const fs::path victim = desktop.path() / "victim.txt";
    { std::ofstream(victim) << "keep me"; }
    fs::create_symlink(victim, expected_path());
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    auto shot = capture_screen(env());
    ASSERT_TRUE(shot);  // a failed write is not an error
    EXPECT_FALSE(shot->base64.empty());
    EXPECT_TRUE(fs::is_symlink(expected_path()));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(CaptureScreen, AFifoAtTheFileNameDoesNotHang) {
    fs::create_directories(expected_path().parent_path());
    ASSERT_EQ(mkfifo(expected_path().c_str(), 0600), 0);
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    auto shot = capture_screen(env());
    ASSERT_TRUE(shot);
    EXPECT_FALSE(shot->base64.empty());
}

TEST_F(CaptureScreen, AnUnwritableFolderStillGivesTheImage) {
    // A file where the desktop folder should be: nothing can be created under it.
    const fs::path not_a_folder = desktop.path() / "file";
    { std::ofstream(not_a_folder) << "x"; }
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    CaptureEnv e = env();
    e.desktop_folder = [&] { return std::optional<fs::path>(not_a_folder); };
    auto shot = capture_screen(e);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(shot->path, not_a_folder / "quillmark_screenshots_tmp" / "capture_093005.png");
    EXPECT_FALSE(fs::exists(shot->path));
    EXPECT_TRUE(decode_png(decode_base64(shot->base64)));
}

TEST_F(CaptureScreen, WithoutADesktopTheWorkingFolderIsUsed) {
    const fs::path old = fs::current_path();
    fs::current_path(desktop.path());
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    CaptureEnv e = env();
    e.desktop_folder = [] { return std::optional<fs::path>(); };
    auto shot = capture_screen(e);
    fs::current_path(old);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->path, fs::path("./quillmark_screenshots_tmp/capture_093005.png"));
    EXPECT_TRUE(fs::exists(desktop.path() / "quillmark_screenshots_tmp" / "capture_093005.png"));
}

TEST_F(CaptureScreen, TwoCapturesInOneSecondShareThePath) {
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    auto first = capture_screen(env());
    source.captures = {raw(solid(8, 8, 200, 1, 1))};
    auto second = capture_screen(env());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path, second->path);
    EXPECT_EQ(read_file(second->path), decode_base64(second->base64));  // the later write wins
}

TEST_F(CaptureScreen, TheFileNameIsTheLocalTimeOfDay) {
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    CaptureEnv e = env();
    e.time_of_day = nullptr;  // the real clock
    auto shot = capture_screen(e);
    ASSERT_TRUE(shot);
    const std::string name = shot->path.filename().string();
    ASSERT_EQ(name.size(), std::string("capture_HHMMSS.png").size()) << name;
    EXPECT_EQ(name.substr(0, 8), "capture_");
    EXPECT_EQ(name.substr(14), ".png");
    const int hh = std::stoi(name.substr(8, 2)), mm = std::stoi(name.substr(10, 2)), ss = std::stoi(name.substr(12, 2));
    EXPECT_TRUE(hh < 24 && mm < 60 && ss < 61) << name;
}

// ---------------------------------------------------------------- the command's answer

TEST_F(CaptureScreen, CommandAnswersPathThenBase64) {
    source.captures = {raw(solid(8, 8, 1, 1, 1))};
    auto result = capture_screen_command(env());
    ASSERT_TRUE(result);
    const ojson j = to_json(*result);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j.begin().key(), "path");
    EXPECT_EQ(j["path"], expected_path().string());
    EXPECT_EQ(j["base64"], result->base64);
    EXPECT_EQ(j.dump().rfind("{\"path\":", 0), 0u);
    EXPECT_TRUE(fs::exists(expected_path()));  // the command leaves the file
}

TEST_F(CaptureScreen, CommandPassesFailuresOnUnchanged) {
    source.screens = std::vector<Screen>{};
    auto result = capture_screen_command(env());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No screen");
}

// ---------------------------------------------------------------- which display system

TEST(Platform, WaylandIsChosenFromTheSessionEnvironment) {
    // clang-format off
    struct Case {
        const char* wayland_display;
        const char* session_type;
        bool wayland;
    } cases[] = {
        {nullptr, nullptr, false}, {"wayland-0", nullptr, true}, {"", "x11", false},
        {nullptr, "wayland", true}, {"", "tty", false},         {"wayland-1", "x11", true},
    };
    // clang-format on
    auto set = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wayland_display ? c.wayland_display : "(unset)") + " / " +
                     (c.session_type ? c.session_type : "(unset)"));
        set("WAYLAND_DISPLAY", c.wayland_display);
        set("XDG_SESSION_TYPE", c.session_type);
        EXPECT_EQ(is_wayland_session(), c.wayland);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

TEST(Platform, NoDisplayMeansNoScreen) {
    auto source = make_x11_screen_source(":4242");  // nothing listens there
    auto screens = source->list_screens();
    ASSERT_TRUE(screens);
    EXPECT_TRUE(screens->empty());
    TempDir desktop;
    auto shot = capture_screen(CaptureEnv{source.get(), [&] { return std::optional<fs::path>(desktop.path()); }, {}});
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), "No screen");
}

}  // namespace
}  // namespace qm::capture
