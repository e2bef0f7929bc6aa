// Bodies of the libFuzzer targets, shared with the package tests that replay saved
// inputs. Each takes arbitrary bytes and must neither crash, hang nor read out of
// bounds; broken invariants trap.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane/internal/platform/x11/connection.h"
#include "orvane/internal/platform/x11/fake_server.h"
#include "orvane/internal/platform/x11/wire.h"

namespace orvane::platform::x11 {

class ConnectionPeer {
 public:
  static base::Result<std::vector<uint8_t>> ReadResponse(Connection& c) { return c.readResponse(); }
};

namespace fuzz {

inline void SetupReply(std::span<const uint8_t> data) {
  auto info = parseSetupResponse(ByteOrder::LSBFirst, data);
  if (info && info->Screens.size() > data.size()) __builtin_trap();
}

inline void AuthorityFile(std::span<const uint8_t> data) {
  auto entries = parseAuthFile(data);
  if (!entries) return;
  for (const AuthEntry& e : *entries) {
    if (e.Address.size() > 1024 || e.Data.size() > 256) __builtin_trap();
    (void)matchesAuthEntry("", "0", e);
  }
}

// The first byte picks the reader: a reply wait (InternAtom, which queues what it reads
// for the poller), raw responses, or the event poller; the rest is the server's stream
// after a valid setup reply. The server hangs up after it, so every read ends.
inline void ServerStream(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const uint8_t mode = data[0] % 3;
  data = data.subspan(1);
  testing::FakeServer fake;
  auto conn = fake.Connect();
  if (!conn) __builtin_trap();
  fake.Send(data);
  fake.Hangup();
  Connection& c = **conn;
  if (mode == 0) (void)c.InternAtom("WM_PROTOCOLS", false);
  if (mode == 1) {
    for (int i = 0; i < 1000; ++i) {
      auto r = ConnectionPeer::ReadResponse(c);
      if (!r) break;
      if (r->size() < 32) __builtin_trap();
    }
  }
  for (int i = 0; i < 1000; ++i) {
    auto ev = c.PollEvent();
    if (!ev && base::As<XError>(ev.error()) == nullptr) return;
    if (ev && !ev->has_value() && i > 200) return;  // nothing left but stray replies
  }
}

inline void XIDeviceEvent(std::span<const uint8_t> data) {
  GenericEvent g;
  g.Data.assign(data.begin(), data.end());
  auto ev = ParseXIDeviceEvent(g);
  if (ev && ev->AxisValues.size() * 8 > data.size()) __builtin_trap();
  if (data.size() >= 32) (void)parseEvent(data.first(32));
}

}  // namespace fuzz
}  // namespace orvane::platform::x11
