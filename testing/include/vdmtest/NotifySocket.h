#pragma once
// A datagram socket standing where systemd's notification socket would: NOTIFY_SOCKET names it
// for as long as it lives, and each sd_notify message arrives as one datagram.

#include <chrono>
#include <string>
#include <vector>

namespace vdmtest {

class NotifyListener {
public:
    NotifyListener();
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    // The next message within `timeout`, or "" when none came.
    std::string Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every message that arrives within `window`.
    std::vector<std::string> Within(std::chrono::milliseconds window);

    std::string dir;
    std::string path;
    int fd = -1;
    bool bound = false;
};

}  // namespace vdmtest
