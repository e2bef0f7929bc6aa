// The request layer and event reading against a scripted server on a socketpair.
#include "orvane/internal/platform/x11/connection.h"

#include <gtest/gtest.h>

#include <future>

#include "orvane/internal/platform/x11/fake_server.h"

namespace orvane::platform::x11 {
namespace {

using testing::FakeServer;
using testing::Packet;

// Requests count their length in 4-byte units, header included, so a 16-byte request has 4 here.
// The bytes are low first.
uint16_t LengthField(const std::vector<uint8_t>& req) { return static_cast<uint16_t>(req[2] | req[3] << 8); }

// Returns null after recording the failure, because gtest's fatal ASSERT macros can't be used in a
// function that returns a value. Callers therefore assert on the pointer before using it.
std::unique_ptr<Connection> MustConnect(FakeServer& fake) {
  auto c = fake.Connect();
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(ConnectionTest, RefusedSetup) {
  {
    // A leading 0 means refusal, the 5 is the length of the reason, and the 2 counts the 4-byte
    // units that follow. Those 8 bytes hold five letters and three of padding, and the padding
    // must not reach the message.
    FakeServer fake(std::vector<uint8_t>{0, 5, 11, 0, 0, 0, 2, 0, 'n', 'o', 'p', 'e', '!', 0, 0, 0});
    auto c = fake.Connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "x11: connection setup failed: nope!");
  }
  {
    // With a zero-length reason there is nothing to append, so the bare error value comes back.
    FakeServer fake(std::vector<uint8_t>{0, 0, 11, 0, 0, 0, 0, 0});
    auto c = fake.Connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ErrSetupFailed);
  }
  {
    // Only half of the 8-byte reply head arrives before the hangup, so the read ends in EOF and
    // the leading success byte counts for nothing.
    FakeServer fake(std::vector<uint8_t>{1, 0, 11, 0});
    fake.Hangup();
    auto c = fake.Connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "x11: failed to read setup response: EOF");
  }
}

TEST(ConnectionTest, IdentifiersAndClose) {
  FakeServer fake;
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GenerateID(), testing::kIDBase);
  EXPECT_EQ(c->GenerateID(), testing::kIDBase | 1);
  EXPECT_NE(c->Fd(), -1);
  EXPECT_TRUE(c->Close());
  // Closing twice is allowed, and the second call succeeds too.
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Fd(), -1);
  EXPECT_EQ(c->MapWindow(1).error().Message(), "x11: MapWindow failed: x11: connection closed");
  EXPECT_EQ(c->PollEvent().error(), ErrConnectionClosed);
}

TEST(ConnectionTest, InternAtomRequestsAndCache) {
  FakeServer fake;
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  fake.SkipSetupRequest();
  // The size is 8 fixed bytes plus the name padded to a multiple of 4: "HELLO" takes 8 + 8 = 16,
  // eight letters need no padding and also give 16, and an empty name leaves 8. The first reply is
  // 0, meaning no such atom. It must not be cached, or the second "HELLO" would never send its
  // request.
  struct Case {
    std::string name;
    bool only;
    uint32_t reply;
    size_t size;
  } cases[] = {{"HELLO", true, 0, 16}, {"HELLO", false, 77, 16}, {"EIGHTCHR", false, 78, 16}, {"", false, 79, 8}};
  uint16_t seq = 0;
  for (const Case& cs : cases) {
    // InternAtom blocks until its reply arrives, and this thread has to send that reply, so the
    // call runs on another one.
    auto fut = std::async(std::launch::async, [&] { return c->InternAtom(cs.name, cs.only); });
    const std::vector<uint8_t> req = fake.ReadRequest();
    ASSERT_EQ(req.size(), cs.size) << cs.name;
    EXPECT_EQ(LengthField(req), cs.size / 4);
    EXPECT_EQ(req[1], cs.only ? 1 : 0);
    // The reply must carry the sequence number of the request it answers. The first word is the
    // count of extra data, the second the atom.
    fake.Send(Packet(1, 0, ++seq, {0, cs.reply}));
    auto atom = fut.get();
    ASSERT_TRUE(atom) << atom.error().Message();
    EXPECT_EQ(*atom, cs.reply);
  }
  // Cached now: answered without a request (a request would block this test forever).
  EXPECT_EQ(*c->InternAtom("HELLO", false), 77u);
}

