#include "base/fd_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// Bytes and descriptors cross a socket pair together; the received descriptors are
// new ones for the same files, closed on exec; the end of the stream reads as 0 bytes.
TEST(FDPassing, BytesAndDescriptorsArriveTogether) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const uint8_t msg[] = {1, 2, 3, 4, 5};
  const int sent[] = {pipe[0], pipe[1]};
  ASSERT_EQ(SendWithFDs(sv[0], msg, sent), 5);
  ASSERT_EQ(SendWithFDs(sv[0], msg, {}), 5);

  uint8_t buf[16];
  std::vector<int> fds;
  FDReceipt r = ReceiveWithFDs(sv[1], buf, fds);
  ASSERT_GE(r.Bytes, 5);
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(msg, msg + 5));
  ASSERT_EQ(fds.size(), 2u);
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // The received write end writes into the pipe whose read end was sent.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  for (int fd : fds) ::close(fd);
  ::close(pipe[0]);
  ::close(pipe[1]);

  ::close(sv[0]);
  fds.clear();
  if (r.Bytes == 5) {
    EXPECT_EQ(ReceiveWithFDs(sv[1], buf, fds).Bytes, 5);
  }
  EXPECT_EQ(ReceiveWithFDs(sv[1], buf, fds).Bytes, 0);
  EXPECT_TRUE(fds.empty());
  ::close(sv[1]);
}

}  // namespace
}  // namespace base
