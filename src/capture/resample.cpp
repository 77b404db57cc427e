// Separable Lanczos-3 resampling in the manner of Pillow's resampler: weights are
// computed once per output column and row, normalised, stored as 16-bit fixed point;
// a horizontal pass into an 8-bit intermediate, then a vertical pass. On x86-64 the
// inner loops use SSE2's pmaddwd on pairs of taps (all four channels at once); the
// scalar path does the same integer arithmetic, so both give identical bytes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <tuple>

#include "capture/image.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define QM_RESAMPLE_X86 1
#endif

namespace qm::capture {
namespace {

// Weights are 16-bit fixed point with up to 14 fractional bits: rounding stays far
// below one grey level. A few fewer bits are used when a weight would not fit in
// int16, which happens only where the window is cut by a tiny image's edge.
constexpr int kMaxPrecisionBits = 14;
constexpr double kRadius = 3.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) {
    if (-kRadius <= x && x < kRadius) return sinc(x) * sinc(x / kRadius);
    return 0.0;
}

// For each output index: the first input index and the weights of its taps. Weights
// are padded with zeros to an even count so the SIMD loops can take taps in pairs.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    int stride = 0;                // weights per output index (even)
    int bits = kMaxPrecisionBits;  // fractional bits of the weights
    // When the input is at least `stride` long, every count equals stride.
    std::vector<int16_t> weights;
};

Taps compute_taps(uint32_t in_size, uint32_t out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = kRadius * filter_scale;
    const int window = static_cast<int>(std::ceil(support)) * 2 + 1;
    Taps taps;
    taps.first.resize(out_size);
    taps.count.resize(out_size);
    // First the normalised weights of each output.
    std::vector<double> norm(static_cast<size_t>(out_size) * window, 0.0);
    std::vector<int> raw_count(out_size);
    double largest = 0;
    for (uint32_t out = 0; out < out_size; ++out) {
        const double center = (out + 0.5) * scale;
        int lo = std::max(static_cast<int>(center - support + 0.5), 0);
        int hi = std::min(static_cast<int>(center + support + 0.5), static_cast<int>(in_size));
        int n = std::clamp(hi - lo, 0, window);
        double* k = &norm[static_cast<size_t>(out) * window];
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            k[i] = lanczos3((i + lo - center + 0.5) / filter_scale);
            sum += k[i];
        }
        for (int i = 0; i < n; ++i) {
            k[i] = sum != 0.0 ? k[i] / sum : 0.0;
            largest = std::max(largest, std::abs(k[i]));
        }
        taps.first[out] = lo;
        raw_count[out] = n;
    }
    while (taps.bits > 1 && largest * (1 << taps.bits) > 32767.0) --taps.bits;
    // Then fixed point, zero ends trimmed.
    std::vector<int16_t> raw(static_cast<size_t>(out_size) * window, 0);
    int widest = 1;
    for (uint32_t out = 0; out < out_size; ++out) {
        const double* k = &norm[static_cast<size_t>(out) * window];
        int16_t* w = &raw[static_cast<size_t>(out) * window];
        int n = raw_count[out];
        for (int i = 0; i < n; ++i) w[i] = static_cast<int16_t>(std::lround(k[i] * (1 << taps.bits)));
        int skip = 0;
        while (n > 1 && w[n - 1] == 0) --n;
        while (skip + 1 < n && w[skip] == 0) ++skip;
        taps.first[out] += skip;
        taps.count[out] = n - skip;
        if (skip > 0) std::memmove(w, w + skip, static_cast<size_t>(n - skip) * sizeof(int16_t));
        widest = std::max(widest, n - skip);
    }
    // Then one even stride for all. Where the input is long enough, every output gets
    // exactly that many taps (zero weights at an end) so the inner loops run a fixed,
    // branch-free count.
    taps.stride = (widest + 1) & ~1;
    taps.weights.assign(static_cast<size_t>(out_size) * taps.stride, 0);
    const bool uniform = static_cast<int>(in_size) >= taps.stride;
    for (uint32_t out = 0; out < out_size; ++out) {
        const int16_t* w = &raw[static_cast<size_t>(out) * window];
        int16_t* dst = &taps.weights[static_cast<size_t>(out) * taps.stride];
        int shift = 0;
        if (uniform) {
            const int padded_first = std::min(taps.first[out], static_cast<int>(in_size) - taps.stride);
            shift = taps.first[out] - padded_first;
            taps.first[out] = padded_first;
        }
        std::copy(w, w + taps.count[out], dst + shift);
        if (uniform) taps.count[out] = taps.stride;
    }
    return taps;
}

