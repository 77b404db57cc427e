#include "fakes/fake_browser.hpp"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace qm::fakes {
namespace {

struct Address {
    std::string host;
    int port = 80;
    std::string target;  // path and query; a browser never sends the fragment
};

bool parse(const std::string& url, Address& out) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    std::string rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find('#'));
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (out.target[0] == '?') out.target = "/" + out.target;
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = std::stoi(authority.substr(colon + 1));
    // Like /etc/hosts, without asking a resolver that may prefer ::1.
    if (out.host == "localhost") out.host = "127.0.0.1";
    return true;
}

std::string resolve(const Address& base, const std::string& location) {
    if (location.rfind("http://", 0) == 0) return location;
    return "http://" + base.host + ":" + std::to_string(base.port) + location;
}

// cpp-httplib hands a Location header over percent-decoded: encode again what a
// browser would never put into a request line (spaces, controls, non-ASCII bytes).
std::string reencode(const std::string& target) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string tamper(const std::string& target) {
    auto at = target.find("state=");
    if (at == std::string::npos) return target + "&state=forged";
    return target.substr(0, at) + "state=forged" + target.substr(target.find('&', at) == std::string::npos ? target.size() : target.find('&', at));
}

}  // namespace

BrowserVisit browse(const std::string& start, BrowserMode mode) {
    BrowserVisit visit;
    std::string url = start;
    for (int hop = 0; hop < 10; ++hop) {
        Address address;
        if (!parse(url, address)) return visit;
        if (mode == BrowserMode::TamperState && address.port == 12345 && address.target.rfind("/callback", 0) == 0)
            address.target = tamper(address.target);
        visit.addresses.push_back(url);
        httplib::Client client(address.host, address.port);
        client.set_connection_timeout(std::chrono::seconds(5));
        client.set_url_encode(false);  // the address goes out exactly as given, like a browser
        client.set_read_timeout(std::chrono::seconds(60));
        auto result = client.Get(address.target);
        for (int attempt = 0; !result && address.port == 12345 && attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            result = client.Get(address.target);
        }
        if (!result) return visit;
        visit.status = result->status;
        visit.body = result->body;
        if (result->status >= 300 && result->status < 400 && result->has_header("Location")) {
            url = resolve(address, reencode(result->get_header_value("Location")));
            continue;
        }
        return visit;
    }
    return visit;
}

}  // namespace qm::fakes
