/*
 * Drives a Display against a FakeCompositor that holds the other end of the connection, so a test
 * can queue exact bytes and descriptors before the client reads them. The cases cover the socket
 * path, framing across reads, error latching, round trips and selective dispatch. Descriptor
 * handling is checked by counting the process's open descriptors before and after, so each test
 * closes its own copies once they are sent.
 */
#include "orvane/internal/platform/wayland/display.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/testing/process.h"
#include "orvane/internal/platform/wayland/fake_compositor_test.h"
#include "orvane/internal/platform/wayland/registry.h"
#include "orvane/internal/platform/wayland/seat.h"

namespace orvane::platform::wayland {
namespace {

using testing::FakeCompositor;
using testing::OpenFDCount;

using base::testing::ScopedEnv;

TEST(SocketPath, FromTheEnvironment) {
  // Covers the default name, a trailing slash, relative and absolute names, and a missing or empty
  // runtime directory, which fails even when the display path is absolute.
  struct Case {
    const char* runtime;
    const char* display;
    const char* want;  // null: an error
  } cases[] = {
      {"/run/user/1000", nullptr, "/run/user/1000/wayland-0"},
      {"/run/user/1000", "", "/run/user/1000/wayland-0"},
      {"/run/user/1000/", "w-1", "/run/user/1000/w-1"},
      {"/run/user/1000", "../x/./w", "/run/user/x/w"},
      {"/run/user/1000", "/tmp/w", "/tmp/w"},
      {nullptr, "/tmp/w", nullptr},
      {"", "wayland-1", nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv r("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv d("WAYLAND_DISPLAY", c.display);
    auto p = getSocketPath();
    if (c.want == nullptr) {
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(base::Is(p.error(), ErrNoWaylandSocket));
      EXPECT_EQ(p.error().Message(), "wayland: no wayland socket found: XDG_RUNTIME_DIR not set");
    } else {
      EXPECT_EQ(p.value_or("<error>"), c.want);
    }
  }
}

TEST(Display, ConnectFailureNamesThePath) {
  auto d = Display::ConnectTo("/nonexistent/wayland-9");
  ASSERT_FALSE(d.has_value());
  // rfind with position 0 is a prefix test. The system's error text follows the prefix and is left
  // out, as its wording depends on the platform.
  EXPECT_EQ(d.error().Message().rfind("wayland: failed to connect to /nonexistent/wayland-9: ", 0), 0u);
}

TEST(Display, IdsStartAtTwoAndAreNeverReused) {
  FakeCompositor fc;
  EXPECT_EQ(fc.display->AllocID(), 2u);
  // delete_id would allow id 2 to be used again; the counter goes on to 3 regardless.
  fc.SendWords(1, displayEventDeleteID, {2});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(fc.display->AllocID(), 3u);
  EXPECT_EQ(fc.display->DeletedIDs(), std::vector<ObjectID>{2});
}

TEST(Display, ReadsWholeMessagesAndKeepsThePartialOne) {
  FakeCompositor fc;
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < 4; ++i) {
    auto m = FakeCompositor::Frame(10 + i, 0, [&] {
      Encoder e;
      e.PutUint32(i);
      return e;
    }());
    bytes.insert(bytes.end(), m.begin(), m.end());
  }
  // Each frame has an 8-byte header and one 4-byte word, so four make 48 bytes. Cutting at 42
  // leaves three whole messages and 6 bytes of the fourth, less than a header.
  size_t cut = bytes.size() - 6;
  fc.SendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)));
  for (uint32_t i = 0; i < 3; ++i) {
    auto m = fc.display->RecvMessage();
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->ObjectID, 10 + i);
  }
  // The first RecvMessage decoded all three whole messages at once. This call has to read again,
  // finds the socket empty and must keep the 6 leftover bytes.
  EXPECT_TRUE(base::Is(fc.display->RecvMessage().error(), ErrNoMessage));
  fc.SendBytes(std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(cut), bytes.end()));
  auto last = fc.display->RecvMessage();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->ObjectID, 13u);
}

TEST(Display, BadHeaderAndClosedPeer) {
  FakeCompositor fc;
  // On a little-endian machine this is object 1, opcode 0 and a size of 4, which is below the 8
  // bytes of the header itself.
  fc.SendBytes({1, 0, 0, 0, 0, 0, 4, 0});
  EXPECT_TRUE(base::Is(fc.display->RecvMessage().error(), ErrMessageTooSmall));
  fc.CloseServer();
  // The bad bytes were dropped with the failed read, so what surfaces here is the closed peer and
  // not the old header.
  EXPECT_TRUE(base::Is(fc.display->Dispatch().error(), ErrConnectionClosed));
}

