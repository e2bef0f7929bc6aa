// Sending and receiving bytes with file descriptors over a Unix socket (SCM_RIGHTS).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

namespace base {

// What one ReceiveWithFDs read gave.
struct FDReceipt {
  ssize_t Bytes = 0;       // as recvmsg returns it: -1 with errno on failure, 0 at the end
  bool Truncated = false;  // descriptors were lost because the control buffer was too small
};

// One recvmsg into buf (retried on EINTR) with flags (e.g. MSG_DONTWAIT), with
// descriptors closed on exec; the descriptors that came with it are appended to fds, also
// when the read reports a truncation, so that the caller can close them.
FDReceipt ReceiveWithFDs(int socket, std::span<uint8_t> buf, std::vector<int>& fds, int flags = 0);

// One sendmsg of data with fds attached (none when empty; retried on EINTR, never
// raising SIGPIPE): what sendmsg returns, -1 with errno on failure.
ssize_t SendWithFDs(int socket, std::span<const uint8_t> data, std::span<const int> fds);

}  // namespace base
