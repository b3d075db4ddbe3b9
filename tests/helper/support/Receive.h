#pragma once
// One receive on a socket for the helper tests' clients, the stand-in application's among them
// (which links none of the test support, hence a header of its own).

#include <cerrno>
#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

namespace helpertest {

// A read bounded by a receive time-out fails with EINTR when the process is stopped and continued
// (a frozen session): that is no answer yet, so it is read again.
inline ssize_t receive(int fd, char* buffer, size_t size) {
    ssize_t n;
    do n = ::recv(fd, buffer, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace helpertest
