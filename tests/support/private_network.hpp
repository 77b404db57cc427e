// A network of the process's own for tests whose code may fall back to a public
// address: loopback only, up, so a connect to anything else fails at once
// (ENETUNREACH) and a fixed port never meets another test's.
//
// Root gets a bare network namespace. An ordinary user may not make one, but may make
// a user namespace and a network namespace in it (unprivileged user namespaces); the
// process keeps its own user and group ids there, so it never looks like root and the
// programs it starts run as that user, as they would outside.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace qm::testing {

namespace private_network_detail {

inline bool write_proc(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The first word of a file under /proc/sys, or nothing where the kernel has no such setting.
inline std::optional<std::string> sysctl(const std::string& name) {
    std::string path = "/proc/sys/" + name;
    for (auto& c : path)
        if (c == '.') c = '/';
    std::ifstream in(path);
    std::string value;
    if (!(in >> value)) return std::nullopt;
    return value;
}

inline std::string bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = std::string("reading the flags of lo: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::string("setting lo up: ") + std::strerror(errno);
    }
    ::close(fd);
    return error;
}

}  // namespace private_network_detail

// Why an ordinary user could not make a user namespace: `error` is unshare's errno, the
// settings are the kernel's (nothing where this kernel has no such setting).
struct UserNamespaceSettings {
    std::optional<std::string> unprivileged_userns_clone;              // kernel.unprivileged_userns_clone (Debian)
    std::optional<std::string> max_user_namespaces;                    // user.max_user_namespaces
    std::optional<std::string> apparmor_restrict_unprivileged_userns;  // kernel.apparmor_restrict_... (Ubuntu)
};

inline std::string user_namespace_refusal(int error, const UserNamespaceSettings& settings) {
    const std::string failed = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET) failed: ") + std::strerror(error);
    const std::string how = "; allow them with `sudo sysctl -w ";
    const std::string or_root = "`, or run the tests as root";
    if (settings.unprivileged_userns_clone == "0")
        return failed + ": this kernel forbids unprivileged user namespaces (kernel.unprivileged_userns_clone = 0)" +
               how + "kernel.unprivileged_userns_clone=1" + or_root;
    if (settings.max_user_namespaces == "0")
        return failed + ": this kernel forbids user namespaces (user.max_user_namespaces = 0)" + how +
               "user.max_user_namespaces=15000" + or_root;
    if (settings.apparmor_restrict_unprivileged_userns == "1")
        return failed + ": AppArmor forbids unprivileged user namespaces (kernel.apparmor_restrict_unprivileged_userns = 1)" +
               how + "kernel.apparmor_restrict_unprivileged_userns=0" + or_root;
    if (error == ENOSPC) return failed + ": this user has as many user namespaces as user.max_user_namespaces allows";
    if (error == EINVAL) return failed + ": the process already runs more than one thread";
    return failed +
           ": the kernel's settings allow user namespaces, so something around this process forbids them "
           "(a container's system call filter, a chroot); run the tests as root, or where user namespaces are allowed";
}

// Moves the calling process into a private network; call it first thing in main, while the
// process has one thread. Returns why it could not, or an empty text.
inline std::string enter_private_network() {
    namespace detail = private_network_detail;
    if (::unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            int error = errno;
            return "this user may not make a network namespace of its own: " +
                   user_namespace_refusal(error, {detail::sysctl("kernel.unprivileged_userns_clone"),
                                                  detail::sysctl("user.max_user_namespaces"),
                                                  detail::sysctl("kernel.apparmor_restrict_unprivileged_userns")});
        }
        // The same ids inside as outside. Group ids can be mapped only once setgroups is off.
        if (!detail::write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !detail::write_proc("/proc/self/setgroups", "deny") ||
            !detail::write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return std::string("mapping the user's ids into its user namespace failed: ") + std::strerror(errno);
    }
    return detail::bring_loopback_up();
}

}  // namespace qm::testing
