/*
 * Unshares the network namespace first, so that the socket opened next belongs to the new one,
 * then uses it to raise the loopback interface, which starts down.
 */
#include "support/NetnsScope.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool EnterPrivateNetns(std::string* reason) {
    const auto fail = [reason](const char* what) {
        if (reason) *reason = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET)");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that setting the new ones keeps the rest.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // close may overwrite errno, which fail turns into the reason.
    const int savedErrno = errno;
    close(fd);
    errno = savedErrno;
    return up ? true : fail("bringing lo up");
}
