#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace qm::shell {

namespace embedded {
// Defined by the generated source (see embed_assets.cpp).
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const unsigned char kWindowIcon[];
extern const int kWindowIconWidth;
extern const int kWindowIconHeight;
}  // namespace embedded

std::span<const EmbeddedAsset> page_assets() {
    return {embedded::kAssets, embedded::kAssetCount};
}

const EmbeddedAsset* find_asset(std::string_view request_path) {
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    if (request_path.empty() || request_path == "/") request_path = "/index.html";
    for (const auto& asset : page_assets()) {
        if (request_path == asset.path) return &asset;
    }
    return nullptr;
}

Result<std::string> unpack(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    std::size_t out_size = out.size();
    const auto status = BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.original_size) {
        return fail(std::string("damaged embedded file ") + asset.path);
    }
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
        if (ext == suffix) return type;
    }
    return "application/octet-stream";
}

WindowIcon window_icon() {
    const auto bytes = static_cast<std::size_t>(embedded::kWindowIconWidth) *
                       static_cast<std::size_t>(embedded::kWindowIconHeight) * 4;
    return {embedded::kWindowIconWidth, embedded::kWindowIconHeight, {embedded::kWindowIcon, bytes}};
}

}  // namespace qm::shell
