// The team backend (a Supabase project): its two settings and the headers every
// request to it carries. Sign-in, sync and teams all build their requests here.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/http.hpp"

namespace qm::backend {

// "VITE_SUPABASE_URL", read anew at every call. A set variable wins even when empty;
// an unset one, or one that is not valid UTF-8, gives the built-in project address.
std::string get_supabase_url();

// "VITE_SUPABASE_PUBLIC_KEY", with the same rule; the default is the project's
// publishable key.
std::string get_supabase_key();

// What a request adds beyond the headers every request has.
struct Prefer {
    static constexpr std::string_view none = "";
    static constexpr std::string_view insert = "return=minimal";
    static constexpr std::string_view upsert = "resolution=merge-duplicates,return=minimal";
};

// A request to base URL + path (joined as they are, no slash added or removed) with
// "apikey", and "Authorization: Bearer <access_token>" unless access_token is empty
// (the token refresh sends none).
http::Request request(std::string method, std::string_view path, const std::string& access_token,
                      std::string_view prefer = Prefer::none);

// Sets a JSON body written by the JSON library, with "Content-Type: application/json".
void set_json_body(http::Request& request, const ojson& body);

}  // namespace qm::backend