inline uint8_t clip8(int32_t v, int bits) {
    v >>= bits;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One row: out_width pixels from the taps over an input row.
void horizontal_row(const uint8_t* in, uint8_t* out, uint32_t out_width, const Taps& taps) {
    const int bits = taps.bits;
    const int32_t half = 1 << (bits - 1);
#if defined(__SSE2__)
    const __m128i shift = _mm_cvtsi32_si128(bits);
#endif
    for (uint32_t x = 0; x < out_width; ++x) {
        const int16_t* w = &taps.weights[static_cast<size_t>(x) * taps.stride];
        const uint8_t* p = in + static_cast<size_t>(taps.first[x]) * 4;
        const int n = taps.count[x];
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        __m128i acc = _mm_set1_epi32(half);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            __m128i pix;
            std::memcpy(&pix, p + i * 4, 16);
            __m128i lo = _mm_unpacklo_epi8(pix, zero);  // taps i, i+1 as int16
            __m128i hi = _mm_unpackhi_epi8(pix, zero);  // taps i+2, i+3
            // Interleave each pair per channel: r0 r1 g0 g1 b0 b1 a0 a1.
            lo = _mm_unpacklo_epi16(lo, _mm_srli_si128(lo, 8));
            hi = _mm_unpacklo_epi16(hi, _mm_srli_si128(hi, 8));
            int32_t k01, k23;
            std::memcpy(&k01, w + i, 4);
            std::memcpy(&k23, w + i + 2, 4);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, _mm_set1_epi32(k01)));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, _mm_set1_epi32(k23)));
        }
        for (; i + 2 <= n; i += 2) {
            __m128i pix = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i * 4));
            __m128i lo = _mm_unpacklo_epi8(pix, zero);
            lo = _mm_unpacklo_epi16(lo, _mm_srli_si128(lo, 8));
            int32_t k01;
            std::memcpy(&k01, w + i, 4);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, _mm_set1_epi32(k01)));
        }
        if (i < n) {
            int32_t one;
            std::memcpy(&one, p + i * 4, 4);
            __m128i px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero), zero);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(static_cast<uint16_t>(w[i]))));
        }
        acc = _mm_sra_epi32(acc, shift);
        acc = _mm_packs_epi32(acc, acc);
        acc = _mm_packus_epi16(acc, acc);
        int32_t packed = _mm_cvtsi128_si32(acc);
        std::memcpy(out + static_cast<size_t>(x) * 4, &packed, 4);
#else
        int32_t acc[4] = {half, half, half, half};
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 4; ++c) acc[c] += p[i * 4 + c] * w[i];
        for (int c = 0; c < 4; ++c) out[static_cast<size_t>(x) * 4 + c] = clip8(acc[c], bits);
#endif
    }
}

