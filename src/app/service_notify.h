// Readiness for systemd (Type=notify): one datagram to the socket named in NOTIFY_SOCKET. These
// few lines of the documented protocol stand in for libsystemd's sd_notify, so the server needs no
// extra library to build or run, and the same binary works where systemd is absent.
#pragma once

#include <string_view>

namespace korvane {

// Sends `state` (for example "READY=1") when NOTIFY_SOCKET is set; false when it is not set or
// the send failed. A path starting with '@' names an abstract socket.
bool NotifyServiceManager(std::string_view state);

}  // namespace korvane
