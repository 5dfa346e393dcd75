#pragma once

#include <unistd.h>

#include <string>

// Moves the calling thread (and every thread and process it creates afterwards) into a new,
// private network namespace with its loopback interface up: 127.0.0.0/8 is then free for
// servers on fixed ports such as 53, and nothing can leave the machine. Call it first in a
// test, before any thread or socket exists. False (with a reason) when it is not permitted.
bool EnterPrivateNetns(std::string* reason = nullptr);

// In a test body: enter the namespace, or skip when the process may not (not root).
#define QX_ENTER_PRIVATE_NETNS()                                              \
    do {                                                                      \
        std::string qx_netns_reason;                                          \
        if (!EnterPrivateNetns(&qx_netns_reason)) {                           \
            if (::geteuid() != 0) GTEST_SKIP() << qx_netns_reason;            \
            FAIL() << qx_netns_reason;                                        \
        }                                                                     \
    } while (0)