TEST(ConnectionTest, EventsAndForeignErrorsReadDuringAReplyWaitReachPollEvent) {
  FakeServer fake;
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  fake.SkipSetupRequest();
  ASSERT_TRUE(c->MapWindow(0x500));  // seq 1
  (void)fake.ReadRequest();
  // The worker is the connection's only reader until get() returns. PollEvent is called here only
  // after that, which keeps reading single-threaded.
  auto fut = std::async(std::launch::async, [&] { return c->InternAtom("A", false); });  // seq 2
  (void)fake.ReadRequest();
  // The error has sequence 1 while the wait is for 2, so it must be queued between the two events
  // and not end the wait. The 8 shifted by 16 puts the major opcode of MapWindow above the 16-bit
  // minor opcode.
  fake.Send({Packet(EventExpose, 0, 1, {0x500}), Packet(0, ErrorWindow, 1, {0x500, 0 | 8u << 16}),
             Packet(EventMapNotify, 0, 1, {0x500, 0x500}), Packet(1, 0, 2, {0, 55})});
  auto atom = fut.get();
  ASSERT_TRUE(atom) << atom.error().Message();
  EXPECT_EQ(*atom, 55u);

  auto e1 = c->PollEvent();
  ASSERT_TRUE(e1 && *e1);
  EXPECT_TRUE(std::holds_alternative<ExposeEvent>(**e1));
  auto e2 = c->PollEvent();
  ASSERT_FALSE(e2);
  // An XError is one request's failure, not the stream's, so the event queued behind it can still
  // be polled.
  ASSERT_NE(base::As<XError>(e2.error()), nullptr);
  EXPECT_EQ(base::As<XError>(e2.error())->MajorOpcode, 8);
  auto e3 = c->PollEvent();
  ASSERT_TRUE(e3 && *e3);
  EXPECT_TRUE(std::holds_alternative<MapNotifyEvent>(**e3));
  auto none = c->PollEvent();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ConnectionTest, ErrorsEndTheWaitOfTheirOwnRequestAndOfSync) {
  FakeServer fake;
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  fake.SkipSetupRequest();
  auto fut = std::async(std::launch::async, [&] { return c->InternAtom("A", false); });  // seq 1
  (void)fake.ReadRequest();
  fake.Send(Packet(0, ErrorAlloc, 1, {0, 0 | 16u << 16}));
  auto atom = fut.get();
  ASSERT_FALSE(atom);
  EXPECT_TRUE(base::Is(atom.error(), ErrProtocolError));
  // rfind with position 0 tests for a prefix, so the rest of the message is free to change.
  EXPECT_EQ(atom.error().Message().rfind("x11: InternAtom failed: x11: protocol error: code=11 seq=1", 0), 0u);

  // Sync reports an earlier request's error that arrives before its reply.
  ASSERT_TRUE(c->MapWindow(0x500));  // seq 2
  auto sync = std::async(std::launch::async, [&] { return c->Sync(); });  // seq 3
  EXPECT_EQ(fake.ReadRequest()[0], OpcodeMapWindow);
  const std::vector<uint8_t> get_focus = fake.ReadRequest();
  EXPECT_EQ(get_focus.size(), 4u);
  // Sync stops at the error of request 2, although its own number is 3. Its reply is then left
  // unread on the socket.
  fake.Send({Packet(0, ErrorWindow, 2, {0x500, 0 | 8u << 16}), Packet(1, 0, 3)});
  auto s = sync.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(base::As<XError>(s.error())->Sequence, 2);
  // The Sync reply that followed is dropped by the poller.
  auto next = c->PollEvent();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

TEST(ConnectionTest, BrokenStreams) {
  // The generic event claims 0x00400001 units, or 16777220 bytes, just 4 over kMaxExtraLength. The
  // cut head is 10 bytes of a 32-byte packet, and the cut reply promises 16 more bytes that never
  // come.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* prefix;
    bool protocol;
  } cases[] = {
      // A reply claiming 16 GiB: refused before anything is allocated.
      {"huge reply", Packet(1, 0, 9, {0xFFFFFFFF}), "x11: failed to read reply data: x11: protocol error", true},
      {"huge generic event", Packet(35, 131, 9, {0x00400001}), "x11: failed to read generic event data: x11: protocol error", true},
      {"cut head", std::vector<uint8_t>(10, 2), "x11: poll read: EOF", false},
      {"cut reply body", Packet(1, 0, 9, {4}), "x11: failed to read reply data: EOF", false},
  };
  for (const Case& cs : cases) {
    FakeServer fake;
    auto c = MustConnect(fake);
    ASSERT_TRUE(c);
    fake.Send(cs.bytes);
    // The hangup turns a wait for the missing bytes into EOF.
    fake.Hangup();
    auto first = c->PollEvent();
    ASSERT_FALSE(first) << cs.name;
    EXPECT_EQ(first.error().Message().rfind(cs.prefix, 0), 0u) << cs.name << ": " << first.error().Message();
    EXPECT_EQ(base::Is(first.error(), ErrProtocolError), cs.protocol) << cs.name;
    // XError wraps ErrProtocolError too, so only the type tells a recoverable error packet from a
    // broken stream.
    EXPECT_EQ(base::As<XError>(first.error()), nullptr) << cs.name;
    // The stream cannot be resynchronised: later reads fail the same way.
    auto again = c->PollEvent();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
  }
}

