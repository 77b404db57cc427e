// The page's files and the window icon, carried inside the program. Each page file is
// stored Brotli-compressed under its path ("/index.html", "/assets/...") and unpacked
// when the web view asks for it. Plain C++: no GTK here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qm::shell {

struct EmbeddedAsset {
    const char* path;           // "/index.html"
    const unsigned char* data;  // Brotli stream
    std::size_t size;
    std::size_t original_size;
};

struct WindowIcon {
    int width;
    int height;
    std::span<const unsigned char> rgba;  // width * height * 4 bytes, rows top to bottom
};

// The generated table, in path order.
std::span<const EmbeddedAsset> page_assets();

// The asset served for a request path: "/" and "" mean "/index.html"; a query or
// fragment is not part of the path. nullptr when there is none.
const EmbeddedAsset* find_asset(std::string_view request_path);

// The original bytes, or an error text when the stored stream is damaged.
Result<std::string> unpack(const EmbeddedAsset& asset);

// The content type to serve a path with, by its extension ("text/javascript" for
// ".js" so ES modules load); "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

WindowIcon window_icon();

// Served with every page file. The page shows text that a model read off the screen
// and names and errors from web services: only the app's own files may run, style
// or load, inline style excepted, and nothing may reach another origin, save one
// kind of request: an image over https, the user's picture from the sign-in
// provider. index.html carries the same text in a meta tag (for the development
// server).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' data: https:; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'";

}  // namespace qm::shell