#if defined(QM_RESAMPLE_X86)
// Four rows at a time when every output has the same even number of taps: the
// weight broadcasts are shared by the rows, and the rows' sums are independent
// chains. SSSE3's pshufb spreads two pixels into the (tap, tap) pairs per channel
// that pmaddwd multiplies and adds in one step.
__attribute__((target("ssse3"))) void horizontal_rows4_ssse3(const uint8_t* const* in, uint8_t* const* out,
                                                             uint32_t out_width, const Taps& taps) {
    const __m128i spread01 = _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m128i spread23 = _mm_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    const int stride = taps.stride;
    const int32_t half = 1 << (taps.bits - 1);
    const __m128i shift = _mm_cvtsi32_si128(taps.bits);
    for (uint32_t x = 0; x < out_width; ++x) {
        const int16_t* w = &taps.weights[static_cast<size_t>(x) * stride];
        const size_t offset = static_cast<size_t>(taps.first[x]) * 4;
        __m128i acc[4];
        for (int r = 0; r < 4; ++r) acc[r] = _mm_set1_epi32(half);
        int i = 0;
        for (; i + 4 <= stride; i += 4) {
            int32_t k01, k23;
            std::memcpy(&k01, w + i, 4);
            std::memcpy(&k23, w + i + 2, 4);
            const __m128i m01 = _mm_set1_epi32(k01), m23 = _mm_set1_epi32(k23);
            for (int r = 0; r < 4; ++r) {
                const __m128i pix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[r] + offset + i * 4));
                acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(_mm_shuffle_epi8(pix, spread01), m01));
                acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(_mm_shuffle_epi8(pix, spread23), m23));
            }
        }
        if (i < stride) {  // the last pair
            int32_t k01;
            std::memcpy(&k01, w + i, 4);
            const __m128i m01 = _mm_set1_epi32(k01);
            for (int r = 0; r < 4; ++r) {
                const __m128i pix = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in[r] + offset + i * 4));
                acc[r] = _mm_add_epi32(acc[r], _mm_madd_epi16(_mm_shuffle_epi8(pix, spread01), m01));
            }
        }
        for (int r = 0; r < 4; ++r) {
            __m128i v = _mm_sra_epi32(acc[r], shift);
            v = _mm_packs_epi32(v, v);
            v = _mm_packus_epi16(v, v);
            const int32_t packed = _mm_cvtsi128_si32(v);
            std::memcpy(out[r] + static_cast<size_t>(x) * 4, &packed, 4);
        }
    }
}

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

// One output row from n input rows (rows[i] weighted by w[i]), bytes wide.
void vertical_row(const uint8_t* const* rows, const int16_t* w, int n, int bits, uint8_t* out, size_t bytes) {
    const int32_t half = 1 << (bits - 1);
    size_t b = 0;
#if defined(__SSE2__)
    const __m128i shift = _mm_cvtsi32_si128(bits);
    const __m128i zero = _mm_setzero_si128();
    for (; b + 16 <= bytes; b += 16) {
        __m128i a0 = _mm_set1_epi32(half), a1 = a0, a2 = a0, a3 = a0;
        int i = 0;
        for (; i < n; i += 2) {
            // An odd last tap pairs with a zero row of weight 0.
            const bool pair = i + 1 < n;
            __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + b));
            __m128i r1 = pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i + 1] + b)) : zero;
            uint32_t k = static_cast<uint16_t>(w[i]) |
                         (pair ? static_cast<uint32_t>(static_cast<uint16_t>(w[i + 1])) << 16 : 0u);
            const __m128i mk = _mm_set1_epi32(static_cast<int32_t>(k));
            __m128i lo = _mm_unpacklo_epi8(r0, r1);  // bytes 0-7 of both rows, interleaved
            __m128i hi = _mm_unpackhi_epi8(r0, r1);  // bytes 8-15
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), mk));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), mk));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), mk));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), mk));
        }
        a0 = _mm_sra_epi32(a0, shift);
        a1 = _mm_sra_epi32(a1, shift);
        a2 = _mm_sra_epi32(a2, shift);
        a3 = _mm_sra_epi32(a3, shift);
        __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), packed);
    }
#endif
    for (; b < bytes; ++b) {
        int32_t acc = half;
        for (int i = 0; i < n; ++i) acc += rows[i][b] * w[i];
        out[b] = clip8(acc, bits);
    }
}

// Weights depend only on the two sizes, and a screen keeps its size: keep the last few.
std::shared_ptr<const Taps> taps_for(uint32_t in_size, uint32_t out_size) {
    static std::mutex mutex;
    static std::deque<std::tuple<uint32_t, uint32_t, std::shared_ptr<const Taps>>> recent;
    {
        std::lock_guard lock(mutex);
        for (const auto& [in, out, taps] : recent)
            if (in == in_size && out == out_size) return taps;
    }
    auto taps = std::make_shared<const Taps>(compute_taps(in_size, out_size));
    std::lock_guard lock(mutex);
    recent.emplace_front(in_size, out_size, taps);
    if (recent.size() > 8) recent.pop_back();
    return taps;
}