TEST(ConnectionTest, GarbageNeverCrashes) {
  FakeServer fake;
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  std::vector<uint8_t> garbage(4096);
  // A fixed seed gives the same bytes on every run. Unsigned overflow wraps by definition, and the
  // shift skips the low bits, which repeat soonest in such a generator.
  uint32_t x = 12345;
  for (uint8_t& b : garbage) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  fake.Send(garbage);
  fake.Hangup();
  // Packets are at least 32 bytes, so 4096 bytes hold at most 128 of them and 1000 polls are more
  // than enough to reach the end.
  for (int i = 0; i < 1000; ++i) {
    auto ev = c->PollEvent();
    if (!ev && base::As<XError>(ev.error()) == nullptr) return;  // the stream ended or broke
  }
  FAIL() << "garbage stream never ended";
}

TEST(ConnectionTest, RequestsTooLongAreRefusedBeforeWriting) {
  testing::SetupOptions small;
  // The limit is in 4-byte units, so 400 bytes. The title needs 24 + 500 = 524, and the long atom
  // name below 8 + 70000.
  small.MaxRequestLength = 100;
  FakeServer fake(testing::SetupReply(small));
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  StandardAtoms atoms;
  auto s = c->SetWindowTitle(0x500, std::string(500, 't'), atoms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "x11: ChangeProperty failed: x11: request of 524 bytes exceeds the maximum request length (100 units)");
  auto a = c->InternAtom(std::string(70000, 'a'), false);
  ASSERT_FALSE(a);
  // Nothing was written, and the sequence did not advance: the next request is number 1.
  ASSERT_TRUE(c->MapWindow(0x500));
  fake.SkipSetupRequest();
  const std::vector<uint8_t> req = fake.ReadRequest();
  EXPECT_EQ(req[0], OpcodeMapWindow);
}

TEST(ConnectionTest, PropertyRequests) {
  FakeServer fake;
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  fake.SkipSetupRequest();
  // The bad format is refused before anything is written, so the first request read below is
  // already the title's.
  EXPECT_EQ(c->ChangeProperty(1, 2, 3, 24, 0, {}).error().Message(), "x11: invalid property format 24");

  StandardAtoms atoms;
  atoms.NetWMName = 50;
  atoms.UTF8String = 51;
  ASSERT_TRUE(c->SetWindowTitle(0x500, "hello", atoms));
  // The title is written twice, first to the predefined name property and then to the one from the
  // atom table. Both atoms are below 256, so comparing the low byte at offset 8 is enough.
  for (Atom want : {Atom{AtomWMName}, Atom{50}}) {
    const std::vector<uint8_t> req = fake.ReadRequest();
    ASSERT_EQ(req.size(), 32u);
    EXPECT_EQ(req[8], want);
    EXPECT_EQ(req[20], 5);  // element count
    EXPECT_EQ(std::string(req.begin() + 24, req.begin() + 29), "hello");
  }
  const std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(c->ChangeProperty(1, 2, 3, 16, 0, six));
  // The count is in elements, not bytes: six bytes at format 16 make three.
  EXPECT_EQ(fake.ReadRequest()[20], 3);
  ASSERT_TRUE(c->ChangeProperty(1, 2, 3, 32, 0, six));
  const std::vector<uint8_t> req32 = fake.ReadRequest();
  EXPECT_EQ(req32[20], 1);
  EXPECT_EQ(req32.size(), 32u);

  atoms.NetWMState = 60;
  atoms.NetWMStateFullscreen = 61;
  ASSERT_TRUE(c->SetFullscreen(0x500, false, atoms));
  const std::vector<uint8_t> ev = fake.ReadRequest();
  // The 12-byte request header is followed by a whole 32-byte event. Its type byte is 33, client
  // message, with the top bit set to mark a sent event, and its data words start 12 bytes in, at
  // offset 24.
  ASSERT_EQ(ev.size(), 44u);
  EXPECT_EQ(ev[12], 0xA1);
  EXPECT_EQ(ev[24], 0);   // remove
  EXPECT_EQ(ev[28], 61);  // the fullscreen atom
}

