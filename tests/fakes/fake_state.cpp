#include <random>

#include "fakes/fake_services.hpp"
#include "fakes/fake_routes.hpp"

namespace qm::fakes {

const char* peer_name(Peer peer) {
    switch (peer) {
        case Peer::Backend: return "backend";
        case Peer::Atlassian: return "atlassian";
        case Peer::Linear: return "linear";
    }
    return "?";
}

void FakeState::add_user(FakeUser user) {
    std::lock_guard lock(mutex_);
    std::string id = user.id;
    data_.users[id] = std::move(user);
}

void FakeState::add_client(Peer peer, OAuthClient client) {
    std::lock_guard lock(mutex_);
    data_.clients[peer].push_back(std::move(client));
}

void FakeState::set_login_user(Peer peer, const std::string& user_id) {
    std::lock_guard lock(mutex_);
    data_.login_user[peer] = user_id;
}

void FakeState::set_authorize_error(Peer peer, std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    if (error) data_.authorize_error[peer] = *error;
    else data_.authorize_error.erase(peer);
}

namespace {

IssuedTokens issue_locked(FakeData& data, Peer peer, const std::string& user_id) {
    IssuedTokens out;
    auto now = std::chrono::system_clock::now();
    long lifetime = data.token_lifetime_s[peer];
    out.expires_in = lifetime;
    out.access_token = route::random_token(std::string(peer_name(peer)) + "-at-");
    data.tokens[out.access_token] = {peer, user_id, false, now + std::chrono::seconds(lifetime), false};
    if (data.issues_refresh_tokens[peer]) {
        out.refresh_token = route::random_token(std::string(peer_name(peer)) + "-rt-");
        data.tokens[out.refresh_token] = {peer, user_id, true, now + std::chrono::hours(24 * 30), false};
    }
    return out;
}

}  // namespace

IssuedTokens FakeState::issue_tokens(Peer peer, const std::string& user_id) {
    std::lock_guard lock(mutex_);
    return issue_locked(data_, peer, user_id);
}

std::optional<FakeUser> FakeState::user_of_access_token(Peer peer, const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = data_.tokens.find(token);
    if (it == data_.tokens.end()) return std::nullopt;
    const auto& t = it->second;
    if (t.peer != peer || t.refresh || t.revoked || t.expires_at <= std::chrono::system_clock::now())
        return std::nullopt;
    auto user = data_.users.find(t.user_id);
    if (user == data_.users.end()) return std::nullopt;
    return user->second;
}

std::optional<IssuedTokens> FakeState::refresh(Peer peer, const std::string& refresh_token) {
    std::lock_guard lock(mutex_);
    auto it = data_.tokens.find(refresh_token);
    if (it == data_.tokens.end()) return std::nullopt;
    auto& t = it->second;
    if (t.peer != peer || !t.refresh || t.revoked || t.expires_at <= std::chrono::system_clock::now())
        return std::nullopt;
    // Rotation: a refresh token is spent when used, as Atlassian and Supabase do.
    t.revoked = true;
    std::string user_id = t.user_id;
    return issue_locked(data_, peer, user_id);
}

void FakeState::expire_access_tokens(Peer peer) {
    std::lock_guard lock(mutex_);
    auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
    for (auto& [value, token] : data_.tokens) {
        if (token.peer == peer && !token.refresh) token.expires_at = past;
    }
}

void FakeState::expire_token(const std::string& value) {
    std::lock_guard lock(mutex_);
    auto it = data_.tokens.find(value);
    if (it != data_.tokens.end()) it->second.expires_at = std::chrono::system_clock::now() - std::chrono::seconds(1);
}

std::vector<std::string> FakeState::issued_token_values() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [value, token] : data_.tokens) out.push_back(value);
    for (const auto& [value, code] : data_.codes) out.push_back(value);
    for (const auto& [value, flow] : data_.flow_states) out.push_back(value);
    return out;
}

void FakeState::inject(const std::string& path, Fault fault, int times) {
    std::lock_guard lock(mutex_);
    data_.faults[path] = {fault, times};
}

void FakeState::clear_faults() {
    std::lock_guard lock(mutex_);
    data_.faults.clear();
}

std::vector<ServiceRequest> FakeState::requests() {
    std::lock_guard lock(mutex_);
    return data_.requests;
}

std::vector<ServiceRequest> FakeState::requests_to(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<ServiceRequest> out;
    for (const auto& r : data_.requests) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::vector<AuthorizeRequest> FakeState::authorize_requests() {
    std::lock_guard lock(mutex_);
    return data_.authorize_requests;
}

}  // namespace qm::fakes