TEST(Display, FirstProtocolErrorIsLatched) {
  FakeCompositor fc;
  int hooks = 0;
  fc.display->SetErrorHandler([&](ObjectID, uint32_t, const std::string&) { ++hooks; });
  // Two errors are queued, code 3 and then code 1, to show which one is kept.
  for (uint32_t code : {3u, 1u}) {
    Encoder e;
    e.PutUint32(7);
    e.PutUint32(code);
    e.PutString(code == 3 ? "first" : "second");
    fc.Send(1, displayEventError, e);
  }
  auto st = fc.display->Dispatch();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wayland: protocol error from compositor: object 7 code 3: first");
  // The first Dispatch stopped at code 3 and left code 1 queued. This one handles it, which brings
  // the hook count to 2 while the latched message stays the first.
  EXPECT_FALSE(fc.display->Dispatch().has_value());
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(fc.display->ProtocolError()->Message(), st.error().Message());
  auto send = fc.display->SendMessage(Message{1, displaySync, {0, 0, 0, 0}, {}});
  EXPECT_TRUE(base::Is(send.error(), ErrProtocolError));
  // The refused request must not have put a single byte on the wire.
  EXPECT_TRUE(fc.Requests().empty());
}

TEST(Display, RoundtripAndClose) {
  FakeCompositor fc;
  // Queuing the reply ahead of the request lets a single thread run the round trip. It works
  // because Sync registers its callback before anything is read.
  fc.SendWords(2, callbackEventDone, {99});  // the sync callback will take id 2
  ASSERT_TRUE(fc.display->Roundtrip().has_value());
  auto reqs = fc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ObjectID, 1u);
  EXPECT_EQ(reqs[0].Opcode, displaySync);

  ASSERT_TRUE(fc.display->Close().has_value());
  EXPECT_TRUE(fc.display->Close().has_value());
  // The failure comes from the closed check at the start of Sync, before an id is allocated.
  EXPECT_TRUE(base::Is(fc.display->Roundtrip().error(), ErrDisplayNotConnected));
}

// Descriptors received from the compositor are closed unless an event's handler keeps them.
TEST(Display, ReceivedDescriptorsNeverLeak) {
  // Counted before the compositor exists, so the final comparison also covers the connection's own
  // sockets.
  int before = OpenFDCount();
  {
    FakeCompositor fc;
    int base_count = OpenFDCount();
    auto seat = NewWlSeat(*fc.display, 100, 7);
    fc.SendWords(100, 0, {SeatCapabilityKeyboard | SeatCapabilityPointer});
    ASSERT_TRUE(fc.display->Dispatch().has_value());
    auto kb = seat->GetKeyboard();
    ASSERT_TRUE(kb.has_value());
    ObjectID kid = (*kb)->ID();

    // A storm of keymaps: only the latest descriptor is kept.
    for (int i = 0; i < 50; ++i) {
      // Fifty stays under the limit of 64 queued descriptors, so none is discarded for lack of
      // room and each keymap reaches the keyboard.
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      Encoder e;
      e.PutUint32(KeyboardKeymapFormatXKBV1);
      e.PutUint32(4096);
      fc.Send(kid, 0, e, {fd});
      ::close(fd);
    }
    ASSERT_TRUE(fc.display->Dispatch().has_value());
    EXPECT_GE((*kb)->KeymapFD(), 0);
    // The one extra descriptor is the keymap the keyboard holds; the other 49 must have been
    // closed along the way.
    EXPECT_EQ(OpenFDCount(), base_count + 1);

    // Descriptors no event takes (sent with a pointer event) are closed after dispatch.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto ptr = seat->GetPointer();
    ASSERT_TRUE(ptr.has_value());
    fc.SendWords(4, 0, {1});  // an unknown object
    fc.SendBytes(FakeCompositor::Frame((*ptr)->ID(), 5, Encoder()), {fd, fd});
    ::close(fd);
    ASSERT_TRUE(fc.display->Dispatch().has_value());
    EXPECT_EQ(fc.display->QueuedFDs(), 2u);  // queued, waiting for an event that carries them

    // A released keyboard closes its keymap, and its later keymaps are dropped.
    ASSERT_TRUE((*kb)->Release().has_value());
    int fd2 = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Encoder e;
    e.PutUint32(KeyboardKeymapFormatXKBV1);
    e.PutUint32(4096);
    fc.Send(kid, 0, e, {fd2});
    ::close(fd2);
    // This keymap event takes the oldest queued descriptor, one of the two left from the pointer
    // event, because the queue is matched by order alone.
    ASSERT_TRUE(fc.display->Dispatch().has_value());
    EXPECT_EQ((*kb)->KeymapFD(), -1);
  }
  // Descriptors still queued at the end of the block are closed by Close, which the Display
  // destructor calls.
  EXPECT_EQ(OpenFDCount(), before);
}

