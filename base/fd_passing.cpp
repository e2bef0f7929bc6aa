/*
 * Carries bytes and descriptors together in one socket message, in either direction. Both calls
 * describe the bytes with a single iovec and the descriptors with an SCM_RIGHTS control message,
 * then repeat the system call while signals interrupt it. ReceiveWithFDs leaves the caller owning
 * the descriptors it appends to fds.
 */
#include "base/fd_passing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {
// The most descriptors one read takes in: far above what any message carries.
constexpr size_t kMaxFDs = 60;
}  // namespace

FDReceipt ReceiveWithFDs(int socket, std::span<uint8_t> buf, std::vector<int>& fds, int flags) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * kMaxFDs)];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  FDReceipt r;
  do {
    r.Bytes = ::recvmsg(socket, &mh, flags | MSG_CMSG_CLOEXEC);
  } while (r.Bytes < 0 && errno == EINTR);
  if (r.Bytes < 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // With 4-byte ints, two descriptors leave 8 bytes after the header, so count is 8 / 4 = 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  r.Truncated = (mh.msg_flags & MSG_CTRUNC) != 0;
  return r;
}

ssize_t SendWithFDs(int socket, std::span<const uint8_t> data, std::span<const int> fds) {
  // sendmsg only reads the buffer; iovec merely has no const form.
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  std::vector<uint8_t> control(fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (!fds.empty()) {
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts, so the receiver computes
    // the exact number of descriptors. For one descriptor on 64-bit Linux that is 20 against 24.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &mh, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace base
