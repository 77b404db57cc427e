#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "capture/image.hpp"

namespace qm::capture {

Result<RgbaFrame> make_frame(uint32_t width, uint32_t height, std::vector<uint8_t> bytes) {
    // A zero side would leave nothing to fit and divide by zero in the size rule.
    if (width == 0 || height == 0) return fail("Failed to create image");
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    if (pixels > std::numeric_limits<size_t>::max() / 4) return fail("Failed to create image");
    const size_t needed = static_cast<size_t>(pixels) * 4;
    if (bytes.size() < needed) return fail("Failed to create image");
    bytes.resize(needed);
    return RgbaFrame{width, height, std::move(bytes)};
}

Size fit_size(uint32_t width, uint32_t height) {
    if (width == kTargetBox.width && height == kTargetBox.height) return kTargetBox;
    const double ratio = std::min(static_cast<double>(kTargetBox.width) / width,
                                  static_cast<double>(kTargetBox.height) / height);
    auto side = [&](uint32_t v) {
        double scaled = std::round(v * ratio);  // halves away from zero
        return static_cast<uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
    };
    return Size{side(width), side(height)};
}

namespace {

struct PngErrorState {
    std::string message;
    std::jmp_buf jump;
};

void png_error_handler(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->message = message ? message : "PNG encoding failed";
    std::longjmp(state->jump, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void png_flush_nothing(png_structp) {}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const RgbaFrame& frame) {
    if (frame.width == 0 || frame.height == 0 ||
        frame.pixels.size() < static_cast<size_t>(frame.width) * frame.height * 4)
        return fail("Invalid image dimensions");

    PngErrorState state;
    std::vector<uint8_t> out;
    // Screens compress well; start near the usual size to avoid regrowing.
    out.reserve(static_cast<size_t>(frame.width) * frame.height);
    std::vector<png_bytep> rows(frame.height);
    for (uint32_t y = 0; y < frame.height; ++y)
        rows[y] = const_cast<png_bytep>(&frame.pixels[static_cast<size_t>(y) * frame.width * 4]);

    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_error_handler, png_warning_handler);
    if (!png) return fail("PNG encoding failed: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("PNG encoding failed: out of memory");
    }
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        return fail(state.message);
    }
    png_set_write_fn(png, &out, png_write_to_vector, png_flush_nothing);
    // Speed over size: the file lives for one cycle and the model reads pixels, not
    // bytes. Deflate's fastest level dominates the cost; row filters would shrink the
    // file by a tenth at about a twentieth more time, so rows go unfiltered.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Result<RgbaFrame> decode_png(std::span<const uint8_t> bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(std::string("Failed to read PNG: ") + image.message);
    image.format = PNG_FORMAT_RGBA;
    RgbaFrame frame{image.width, image.height, {}};
    frame.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, frame.pixels.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return fail("Failed to read PNG: " + message);
    }
    return frame;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group: halves the lookups per byte.
constexpr std::array<uint16_t, 4096> make_pair_table() {
    std::array<uint16_t, 4096> table{};
    for (unsigned i = 0; i < 4096; ++i) {
        auto hi = static_cast<uint8_t>(kAlphabet[i >> 6]);
        auto lo = static_cast<uint8_t>(kAlphabet[i & 63]);
        table[i] = static_cast<uint16_t>(hi | (lo << 8));
    }
    return table;
}

constexpr auto kPairs = make_pair_table();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    std::string out((n + 2) / 3 * 4, '\0');
    const uint8_t* in = bytes.data();
    char* dst = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        const uint16_t a = kPairs[v >> 12], b = kPairs[v & 0xFFF];
        dst[0] = static_cast<char>(a & 0xFF);
        dst[1] = static_cast<char>(a >> 8);
        dst[2] = static_cast<char>(b & 0xFF);
        dst[3] = static_cast<char>(b >> 8);
        dst += 4;
    }
    if (const size_t rest = n - i; rest > 0) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0u);
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
    }
    return out;
}

}  // namespace qm::capture
