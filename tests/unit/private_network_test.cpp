// The private network that tests which may reach for a public address run in: its cases
// run inside it (PRIVATE_NETWORK), as root and as an ordinary user.
#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using qm::testing::user_namespace_refusal;
using qm::testing::UserNamespaceSettings;

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(PrivateNetwork, NothingBeyondLoopbackIsReachable) {
    Socket s;
    ASSERT_GE(s.fd(), 0);
    sockaddr_in outside = address("192.0.2.1", 443);  // documentation address (RFC 5737)
    EXPECT_NE(::connect(s.fd(), reinterpret_cast<sockaddr*>(&outside), sizeof outside), 0);
    EXPECT_EQ(errno, ENETUNREACH);
}

TEST(PrivateNetwork, LoopbackIsUp) {
    Socket server, client;
    sockaddr_in any = address("127.0.0.1", 0);
    ASSERT_EQ(::bind(server.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(server.fd(), 1), 0);
    socklen_t length = sizeof any;
    ASSERT_EQ(::getsockname(server.fd(), reinterpret_cast<sockaddr*>(&any), &length), 0);
    EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
}

// An ordinary user keeps its own ids (one id mapped to itself): nothing in the test takes it
// for root, and what it starts runs as that user. Root here is root of a namespace with
// many ids, never one user's id mapped to 0.
TEST(PrivateNetwork, AnOrdinaryUserStaysItself) {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    ASSERT_TRUE(map >> inside >> outside >> count);
    if (::geteuid() == 0) {
        EXPECT_EQ(inside, 0u);
        EXPECT_GT(count, 1u);
    } else {
        EXPECT_EQ(inside, ::geteuid());
        EXPECT_EQ(outside, ::geteuid());
    }
}

TEST(PrivateNetwork, ARefusalSaysWhatForbidsIt) {
    struct Case {
        int error;
        UserNamespaceSettings settings;
        std::string says;
    };
    const std::string failed = "unshare(CLONE_NEWUSER | CLONE_NEWNET) failed: ";
    const Case cases[] = {
        {EPERM, {"0", "15000", std::nullopt}, failed + "Operation not permitted: this kernel forbids unprivileged user namespaces "
                                                       "(kernel.unprivileged_userns_clone = 0); allow them with `sudo sysctl -w "
                                                       "kernel.unprivileged_userns_clone=1`, or run the tests as root"},
        {ENOSPC, {std::nullopt, "0", std::nullopt}, failed + "No space left on device: this kernel forbids user namespaces (user.max_user_namespaces = 0); "
                                                             "allow them with `sudo sysctl -w user.max_user_namespaces=15000`, or run the tests as root"},
        {EPERM, {std::nullopt, "15000", "1"}, failed + "Operation not permitted: AppArmor forbids unprivileged user namespaces "
                                                       "(kernel.apparmor_restrict_unprivileged_userns = 1); allow them with `sudo sysctl -w "
                                                       "kernel.apparmor_restrict_unprivileged_userns=0`, or run the tests as root"},
        {ENOSPC, {"1", "15000", "0"}, failed + "No space left on device: this user has as many user namespaces as user.max_user_namespaces allows"},
        {EINVAL, {"1", "15000", std::nullopt}, failed + "Invalid argument: the process already runs more than one thread"},
        {EPERM, {"1", "15000", std::nullopt}, failed + "Operation not permitted: the kernel's settings allow user namespaces, so something around this "
                                                       "process forbids them (a container's system call filter, a chroot); run the tests as root, or "
                                                       "where user namespaces are allowed"},
    };
    for (const auto& c : cases) EXPECT_EQ(user_namespace_refusal(c.error, c.settings), c.says) << c.says;
}

}  // namespace