TEST(ConnectionTest, QueryExtensionIsCachedWhenAbsent) {
  FakeServer fake;
  auto c = MustConnect(fake);
  ASSERT_TRUE(c);
  // From here the fake replies by itself, so blocking calls can run on this thread.
  fake.AnswerRequests(false);
  auto x = c->QueryExtension("XInputExtension");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->Present);
  ASSERT_TRUE(c->QueryExtension("XInputExtension"));
  EXPECT_EQ(c->InitXInput2().error().Message(), "xinput2: extension not available");
  fake.StopAnswering();
  // Three lookups, the last inside InitXInput2, cost one request because absence is cached as
  // well.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// A band is as many whole rows as fit after the 24-byte header. At 65535 units, or 262140 bytes,
// rows of 3200 bytes give 81 per request, and 7 * 81 + 33 = 600. Rows of 4 bytes give 65529,
// leaving 6. A maximum of 6 units would hold the header alone, and the expected bands are those of
// the 65535 limit.
TEST(ConnectionTest, PutImageBands) {
  struct Case {
    const char* name;
    uint16_t max_request;
    uint16_t width, height;
    std::vector<uint16_t> rows;  // per request
  } cases[] = {
      {"800x600", 65535, 800, 600, {81, 81, 81, 81, 81, 81, 81, 33}},
      {"1x65535", 65535, 1, 65535, {65529, 6}},
      {"tiny maximum", 6, 800, 100, {81, 19}},
  };
  for (const Case& cs : cases) {
    testing::SetupOptions o;
    o.MaxRequestLength = cs.max_request;
    FakeServer fake(testing::SetupReply(o));
    auto c = MustConnect(fake);
    ASSERT_TRUE(c);
    fake.AnswerRequests();
    std::vector<uint8_t> pixels(size_t{cs.width} * cs.height * 4);
    ASSERT_TRUE(c->PutImage(0x500, 0x501, cs.width, cs.height, 0, 10, 24, ImageFormatZPixmap, pixels)) << cs.name;
    // The reply to Sync shows that the server has read each band sent before it, so the recorded
    // list is complete.
    ASSERT_TRUE(c->Sync());
    fake.StopAnswering();
    auto reqs = fake.Requests();
    reqs.pop_back();  // the Sync
    ASSERT_EQ(reqs.size(), cs.rows.size()) << cs.name;
    uint16_t y = 10;
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i][0], OpcodePutImage);
      EXPECT_EQ(static_cast<uint16_t>(reqs[i][14] | reqs[i][15] << 8), cs.rows[i]) << cs.name << " band " << i;
      EXPECT_EQ(static_cast<uint16_t>(reqs[i][18] | reqs[i][19] << 8), y);
      EXPECT_EQ(reqs[i].size(), 24u + size_t{cs.width} * 4 * cs.rows[i]);
      // The cast wraps for the tall image: 10 + 65529 becomes 3, which matches the 16 bits on the
      // wire.
      y = static_cast<uint16_t>(y + cs.rows[i]);
    }
    // 24 + 65529 * 4 bytes is exactly 65535 units, the largest value the length field can hold.
    if (cs.height == 65535) {
      EXPECT_EQ(LengthField(reqs[0]), 65535);
    }
  }
}

TEST(ConnectionTest, PutImageRefusesWhatItCannotCarry) {
  testing::SetupOptions narrow;
  narrow.MaxRequestLength = 1000;
  testing::SetupOptions bpp24;
  bpp24.BitsPerPixel = 24;
  // The first buffer is one byte short of 10 * 10 * 4. The second has a full row of 4000 bytes,
  // which fills the 1000-unit limit before the header is added. The third is long enough for 4
  // bytes per pixel, so only the setup's pixel size can cause the refusal.
  struct Case {
    const char* name;
    testing::SetupOptions setup;
    uint16_t width, height;
    size_t bytes;
  } cases[] = {
      {"short buffer", {}, 10, 10, 399},
      {"row wider than a request", narrow, 1000, 1, 4000},
      {"24 bits per pixel", bpp24, 2, 2, 16},
  };
  for (const Case& cs : cases) {
    FakeServer fake(testing::SetupReply(cs.setup));
    auto c = MustConnect(fake);
    ASSERT_TRUE(c);
    fake.AnswerRequests();
    std::vector<uint8_t> pixels(cs.bytes);
    EXPECT_FALSE(c->PutImage(0x500, 0x501, cs.width, cs.height, 0, 0, 24, ImageFormatZPixmap, pixels)) << cs.name;
    ASSERT_TRUE(c->Sync());
    fake.StopAnswering();
    EXPECT_EQ(fake.Requests().size(), 1u) << cs.name;  // the Sync only
  }
}

}  // namespace
}  // namespace orvane::platform::x11
