// The Linear client: the open issues assigned to the developer and the developer's
// profile over Linear's GraphQL interface, with the access token of a Linear
// sign-in record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::linear {

struct LinearIssue {
    std::string id;
    std::string identifier;
    std::string title;
    std::string state;
};
ojson to_json(const LinearIssue& issue);

struct LinearUser {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> avatar_url;
};
ojson to_json(const LinearUser& user);

// The access token of the stored sign-in record when its provider is "linear".
Result<std::string> get_linear_token();

Result<std::vector<LinearIssue>> fetch_linear_tasks();
Result<LinearUser> fetch_linear_profile();

}  // namespace qm::linear