// Horizontal pass of input rows [y, end) into the rows given by `dest(y)`.
template <typename Dest>
void horizontal_rows(const RgbaFrame& frame, uint32_t y, uint32_t end, uint32_t width, const Taps& cols,
                     Dest dest) {
    auto in_row = [&](uint32_t r) { return &frame.pixels[static_cast<size_t>(r) * frame.width * 4]; };
#if defined(QM_RESAMPLE_X86)
    if (static_cast<int>(frame.width) >= cols.stride && has_ssse3()) {  // uniform taps
        for (; y + 4 <= end; y += 4) {
            const uint8_t* in4[4] = {in_row(y), in_row(y + 1), in_row(y + 2), in_row(y + 3)};
            uint8_t* out4[4] = {dest(y), dest(y + 1), dest(y + 2), dest(y + 3)};
            horizontal_rows4_ssse3(in4, out4, width, cols);
        }
    }
#endif
    for (; y < end; ++y) horizontal_row(in_row(y), dest(y), width, cols);
}

}  // namespace

RgbaFrame resize_lanczos3(const RgbaFrame& frame, uint32_t width, uint32_t height) {
    RgbaFrame out{width, height, {}};
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    out.pixels.resize(row_bytes * height);
    if (width == 0 || height == 0 || frame.width == 0 || frame.height == 0) return out;
    const bool horizontal = width != frame.width;
    const bool vertical = height != frame.height;
    auto out_row = [&](uint32_t y) { return &out.pixels[y * row_bytes]; };

    if (!vertical) {
        if (!horizontal) {
            out.pixels.assign(frame.pixels.begin(), frame.pixels.begin() + row_bytes * height);
            return out;
        }
        horizontal_rows(frame, 0, height, width, *taps_for(frame.width, width), out_row);
        return out;
    }

    const auto rows_taps = taps_for(frame.height, height);
    const Taps& rt = *rows_taps;
    std::vector<const uint8_t*> rows(rt.stride);
    if (!horizontal) {
        for (uint32_t y = 0; y < height; ++y) {
            for (int i = 0; i < rt.count[y]; ++i)
                rows[i] = &frame.pixels[static_cast<size_t>(rt.first[y] + i) * row_bytes];
            vertical_row(rows.data(), &rt.weights[static_cast<size_t>(y) * rt.stride], rt.count[y], rt.bits, out_row(y),
                         row_bytes);
        }
        return out;
    }

    // Both passes, streamed: horizontal rows go into a small ring that holds just the
    // rows the next output row reads, so the intermediate image stays in cache.
    const auto cols_taps = taps_for(frame.width, width);
    const uint32_t ring_rows = static_cast<uint32_t>(rt.stride) + 4;
    std::unique_ptr<uint8_t[]> ring(new uint8_t[ring_rows * row_bytes]);
    auto ring_row = [&](uint32_t r) { return &ring[(r % ring_rows) * row_bytes]; };
    uint32_t next = static_cast<uint32_t>(rt.first.front());  // first input row not yet in the ring
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t first = static_cast<uint32_t>(rt.first[y]);
        const uint32_t end = first + static_cast<uint32_t>(rt.count[y]);
        if (next < end) {
            // Whole batches of four where the frame has them; the ring has room for the overshoot.
            const uint32_t upto = std::min(frame.height, std::max(end, next + 4));
            horizontal_rows(frame, next, upto, width, *cols_taps, ring_row);
            next = upto;
        }
        for (int i = 0; i < rt.count[y]; ++i) rows[i] = ring_row(first + i);
        vertical_row(rows.data(), &rt.weights[static_cast<size_t>(y) * rt.stride], rt.count[y], rt.bits, out_row(y),
                     row_bytes);
    }
    return out;
}

}  // namespace qm::capture