// Records the events it is given: object, opcode, first word, descriptors.
class recordingHandler : public ObjectHandler {
 public:
  // The log is borrowed, so it must outlive the last event dispatched to the handler. Several
  // handlers share one log, which records the order across objects.
  recordingHandler(std::string iface, ObjectID id, std::vector<std::string>* log)
      : iface_(std::move(iface)), id_(id), log_(log) {}
  std::string_view Interface() const override { return iface_; }
  base::Status dispatch(Message& msg) override {
    Decoder d(msg.Args);
    // Object 10, opcode 0, first word 1 and no descriptor is logged as "10:0:1:0". The handler
    // takes no descriptors, so dispatch closes them afterwards.
    log_->push_back(fmt::format("{}:{}:{}:{}", id_, msg.Opcode, d.Uint32().value_or(0), msg.FDs.size()));
    return {};
  }

 private:
  std::string iface_;
  ObjectID id_;
  std::vector<std::string>* log_;
};

// One object's events are taken out of the stream, in order; every other event, and one
// of that object's that carries a descriptor, stays queued in order for Dispatch.
TEST(Display, DispatchObjectTakesOnlyThatObjectsEvents) {
  int before = OpenFDCount();
  {
    FakeCompositor fc;
    std::vector<std::string> log;
    fc.display->RegisterObject(10, std::make_shared<recordingHandler>("xdg_toplevel", 10, &log));
    fc.display->RegisterObject(11, std::make_shared<recordingHandler>("wl_pointer", 11, &log));
    fc.display->RegisterObject(12, std::make_shared<recordingHandler>("wl_keyboard", 12, &log));
    // The first words 1 to 5 number the events in stream order, with the keymap between 3 and 4;
    // its own first word is the keymap format.
    fc.SendWords(10, 0, {1});
    fc.SendWords(11, 3, {2});
    fc.SendWords(10, 1, {3});
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Encoder keymap;
    keymap.PutUint32(KeyboardKeymapFormatXKBV1);
    keymap.PutUint32(4096);
    fc.Send(12, 0, keymap, {fd});
    ::close(fd);
    fc.SendWords(11, 3, {4});
    fc.SendWords(10, 0, {5});

    ASSERT_TRUE(fc.display->DispatchObject(10).has_value());
    EXPECT_EQ(log, (std::vector<std::string>{"10:0:1:0", "10:1:3:0", "10:0:5:0"}));
    log.clear();
    // The keymap is addressed to object 12 but carries a descriptor, so it is left for Dispatch
    // and nothing is logged.
    ASSERT_TRUE(fc.display->DispatchObject(12).has_value());
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(fc.display->DispatchObject(99).has_value());  // unknown: nothing read or taken
    ASSERT_TRUE(fc.display->Dispatch().has_value());
    // The keymap still sits between the two pointer events and arrives with its one descriptor, so
    // taking object 10's events disturbed neither queue.
    EXPECT_EQ(log, (std::vector<std::string>{"11:3:2:0", "12:0:1:1", "11:3:4:0"}));
    EXPECT_FALSE(fc.display->HasPending());
    fc.CloseServer();
    // Object 10 is still registered, so the socket is read and the closed peer is noticed; an
    // unknown id such as 99 returns before any read.
    EXPECT_TRUE(base::Is(fc.display->DispatchObject(10).error(), ErrConnectionClosed));
  }
  EXPECT_EQ(OpenFDCount(), before);
}

TEST(Display, TruncatedControlDataIsAnErrorAndClosesWhatArrived) {
  FakeCompositor fc;
  int base_count = OpenFDCount();
  std::vector<int> fds;
  // A hundred descriptors in one message are more than the receiver makes room for, so the kernel
  // truncates the control data.
  for (int i = 0; i < 100; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  fc.SendBytes(FakeCompositor::Frame(5, 0, Encoder()), fds);
  for (int fd : fds) ::close(fd);
  auto m = fc.display->RecvMessage();
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().Message().find("truncated"), std::string::npos);
  // The descriptors that did fit were already open in this process; readLocked has to close them
  // before it returns the error.
  EXPECT_EQ(OpenFDCount(), base_count);
}

}  // namespace
}  // namespace orvane::platform::wayland
