// The image work of a screenshot: an 8-bit RGBA frame, fitting it into the box the
// vision model reads, Lanczos-3 resampling, PNG in memory and Base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qm::capture {

// Pixels row by row, four bytes each: red, green, blue, alpha.
struct RgbaFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

inline constexpr Size kTargetBox{960, 540};

// A frame from a capture's width, height and bytes; "Failed to create image" when
// a side is 0, the byte count overflows or the bytes are too few. Extra bytes are dropped.
Result<RgbaFrame> make_frame(uint32_t width, uint32_t height, std::vector<uint8_t> bytes);

// The size a width x height image gets inside the 960 x 540 box, aspect ratio kept
// (smaller images grow). Both sides must be non-zero.
Size fit_size(uint32_t width, uint32_t height);

// Windowed-sinc Lanczos resampling (radius 3) to exactly width x height (both > 0).
RgbaFrame resize_lanczos3(const RgbaFrame& frame, uint32_t width, uint32_t height);

// A valid 8-bit RGBA PNG of the frame, or the encoder's error text.
Result<std::vector<uint8_t>> encode_png(const RgbaFrame& frame);

// Any PNG file's bytes as an RGBA frame (for screenshots a desktop service wrote).
Result<RgbaFrame> decode_png(std::span<const uint8_t> bytes);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace qm::capture
