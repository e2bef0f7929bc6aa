// A compositor's end of a socketpair for tests: sends events (with descriptors) and reads
// the client's requests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/fd_passing.h"
#include "orvane/internal/platform/wayland/display.h"
#include "orvane/internal/platform/wayland/wire.h"

namespace orvane::platform::wayland::testing {

// The Display under test holds the other end of the socketpair. Events put in here wait in the
// socket until the test dispatches them, and Requests takes out what the client wrote.
class FakeCompositor {
 public:
  FakeCompositor() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server_ = sv[1];
    auto d = Display::FromSocket(sv[0]);
    EXPECT_TRUE(d.has_value());
    display = std::move(*d);
  }
  ~FakeCompositor() {
    // This body runs before the members are destroyed, so a display still held here goes away
    // after its peer has closed.
    if (server_ >= 0) ::close(server_);
    for (int fd : receivedFDs) ::close(fd);
  }

  // Raw bytes, optionally with descriptors in one SCM_RIGHTS message.
  void SendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
    ASSERT_EQ(base::SendWithFDs(server_, bytes, fds), static_cast<ssize_t>(bytes.size()));
  }

  // Builds the bytes without sending them, so a test can split or join messages and pass them to
  // SendBytes. A framing failure is recorded and gives an empty vector.
  static std::vector<uint8_t> Frame(ObjectID id, Opcode op, const Encoder& args) {
    auto f = FrameMessage(Message{id, op, args.Bytes(), {}});
    EXPECT_TRUE(f.has_value());
    return f.value_or(std::vector<uint8_t>{});
  }

  void Send(ObjectID id, Opcode op, const Encoder& args = Encoder(), const std::vector<int>& fds = {}) {
    SendBytes(Frame(id, op, args), fds);
  }

  void SendWords(ObjectID id, Opcode op, std::initializer_list<uint32_t> words) {
    Encoder e;
    for (uint32_t w : words) e.PutUint32(w);
    Send(id, op, e);
  }

  // Every request the client wrote so far, decoded.
  std::vector<Message> Requests() {
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = base::ReceiveWithFDs(server_, buf, receivedFDs, MSG_DONTWAIT).Bytes;
      // MSG_DONTWAIT makes an empty socket end the loop here instead of blocking; a closed peer or
      // an error ends it too.
      if (n <= 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Message> out;
    Decoder d(pending_);
    while (d.Remaining() >= headerSize) {
      auto m = d.DecodeMessage();
      if (!m) break;
      out.push_back(std::move(*m));
    }
    // Decoded bytes are dropped, so a request is returned once; the start of an unfinished message
    // stays for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(d.Offset()));
    return out;
  }

  void CloseServer() {
    ::close(server_);
    // Keeps the destructor from closing the same number again.
    server_ = -1;
  }
  int ServerFd() const { return server_; }

  std::unique_ptr<Display> display;
  std::vector<int> receivedFDs;  // descriptors the client sent, owned by the fake

 private:
  int server_ = -1;
  std::vector<uint8_t> pending_;
};

// The number of descriptors this process has open.
inline int OpenFDCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    // The descriptor opendir itself holds is counted too, so compare two results with each other.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace orvane::platform::wayland::testing
