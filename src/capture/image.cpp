#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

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

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A chunk's length field is a 31-bit number.
constexpr size_t kMaxChunkData = 0x7FFFFFFF;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t bytes[] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    out.insert(out.end(), bytes, bytes + 4);
}

// Length, type, data and the CRC over type and data.
void put_chunk(std::vector<uint8_t>& out, const char (&type)[5], std::span<const uint8_t> data) {
    put_u32(out, static_cast<uint32_t>(data.size()));
    const size_t typed = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, libdeflate_crc32(0, out.data() + typed, out.size() - typed));
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// What deflating a frame needs besides the frame: the compressor and its tables,
// the rows with their filter bytes, and room for the compressed stream.
struct DeflateSpace {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> deflated;
};

// The rows alone are two megabytes at 960 x 540; faulting them in afresh for every
// capture costs more than compressing them. One space is kept for the process and
// lent to one capture at a time; a capture that finds it lent out uses its own.
class SharedDeflateSpace {
public:
    DeflateSpace& borrow(std::unique_lock<std::mutex>& lock, DeflateSpace& own) {
        lock = std::unique_lock(mutex_, std::try_to_lock);
        return lock.owns_lock() ? space_ : own;
    }

private:
    std::mutex mutex_;
    DeflateSpace space_;
};

SharedDeflateSpace& shared_deflate_space() {
    static auto* shared = new SharedDeflateSpace();  // lives as long as the process
    return *shared;
}

// The zlib stream of the frame's rows, each unfiltered (filter type 0), in space.deflated.
Result<size_t> deflate_rows(const RgbaFrame& frame, DeflateSpace& space) {
    const size_t row_bytes = static_cast<size_t>(frame.width) * 4;
    space.rows.resize((row_bytes + 1) * frame.height);
    for (size_t y = 0; y < frame.height; ++y) {
        uint8_t* dst = space.rows.data() + y * (row_bytes + 1);
        dst[0] = 0;
        std::memcpy(dst + 1, frame.pixels.data() + y * row_bytes, row_bytes);
    }
    if (!space.compressor) space.compressor.reset(libdeflate_alloc_compressor(1));
    if (!space.compressor) return fail("PNG encoding failed: out of memory");
    space.deflated.resize(libdeflate_zlib_compress_bound(space.compressor.get(), space.rows.size()));
    const size_t size = libdeflate_zlib_compress(space.compressor.get(), space.rows.data(), space.rows.size(),
                                                 space.deflated.data(), space.deflated.size());
    if (size == 0) return fail("PNG encoding failed: compression failed");
    return size;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const RgbaFrame& frame) {
    if (frame.width == 0 || frame.height == 0 || frame.width > kMaxChunkData || frame.height > kMaxChunkData ||
        frame.pixels.size() / 4 / frame.width < frame.height)
        return fail("Invalid image dimensions");

    // Speed over size: the file lives for one cycle and the model reads pixels, not
    // bytes. Deflate's fastest level dominates the cost; row filters would shrink the
    // file by a tenth at about a twentieth more time, so rows go unfiltered.
    std::unique_lock<std::mutex> lent;
    DeflateSpace own;
    DeflateSpace& space = shared_deflate_space().borrow(lent, own);
    auto deflated_size = deflate_rows(frame, space);
    if (!deflated_size) return fail(deflated_size.error());

    std::vector<uint8_t> out;
    out.reserve(sizeof kPngSignature + 25 + *deflated_size + 12 * (*deflated_size / kMaxChunkData + 1) + 12);
    out.insert(out.end(), std::begin(kPngSignature), std::end(kPngSignature));
    std::vector<uint8_t> header;
    put_u32(header, frame.width);
    put_u32(header, frame.height);
    // 8 bits per sample, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    for (size_t at = 0; at < *deflated_size; at += kMaxChunkData)
        put_chunk(out, "IDAT", std::span(space.deflated.data() + at, std::min(kMaxChunkData, *deflated_size - at)));
    put_chunk(out, "IEND", {});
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
