// The main of a test binary whose cases run in a private network (support/private_network.hpp).
// Listing the cases, which the build does to register them, needs no network and stays outside,
// so a machine that forbids the namespace still builds; each case then fails with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/private_network.hpp"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing) {
        std::string refusal = qm::testing::enter_private_network();
        if (!refusal.empty()) {
            std::fprintf(stderr, "%s: its cases need a network of their own (loopback only): %s\n", argv[0],
                         refusal.c_str());
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
