#include "e2e/page_backend.hpp"

#include "fakes/fake_services.hpp"

namespace qm::e2e {

struct PageBackend::Impl {
    fakes::FakeServices services;
};

PageBackend::PageBackend() : impl_(std::make_unique<Impl>()) {
    impl_->services.start();
    impl_->services.seed_defaults();
}

PageBackend::~PageBackend() { impl_->services.stop(); }

std::vector<std::pair<std::string, std::string>> PageBackend::environment() const {
    return impl_->services.environment();
}

std::string PageBackend::access_token() {
    return impl_->services.state().issue_tokens(fakes::Peer::Backend, "u-1").access_token;
}

void PageBackend::set_picture(const std::string& url) {
    impl_->services.state().locked([&](fakes::FakeData& d) {
        d.users.at("u-1").avatar = url;
        return 0;
    });
}

}  // namespace qm::e2e
