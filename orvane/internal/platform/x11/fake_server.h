// Test support: a scripted X server on one end of a socketpair. It answers the setup
// and, when auto-answering, the requests that await replies; tests inject events,
// errors and broken packets, and read back what the client wrote. Header-only, used by
// the package's tests and fuzz targets only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/internal/platform/x11/connection.h"

namespace orvane::platform::x11::testing {

struct SetupOptions {
  uint16_t MaxRequestLength = 65535;
  uint8_t RootDepth = 24;
  uint8_t BitsPerPixel = 32;  // of the root depth's pixmap format
  uint8_t VisualClass = VisualClassTrueColor;
  uint16_t WidthPx = 1024, WidthMm = 271;
};

inline constexpr ResourceID kRoot = 0x100;
inline constexpr uint32_t kRootVisual = 0x21;
inline constexpr uint32_t kIDBase = 0x400000;

// A success setup reply with one screen, one depth, one visual.
inline std::vector<uint8_t> SetupReply(const SetupOptions& o = {}) {
  Encoder b;
  const std::string vendor = "Fake";
  b.PutUint32(1);           // release
  b.PutUint32(kIDBase);     // resource id base
  b.PutUint32(0x1FFFFF);    // mask
  b.PutUint32(0);           // motion buffer
  b.PutUint16(static_cast<uint16_t>(vendor.size()));
  b.PutUint16(o.MaxRequestLength);
  b.PutUint8(1);  // screens
  b.PutUint8(2);  // formats
  b.PutUint8(0);  // image byte order LSBFirst
  b.PutUint8(0);
  b.PutUint8(32);
  b.PutUint8(32);
  b.PutUint8(8);    // min keycode
  b.PutUint8(255);  // max keycode
  b.PutUint32(0);
  b.PutBytes(vendor);
  b.PutPad();
  for (auto [depth, bpp] : {std::pair<uint8_t, uint8_t>{1, 1}, {o.RootDepth, o.BitsPerPixel}}) {
    b.PutUint8(depth);
    b.PutUint8(bpp);
    b.PutUint8(32);
    b.PutPadN(5);
  }
  b.PutUint32(kRoot);
  b.PutUint32(0x20);  // colormap
  b.PutUint32(0xFFFFFF);
  b.PutUint32(0);
  b.PutUint32(0);
  b.PutUint16(o.WidthPx);
  b.PutUint16(768);
  b.PutUint16(o.WidthMm);
  b.PutUint16(203);
  b.PutUint16(1);
  b.PutUint16(1);
  b.PutUint32(kRootVisual);
  b.PutUint8(0);
  b.PutUint8(0);
  b.PutUint8(o.RootDepth);
  b.PutUint8(1);  // depths
  b.PutUint8(o.RootDepth);
  b.PutUint8(0);
  b.PutUint16(1);  // visuals
  b.PutUint32(0);
  b.PutUint32(kRootVisual);
  b.PutUint8(o.VisualClass);
  b.PutUint8(8);
  b.PutUint16(256);
  b.PutUint32(0xFF0000);
  b.PutUint32(0x00FF00);
  b.PutUint32(0x0000FF);
  b.PutUint32(0);
  std::vector<uint8_t> body = b.Take();
  Encoder head;
  head.PutUint8(1);
  head.PutUint8(0);
  head.PutUint16(11);
  head.PutUint16(0);
  head.PutUint16(static_cast<uint16_t>(body.size() / 4));
  std::vector<uint8_t> out = head.Take();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A 32-byte packet with the given code, sequence and little-endian words from offset 4.
inline std::vector<uint8_t> Packet(uint8_t code, uint8_t byte1, uint16_t seq, std::vector<uint32_t> words = {}) {
  Encoder e;
  e.PutUint8(code);
  e.PutUint8(byte1);
  e.PutUint16(seq);
  for (uint32_t w : words) e.PutUint32(w);
  e.PutPadN(32 - std::min<size_t>(32, e.Size()));
  return e.Take();
}

class FakeServer;
// Runs for each request before its answer; may send packets first.
using RequestHook = std::function<void(FakeServer&, const std::vector<uint8_t>&, uint16_t)>;

class FakeServer {
 public:
  // Starts with the setup reply already queued on the socket.
  explicit FakeServer(std::vector<uint8_t> setup_reply = SetupReply()) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    client_ = fds[0];
    server_ = fds[1];
    Send(setup_reply);
  }
  ~FakeServer() {
    StopAnswering();
    if (server_ >= 0) close(server_);
    if (client_ >= 0) close(client_);
  }

  // Hands the client end to a Connection (setup runs at once, against the queued reply).
  base::Result<std::unique_ptr<Connection>> Connect() {
    const int fd = client_;
    client_ = -1;
    return Connection::ConnectFd(fd, "", 0, 0);
  }

  void Send(std::span<const uint8_t> bytes) {
    std::lock_guard lock(writeMu_);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(server_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void Send(std::initializer_list<std::vector<uint8_t>> packets) {
    for (const auto& p : packets) Send(p);
  }
  // The client reads end of stream once what was sent is consumed.
  void Hangup() { shutdown(server_, SHUT_WR); }

  // Reads one whole request written by the client (blocking); empty at end of stream.
  std::vector<uint8_t> ReadRequest() {
    std::vector<uint8_t> req(4);
    if (!ReadFull(req.data(), 4)) return {};
    const size_t len = size_t{static_cast<uint16_t>(req[2] | req[3] << 8)} * 4;
    if (len < 4) return req;
    req.resize(len);
    if (!ReadFull(req.data() + 4, len - 4)) return {};
    return req;
  }
  // Reads and drops the setup request.
  void SkipSetupRequest() {
    uint8_t head[12];
    if (!ReadFull(head, 12)) return;
    const size_t n = size_t{static_cast<uint16_t>(head[6] | head[7] << 8)};
    const size_t d = size_t{static_cast<uint16_t>(head[8] | head[9] << 8)};
    std::vector<uint8_t> rest(n + pad(n) + d + pad(d));
    ReadFull(rest.data(), rest.size());
  }

  // Answers every request in a thread, counting sequence numbers: InternAtom with
  // 100 + n, GetInputFocus, GetProperty (empty), GetKeyboardMapping (a US letter row),
  // QueryExtension (XInputExtension present at opcode 131 when xi is set) and
  // XIQueryVersion (2.2). Hook runs first and may send packets before the answer.
  void AnswerRequests(bool xi = false, RequestHook hook = {}) {
    SkipSetupRequest();
    answering_ = true;
    thread_ = std::thread([this, xi, hook = std::move(hook)] {
      uint16_t seq = 0;
      uint32_t next_atom = 100;
      while (answering_) {
        std::vector<uint8_t> req = ReadRequest();
        if (req.empty()) return;
        ++seq;
        {
          std::lock_guard lock(requestsMu_);
          requests_.push_back(req);
        }
        if (hook) hook(*this, req, seq);
        switch (req[0]) {
          case OpcodeInternAtom: Send(Packet(1, 0, seq, {0, next_atom++})); break;
          case OpcodeGetInputFocus: Send(Packet(1, 0, seq, {0, 0})); break;
          case OpcodeGetProperty: Send(Packet(1, 0, seq, {0, 0, 0, 0})); break;
          case OpcodeQueryExtension: {
            std::vector<uint8_t> p = Packet(1, 0, seq, {0});
            p[8] = xi ? 1 : 0;
            p[9] = 131;
            p[10] = 64;
            p[11] = 128;
            Send(p);
            break;
          }
          case 131: Send(Packet(1, 0, seq, {0, 2 | 2u << 16})); break;
          case OpcodeGetKeyboardMapping: {
            // Two keysyms per keycode, keycodes 8..255; keycode 38 is a/A, 10 is 1/!.
            Encoder e;
            e.PutUint8(1);
            e.PutUint8(2);
            e.PutUint16(seq);
            e.PutUint32(248 * 2);
            e.PutPadN(24);
            for (int k = 8; k <= 255; ++k) {
              const uint32_t plain = k == 38 ? 'a' : k == 10 ? '1' : 0;
              const uint32_t shifted = k == 38 ? 'A' : k == 10 ? '!' : 0;
              e.PutUint32(plain);
              e.PutUint32(shifted);
            }
            Send(e.Bytes());
            break;
          }
          default: break;
        }
      }
    });
  }
  // Waits until the client has closed its end and every request was read.
  void WaitForClientClose() {
    if (thread_.joinable()) thread_.join();
  }
  void StopAnswering() {
    answering_ = false;
    if (thread_.joinable()) {
      shutdown(server_, SHUT_RD);
      thread_.join();
    }
  }
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard lock(requestsMu_);
    return requests_;
  }

 private:
  bool ReadFull(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = recv(server_, out + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  int client_ = -1;
  int server_ = -1;
  std::mutex writeMu_;
  std::atomic<bool> answering_{false};
  std::thread thread_;
  std::mutex requestsMu_;
  std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace orvane::platform::x11::testing
