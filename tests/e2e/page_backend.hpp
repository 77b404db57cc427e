// The fake team backend for the page tests, behind a small interface: its header and
// the fake model server's both declare a RecordedRequest, so no file includes both.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::e2e {

class PageBackend {
public:
    // Started on a free loopback port, with the default people and trackers.
    PageBackend();
    ~PageBackend();

    // The variables that point the program at it.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // A fresh access token of the default person, Ada Lovelace (ada@example.com).
    std::string access_token();
    // The address of Ada's picture.
    void set_picture(const std::string& url);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::e2e
