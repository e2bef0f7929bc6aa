// The window platform against a scripted server (faults, input translation, touch) and
// against a real Xvfb checked with the X tools.
#include "orvane/internal/platform/x11/platform.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/xvfb.h"
#include "orvane/internal/platform/x11/fake_server.h"

namespace orvane::platform::x11 {
namespace {

using hessel::PointerEventType;
using testing::FakeServer;
using testing::Packet;

constexpr ResourceID kWindow = testing::kIDBase;  // the first identifier goes to the window

// Collects what the platform's four callbacks deliver, in order of arrival, so a test can compare
// whole sequences. The callbacks hold a pointer to this object, so it must stay at the same
// address for as long as the platform may dispatch events.
struct Recorder {
  std::vector<hessel::PointerEvent> pointer;
  std::vector<hessel::ScrollEvent> scroll;
  std::vector<std::tuple<hessel::Key, hessel::Modifiers, bool>> keys;
  std::u32string text;

  void Attach(Platform& p) {
    p.SetPointerCallback([this](const hessel::PointerEvent& e) { pointer.push_back(e); });
    p.SetScrollCallback([this](const hessel::ScrollEvent& e) { scroll.push_back(e); });
    p.SetKeyCallback([this](hessel::Key k, hessel::Modifiers m, bool down) { keys.emplace_back(k, m, down); });
    p.SetCharCallback([this](int32_t r) { text.push_back(static_cast<char32_t>(r)); });
  }
  // Empties the lists by assigning over the same object. The attached callbacks keep pointing at
  // it, so there is no need to call Attach again after a Clear.
  void Clear() { *this = Recorder(); }
};

// A key, button, motion or crossing packet.
std::vector<uint8_t> Input(uint8_t code, uint8_t detail, int16_t x, int16_t y, uint16_t state) {
  // The five words fill bytes 4 to 23: time, root window, event window, child and root position.
  // The position inside the window starts at byte 24, which is why x, y and state are patched in
  // afterwards as 16-bit values.
  std::vector<uint8_t> p = Packet(code, detail, 0, {0, testing::kRoot, kWindow, 0, 0});
  std::memcpy(p.data() + 24, &x, 2);
  std::memcpy(p.data() + 26, &y, 2);
  std::memcpy(p.data() + 28, &state, 2);
  // In key, button and motion packets byte 30 is the same-screen flag; a crossing packet keeps its
  // mode there.
  p[30] = 1;
  return p;
}

// A Platform initialised over a fake server that answers its requests.
struct FakeWindow {
  // Members are destroyed in reverse order, so the platform shuts down while the server end of its
  // connection still exists. Keep fake declared before platform.
  FakeServer fake;
  Platform platform{std::chrono::steady_clock::now()};
  Recorder rec;

  explicit FakeWindow(bool xi = false, testing::RequestHook hook = {},
                      testing::SetupOptions setup = {})
      : fake(testing::SetupReply(setup)) {
    auto conn = fake.Connect();
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      return;
    }
    // Answering has to start before InitWithConnection, which waits for replies such as the
    // window's resources and the keyboard mapping. The hook sees the requests as they come in and
    // lets a test slip packets in among the replies.
    fake.AnswerRequests(xi, std::move(hook));
    auto s = platform.InitWithConnection(std::move(*conn), {.Title = "t", .Width = 320, .Height = 200});
    if (!s) ADD_FAILURE() << s.error().Message();
    // Callbacks are attached after initialisation, so input is recorded only from what later
    // PollEvents calls dispatch.
    rec.Attach(platform);
  }
  // Sends packets and lets PollEvents read them.
  PlatformEvent Feed(std::initializer_list<std::vector<uint8_t>> packets) {
    // The packets are written before the single poll, so one call can handle the whole batch.
    // Input goes to the recorder, while the return value holds at most one window event.
    fake.Send(packets);
    return platform.PollEvents();
  }
};

TEST(PlatformFakeTest, EventsReadDuringInitReachPollEvents) {
  // The words are the event window, the window, the sibling and the position, which puts the width
  // at byte 20 and the height at byte 22. Both are little-endian: 0x80, 0x02 is 0x0280, or 640,
  // and 0xE0, 0x01 is 0x01E0, or 480.
  std::vector<uint8_t> cfg = Packet(EventConfigureNotify, 0, 0, {kWindow, kWindow, 0, 0});
  cfg[20] = 0x80;
  cfg[21] = 0x02;  // 640
  cfg[22] = 0xE0;
  cfg[23] = 0x01;  // 480
  // The window manager's answer to the map arrives before the keyboard-mapping reply.
  FakeWindow w(false, [&](FakeServer& s, const std::vector<uint8_t>& req, uint16_t) {
    if (req[0] == OpcodeGetKeyboardMapping) s.Send({Packet(EventMapNotify, 0, 0, {kWindow, kWindow}), cfg});
  });
  // Nothing has been sent since initialisation, so the resize can only come from packets queued
  // while Init was waiting for its reply. The MapNotify ahead of it must not end the poll with an
  // event of its own.
  PlatformEvent ev = w.platform.PollEvents();
  EXPECT_EQ(ev.Type, EventType::EventTypeResize);
  EXPECT_EQ(ev.Width, 640);
  EXPECT_EQ(ev.Height, 480);
  EXPECT_EQ(w.platform.GetSize(), (std::pair<int64_t, int64_t>{640, 480}));
  // The same size again is no event.
  EXPECT_EQ(w.Feed({cfg}).Type, EventType::EventTypeNone);
}

TEST(PlatformFakeTest, InitSendsTheWindowRequests) {
  FakeWindow w;
  // Answering is stopped first so that the list of requests no longer grows while it is read.
  w.fake.StopAnswering();
  std::vector<uint8_t> opcodes;
  for (const auto& r : w.fake.Requests()) opcodes.push_back(r[0]);
  // The resources (for the scale) are read before the window is made at its pixel size,
  // and their changes on the root window are selected once it is mapped.
  const std::vector<uint8_t> want_tail = {OpcodeGetProperty,     OpcodeCreateWindow,   OpcodeChangeProperty,
                                          OpcodeChangeProperty,  OpcodeChangeProperty, OpcodeChangeProperty,
                                          OpcodeChangeProperty,  OpcodeChangeProperty, OpcodeChangeProperty,
                                          OpcodeMapWindow,       OpcodeChangeWindowAttributes,
                                          OpcodeGetKeyboardMapping, OpcodeQueryExtension,
                                          OpcodeGetInputFocus};
  // The first fourteen requests are only counted. The order is compared from index 14 on, and the
  // size check comes first because the iterator arithmetic below needs at least that many entries.
  ASSERT_EQ(opcodes.size(), 14 + want_tail.size());
  EXPECT_EQ(std::vector<uint8_t>(opcodes.begin() + 14, opcodes.end()), want_tail);
  // The tail starts at index 14 with GetProperty, so index 15 is CreateWindow.
  const std::vector<uint8_t> create = w.fake.Requests()[15];
  // CreateWindow has 32 fixed bytes followed by one four-byte value for each bit set in its value
  // mask. The mask 0x802 has two bits set, which gives 32 + 2 * 4 = 40 bytes, with the second
  // value at offset 36.
  ASSERT_EQ(create.size(), 40u);
  EXPECT_EQ(create[1], 24);  // root depth
  EXPECT_EQ(create[28], 0x02);
  EXPECT_EQ(create[29], 0x08);  // value mask 0x802
  EXPECT_EQ(std::vector<uint8_t>(create.begin() + 36, create.end()), (std::vector<uint8_t>{0x7F, 0x80, 0x62, 0}));
}

TEST(PlatformFakeTest, DrainIsBoundedAndErrorsWhilePollingDoNotClose) {
  FakeWindow w;
  std::vector<uint8_t> stream;  // one write: many small ones would fill the socket's buffer
  for (int i = 0; i < 1000; ++i) {
    const std::vector<uint8_t> p = Input(EventMotionNotify, 0, 1, 1, 0);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  w.fake.Send(stream);
  EXPECT_EQ(w.platform.PollEvents().Type, EventType::EventTypeNone);
  // One poll stops after 256 of the 1000 motions, so a flood of input cannot keep the caller from
  // drawing. The other 744 are left for later polls.
  EXPECT_EQ(w.rec.pointer.size(), static_cast<size_t>(Platform::kMaxDrain));

  FakeWindow e;
  // An error packet has code 0. Its first word is the offending resource; the second holds the
  // minor opcode 0 in its low half and the major opcode 18 above it. The platform has to carry on,
  // as a failed request does not end the connection.
  EXPECT_EQ(e.Feed({Packet(0, ErrorWindow, 1, {kWindow, 0 | 18u << 16})}).Type, EventType::EventTypeNone);
  EXPECT_FALSE(e.platform.ShouldClose());
  e.fake.Hangup();
  e.fake.StopAnswering();
  // A lost connection is reported as a close exactly once. Later polls return nothing, so a caller
  // that missed the event has to look at ShouldClose, which stays true.
  EXPECT_EQ(e.platform.PollEvents().Type, EventType::EventTypeClose);
  EXPECT_EQ(e.platform.PollEvents().Type, EventType::EventTypeNone);
  EXPECT_EQ(e.platform.PollEvents().Type, EventType::EventTypeNone);
  EXPECT_TRUE(e.platform.ShouldClose());
}

TEST(PlatformFakeTest, DeleteWindowClosesOnce) {
  FakeWindow w;
  // Atoms are answered 100, 101, ... in the order of StandardAtoms.
  EXPECT_EQ(w.Feed({Packet(EventClientMessage, 32, 0, {kWindow, 100, 101})}).Type, EventType::EventTypeClose);
  // The close request is consumed by the poll that reports it, while ShouldClose keeps the answer
  // for a loop that tests only that.
  EXPECT_EQ(w.platform.PollEvents().Type, EventType::EventTypeNone);
  EXPECT_TRUE(w.platform.ShouldClose());
}

// Runs raw packets through the platform and compares everything that comes out of the callbacks.
// The state field of an X event describes the moment before the event. That is why pressing Shift
// itself reports no modifier while its release reports Shift, and why the press of button 9 must
// add X2 although state is 0.
TEST(PlatformFakeTest, PointerWheelAndKeyTranslation) {
  using B = hessel::Buttons;
  using M = hessel::Modifiers;
  struct PointerWant {
    PointerEventType type;
    hessel::Button button;
    B buttons;
    float pressure;
  };
  // Fields left at their defaults mean that nothing of that kind may be reported. Button 10 and
  // keycode 94 therefore expect silence, the wheel expects one scroll for its press and none for
  // its release, and control+a expects a key but no text.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<PointerWant> pointer = {};
    int scrolls = 0;
    double scrollY = 0;
    std::vector<std::tuple<hessel::Key, M, bool>> keys = {};
    std::u32string text = {};
  } cases[] = {
      {"left press and release",
       {Input(EventButtonPress, 1, 5, 6, 0), Input(EventButtonRelease, 1, 5, 6, x11ModButton1)},
       {{PointerEventType::PointerDown, hessel::Button::Left, B::Left, 0.5f},
        {PointerEventType::PointerUp, hessel::Button::Left, B::Left, 0.5f}}},
      {"button 9",
       {Input(EventButtonPress, 9, 0, 0, 0), Input(EventButtonRelease, 9, 0, 0, 0)},
       {{PointerEventType::PointerDown, hessel::Button::X2, B::X2, 0.5f},
        {PointerEventType::PointerUp, hessel::Button::X2, B::None, 0.0f}}},
      {"button 10", {Input(EventButtonPress, 10, 0, 0, 0), Input(EventButtonRelease, 10, 0, 0, 0)}, {}},
      {"wheel up", {Input(EventButtonPress, 4, 0, 0, 0), Input(EventButtonRelease, 4, 0, 0, 0)}, {}, 1, -1},
      {"motion", {Input(EventMotionNotify, 0, 0, 0, x11ModButton3), Input(EventMotionNotify, 0, 0, 0, 0)},
       {{PointerEventType::PointerMove, hessel::Button::None, B::Right, 0.5f},
        {PointerEventType::PointerMove, hessel::Button::None, B::None, 0.0f}}},
      {"leave with left held", {Input(EventLeaveNotify, 0, 0, 0, x11ModButton1)},
       {{PointerEventType::PointerLeave, hessel::Button::None, B::Left, 0.0f}}},
      {"shift+a", {Input(EventKeyPress, 38, 0, 0, x11ModShift)}, {}, 0, 0, {{hessel::Key::A, M::Shift, true}}, U"A"},
      {"caps+a", {Input(EventKeyPress, 38, 0, 0, x11ModLock)}, {}, 0, 0, {{hessel::Key::A, M::CapsLock, true}}, U"A"},
      {"control+a", {Input(EventKeyPress, 38, 0, 0, x11ModControl)}, {}, 0, 0, {{hessel::Key::A, M::Control, true}}},
      {"keycode 94", {Input(EventKeyPress, 94, 0, 0, 0)}, {}},
      {"shift itself",
       {Input(EventKeyPress, 50, 0, 0, 0), Input(EventKeyRelease, 50, 0, 0, x11ModShift)},
       {}, 0, 0, {{hessel::Key::LeftShift, M{}, true}, {hessel::Key::LeftShift, M::Shift, false}}},
      {"sent key event", {[] {
         auto p = Input(EventKeyPress, 10, 0, 0, 0);
         // The top bit of the code marks an event made by another client with SendEvent. It has to
         // be masked off before the code is compared; here the packet must still count as a press
         // of the 1 key.
         p[0] |= 0x80;
         return p;
       }()}, {}, 0, 0, {{hessel::Key::k1, M{}, true}}, U"1"},
  };
  // One window serves all the cases, so its tracked state carries over from one to the next.
  // Keycode 38 is pressed in three cases and never released, and each of those presses must still
  // be reported. A new case should not rely on a fresh window.
  FakeWindow w;
  for (const Case& c : cases) {
    w.rec.Clear();
    for (const auto& p : c.packets) w.fake.Send(p);
    EXPECT_EQ(w.platform.PollEvents().Type, EventType::EventTypeNone) << c.name;
    // A wrong count ends the test here, as the loop below indexes the recorded events by the
    // expected ones.
    ASSERT_EQ(w.rec.pointer.size(), c.pointer.size()) << c.name;
    for (size_t i = 0; i < c.pointer.size(); ++i) {
      const hessel::PointerEvent& got = w.rec.pointer[i];
      EXPECT_EQ(got.Type, c.pointer[i].type) << c.name << " " << i;
      EXPECT_EQ(got.Button, c.pointer[i].button) << c.name << " " << i;
      EXPECT_EQ(got.Buttons, c.pointer[i].buttons) << c.name << " " << i;
      EXPECT_EQ(got.Pressure, c.pointer[i].pressure) << c.name << " " << i;
      EXPECT_EQ(got.PointerType, hessel::PointerType::Mouse);
      EXPECT_EQ(got.PointerID, 1);
    }
    ASSERT_EQ(static_cast<int>(w.rec.scroll.size()), c.scrolls) << c.name;
    if (c.scrolls > 0) {
      EXPECT_EQ(w.rec.scroll[0].DeltaY, c.scrollY);
      EXPECT_EQ(w.rec.scroll[0].DeltaMode, hessel::ScrollDeltaMode::Line);
    }
    EXPECT_EQ(w.rec.keys, c.keys) << c.name;
    EXPECT_EQ(w.rec.text, c.text) << c.name;
  }
}

// Events that arrive while the platform waits for a reply (the keyboard mapping, after a
// layout change) are read ahead into the connection's queue. When a drain stops at its
// limit with some of them still queued, the socket has nothing to say about them: the
// platform must report them pending, or a wait on its descriptor would hold them back
// until the next input.
TEST(PlatformFakeTest, EventsReadAheadPastTheDrainLimitArePending) {
  // 256 + 40 = 296 key presses, more than a single poll may take, so that some must be left in the
  // queue.
  constexpr int kBurst = Platform::kMaxDrain + 40;
  // Initialisation also asks for the keyboard mapping. Until this flag is set the hook stays
  // quiet, as the burst would otherwise arrive during Init instead of after the layout change.
  bool armed = false;
  FakeWindow w(false, [&](FakeServer& s, const std::vector<uint8_t>& req, uint16_t) {
    if (req[0] != OpcodeGetKeyboardMapping || !armed) return;
    for (int i = 0; i < kBurst; ++i) s.Send(Input(EventKeyPress, 38, 0, 0, 0));
  });
  armed = true;
  EXPECT_FALSE(w.platform.Pending());
  // The mapping change makes the platform request the mapping again. The hook answers that request
  // with the burst, so the key presses are read while the platform waits for its reply.
  w.Feed({Packet(EventMappingNotify, 0, 0, {MappingKeyboard})});
  const size_t first = w.rec.keys.size();
  // At most 256 of the 296 presses can have been delivered, so at least 40 are still waiting.
  EXPECT_LT(first, static_cast<size_t>(kBurst));
  EXPECT_TRUE(w.platform.Pending());
  pollfd fd{w.platform.Fd(), POLLIN, 0};
  // A timeout of zero only asks whether the socket is readable now. The answer 0 together with
  // Pending being true is the case in which a caller must not go to sleep on the descriptor.
  EXPECT_EQ(poll(&fd, 1, 0), 0) << "the queued events are not on the socket";
  close(fd.fd);
  w.platform.PollEvents();
  // The second poll has to bring the total to 296, with no press lost or delivered twice at the
  // limit.
  EXPECT_EQ(w.rec.keys.size(), static_cast<size_t>(kBurst));
  EXPECT_FALSE(w.platform.Pending());
}

// Keys held while the focus goes to another window are released there, out of the
// window's sight: it reports them released when it loses the focus, unless the focus only
// moved to a window inside it.
TEST(PlatformFakeTest, KeysHeldWhenTheFocusLeavesAreReleased) {
  using M = hessel::Modifiers;
  // Detail codes of a focus event: with the first the focus went to an unrelated window, with the
  // second to a window inside this one.
  constexpr uint8_t kNotifyNonlinear = 3, kNotifyInferior = 2;
  FakeWindow w;
  // Keycodes 50 and 38 are left Shift and A. Keycode 94 maps to no key, so its press never reached
  // the callback and no release may be reported for it later.
  w.Feed({Input(EventKeyPress, 50, 0, 0, 0), Input(EventKeyPress, 38, 0, 0, x11ModShift),
          Input(EventKeyPress, 94, 0, 0, x11ModShift)});
  w.rec.Clear();
  w.Feed({Packet(EventFocusOut, kNotifyInferior, 0, {kWindow, 0})});
  EXPECT_TRUE(w.rec.keys.empty());
  w.Feed({Packet(EventFocusOut, kNotifyNonlinear, 0, {kWindow, 0})});
  // The releases come in keycode order, 38 before 50, and not in the order of the presses, because
  // the held keys are kept in an ordered set. A focus event carries no modifier state, so both
  // releases have the Shift last seen with a key.
  const std::vector<std::tuple<hessel::Key, M, bool>> released = {{hessel::Key::A, M::Shift, false},
                                                                  {hessel::Key::LeftShift, M::Shift, false}};
  EXPECT_EQ(w.rec.keys, released);
  // Reported once: a second focus change finds nothing held.
  w.rec.Clear();
  // Getting the focus back must not bring back the old keys, so the loss that follows has nothing
  // to release.
  w.Feed({Packet(EventFocusIn, kNotifyNonlinear, 0, {kWindow, 0}), Packet(EventFocusOut, kNotifyNonlinear, 0, {kWindow, 0})});
  EXPECT_TRUE(w.rec.keys.empty());
}

// A touch event of the XInput extension at opcode 131.
std::vector<uint8_t> Touch(uint16_t type, uint32_t id, double x) {
  // Builds the packet field by field, so the order of the calls is the wire layout. The fields up
  // to the event position take 48 bytes and the padding 32, which makes the 80 that the length
  // field announces: 32 + 12 * 4.
  Encoder e;
  e.PutUint8(35);
  e.PutUint8(131);
  e.PutUint16(0);
  e.PutUint32(12);  // 48 extra bytes: 80 in all
  e.PutUint16(type);
  e.PutUint16(2);
  e.PutUint32(0);
  e.PutUint32(id);
  e.PutUint32(testing::kRoot);
  e.PutUint32(kWindow);
  // The child window and the two root coordinates stay zero; the position in the window comes
  // after them.
  e.PutUint32(0);
  e.PutUint32(0);
  e.PutUint32(0);
  // Positions are 16.16 fixed point: 10.5 becomes 10.5 * 65536 = 688128. The step through a signed
  // integer keeps negative positions valid, as converting a negative double straight to an
  // unsigned type is undefined.
  e.PutUint32(static_cast<uint32_t>(static_cast<int32_t>(x * 65536)));
  e.PutUint32(0);
  e.PutPadN(32);
  return e.Take();
}

TEST(PlatformFakeTest, TouchSequences) {
  // The flag makes the fake server offer the XInput extension, without which the platform would
  // not expect touch events.
  FakeWindow w(true);
  // Touch 1 begins first and is primary, and touch 2 joins it as secondary. Once touch 1 has ended
  // the primary place is free, so touch 3 takes it although touch 2 is still down; touch 2 is not
  // promoted.
  w.Feed({Touch(XITouchBegin, 1, 10.5), Touch(XITouchBegin, 2, 20), Touch(XITouchUpdate, 1, 11),
          Touch(XITouchEnd, 1, 11), Touch(XITouchBegin, 3, 30), Touch(XITouchEnd, 2, 20)});
  struct Want {
    PointerEventType type;
    int64_t id;
    bool primary;
    hessel::Buttons buttons;
    float pressure;
  } want[] = {
      {PointerEventType::PointerDown, 1, true, hessel::Buttons::Left, 0.5f},
      {PointerEventType::PointerDown, 2, false, hessel::Buttons::Left, 0.5f},
      {PointerEventType::PointerMove, 1, true, hessel::Buttons::Left, 0.5f},
      {PointerEventType::PointerUp, 1, false, hessel::Buttons::None, 0.0f},
      {PointerEventType::PointerDown, 3, true, hessel::Buttons::Left, 0.5f},
      {PointerEventType::PointerUp, 2, false, hessel::Buttons::None, 0.0f},
  };
  ASSERT_EQ(w.rec.pointer.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& got = w.rec.pointer[i];
    EXPECT_EQ(got.Type, want[i].type) << i;
    EXPECT_EQ(got.PointerID, want[i].id) << i;
    EXPECT_EQ(got.IsPrimary, want[i].primary) << i;
    EXPECT_EQ(got.Buttons, want[i].buttons) << i;
    EXPECT_EQ(got.Pressure, want[i].pressure) << i;
    EXPECT_EQ(got.PointerType, hessel::PointerType::Touch);
    // A touch counts as the left button in every event, moves included, whereas a mouse move names
    // no button.
    EXPECT_EQ(got.Button, hessel::Button::Left);
    EXPECT_EQ(got.Modifiers, hessel::Modifiers{});
  }
  EXPECT_DOUBLE_EQ(w.rec.pointer[0].X, 10.5);
}

TEST(PlatformFakeTest, BlitConvertsIntoTheRootVisualOnce) {
  FakeWindow w;
  const std::vector<uint8_t> rgba = {10, 20, 30, 40};
  const std::vector<uint8_t> wide = {10, 20, 30, 40, 50, 60, 70, 80};
  // The larger frame goes first on purpose. The conversion buffer is reused, so the one-pixel
  // frame after it would show leftover bytes if the buffer kept its old length.
  ASSERT_TRUE(w.platform.BlitPixels(wide, 2, 1));
  EXPECT_FALSE(w.platform.BlitPixels(rgba, 2, 1));  // short frame
  ASSERT_TRUE(w.platform.BlitPixels(rgba, 1, 1));   // one GC for all; a smaller frame after a larger one
  // B, G, R, A rows 12 bytes apart (a texture read back): the padding is skipped, the last
  // row need not have it, and a stride shorter than a row is refused.
  const std::vector<uint8_t> bgra = {30, 20, 10, 40, 70, 60, 50, 80, 0, 0, 0, 0, 3, 2, 1, 4, 7, 6, 5, 8};
  // The rows start at bytes 0 and 12 and hold 8 bytes of pixels each. The last one ends at 12 + 8
  // = 20, exactly the size of the data, without the 4 bytes of padding.
  ASSERT_TRUE(w.platform.BlitPixels(bgra, 2, 2, {.Stride = 12, .BGRA = true}));
  // A row of two pixels needs 8 bytes, so a stride of 4 would make the rows overlap.
  EXPECT_FALSE(w.platform.BlitPixels(bgra, 2, 2, {.Stride = 4, .BGRA = true}));
  // 19 bytes are one short of the 20 needed, which tests the exact edge of the length check.
  EXPECT_FALSE(w.platform.BlitPixels(std::span(bgra).first(19), 2, 2, {.Stride = 12, .BGRA = true}));
  w.platform.Destroy();
  // Requests sit in the socket until the server reads them. Waiting for the client's close makes
  // sure that all of them have been recorded before they are counted.
  w.fake.WaitForClientClose();
  std::vector<std::vector<uint8_t>> puts;
  int gcs = 0;
  for (const auto& r : w.fake.Requests()) {
    if (r[0] == OpcodePutImage) puts.push_back(r);
    gcs += r[0] == OpcodeCreateGC;
  }
  EXPECT_EQ(gcs, 1);
  // Six blits were tried and three were refused. A refused frame must send no image at all.
  ASSERT_EQ(puts.size(), 3u);
  // The image data follows the 24-byte PutImage header. Red and blue change places and the fourth
  // byte is carried over: 10, 20, 30, 40 becomes 30, 20, 10, 40.
  EXPECT_EQ(std::vector<uint8_t>(puts[0].begin() + 24, puts[0].end()),
            (std::vector<uint8_t>{30, 20, 10, 40, 70, 60, 50, 80}));
  EXPECT_EQ(std::vector<uint8_t>(puts[1].begin() + 24, puts[1].end()), (std::vector<uint8_t>{30, 20, 10, 40}));
  EXPECT_EQ(std::vector<uint8_t>(puts[2].begin() + 24, puts[2].end()),
            (std::vector<uint8_t>{30, 20, 10, 40, 70, 60, 50, 80, 3, 2, 1, 4, 7, 6, 5, 8}));
  EXPECT_FALSE(w.platform.BlitPixels(rgba, 1, 1));  // destroyed

  testing::SetupOptions gray;
  gray.VisualClass = 2;  // StaticGray
  // Initialisation must succeed on such a screen, as the window can still be used without software
  // frames. Only the blit is refused.
  FakeWindow g(false, {}, gray);
  auto s = g.platform.BlitPixels(rgba, 1, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "x11: BlitPixels: root visual is not TrueColor at 32 bits per pixel");
}

// ---- Under a real X server ----

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::testing::FindProgram("Xvfb") || !base::testing::FindProgram("xauth")) {
      BASE_SKIP_OR_FAIL("Xvfb and xauth are needed");
    }
    auto x = base::testing::Xvfb::Start();
    if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
    xvfb_ = std::move(*x);
    // Init takes no display name and finds the server through the environment. These variables
    // belong to the whole process, so TearDown removes them again and no later test inherits a
    // server that is gone.
    setenv("DISPLAY", xvfb_->Display().c_str(), 1);
    setenv("XAUTHORITY", xvfb_->Authority().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DISPLAY");
    unsetenv("XAUTHORITY");
  }

  base::testing::ProcessResult Run(std::vector<std::string> argv) {
    auto r = base::testing::RunProcess(argv, {}, std::chrono::seconds(30), xvfb_->Env());
    // This checks only that the program could be run, not its exit code. If it could not, the
    // caller gets an empty result, and its searches in the output then fail in the ordinary way.
    EXPECT_TRUE(r.has_value()) << argv[0];
    return r ? *r : base::testing::ProcessResult{};
  }
  std::string Id(Platform& p) { return std::to_string(p.GetHandle().second); }
  // Polls until an event arrives or a second passes.
  // The next window event other than a repaint request (the server exposes a window it
  // maps).
  PlatformEvent Next(Platform& p) {
    // 200 rounds of 5 ms make about one second. On a timeout the result is EventTypeNone, which
    // tests also use to show that no further event follows, at the cost of that second.
    for (int i = 0; i < 200; ++i) {
      PlatformEvent ev = p.PollEvents();
      if (ev.Type == EventType::EventTypeExpose) continue;
      if (ev.Type != EventType::EventTypeNone) return ev;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  // Reads events for a while so that input reaches the callbacks.
  void Pump(Platform& p, int ms = 300) {
    // Window events read here are thrown away, so a test that needs a resize or a close must use
    // Next instead.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) (void)p.PollEvents();
  }

  std::unique_ptr<base::testing::Xvfb> xvfb_;
};

TEST_F(XvfbTest, PropertiesSizeAndMapState) {
  Platform p(std::chrono::steady_clock::now());
  ASSERT_TRUE(p.Init({.Title = "Hello ünï", .Width = 320, .Height = 240, .Resizable = false}));
  const auto [display, window] = p.GetHandle();
  EXPECT_NE(display, 0u) << "Xlib display expected (libX11.so.6)";
  ASSERT_NE(window, 0u);
  const std::string id = std::to_string(window);
  if (base::testing::FindProgram("xprop")) {
    auto r = Run({"xprop", "-id", id});
    // Only the ASCII start of the title is compared here, since this property is not UTF-8. The
    // whole title is checked in _NET_WM_NAME below.
    EXPECT_NE(r.Stdout.find("WM_NAME(STRING) = \"Hello"), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("_NET_WM_NAME(UTF8_STRING) = \"Hello ünï\""), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("WM_CLASS(STRING) = \"orvane\", \"Orvane\""), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW"), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("_NET_WM_PID(CARDINAL) = " + std::to_string(getpid())), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos)
        << r.Stdout;
    EXPECT_NE(r.Stdout.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0xb, 0x3a, 0x0, 0x0"), std::string::npos)
        << r.Stdout;
  } else {
    BASE_SKIP_OR_FAIL("xprop not found");
  }
  if (base::testing::FindProgram("xwininfo")) {
    auto r = Run({"xwininfo", "-id", id});
    EXPECT_NE(r.Stdout.find("Width: 320"), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("Height: 240"), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find("Map State: IsViewable"), std::string::npos) << r.Stdout;
  }
  p.Destroy();
  // After Destroy the getters must still be callable and answer with empty values: no descriptor
  // and no handles.
  EXPECT_EQ(p.Fd(), -1);
  EXPECT_EQ(p.GetHandle(), (std::pair<uintptr_t, uintptr_t>{0, 0}));
}

TEST_F(XvfbTest, InputFromXdotoolReachesTheCallbacks) {
  BASE_REQUIRE_PROGRAM("xdotool");
  Platform p(std::chrono::steady_clock::now());
  ASSERT_TRUE(p.Init({.Title = "input", .Width = 200, .Height = 200, .Resizable = true}));
  Recorder rec;
  rec.Attach(p);
  const std::string id = Id(p);
  // The coordinates are relative to the window. This also leaves the pointer over it, which the
  // clicks below depend on because they go to whatever lies under the pointer.
  Run({"xdotool", "mousemove", "--window", id, "50", "60"});
  Pump(p);
  ASSERT_FALSE(rec.pointer.empty());
  EXPECT_DOUBLE_EQ(rec.pointer.back().X, 50);
  EXPECT_DOUBLE_EQ(rec.pointer.back().Y, 60);
  rec.Clear();
  // Buttons 4 to 7 are the wheel and must arrive as scrolls, so nine clicks give five pointer
  // presses and four scrolls.
  for (int b = 1; b <= 9; ++b) Run({"xdotool", "click", std::to_string(b)});
  Pump(p);
  std::vector<hessel::Button> downs;
  for (const auto& e : rec.pointer) {
    if (e.Type == PointerEventType::PointerDown) downs.push_back(e.Button);
  }
  EXPECT_EQ(downs, (std::vector<hessel::Button>{hessel::Button::Left, hessel::Button::Middle, hessel::Button::Right,
                                                hessel::Button::X1, hessel::Button::X2}));
  ASSERT_EQ(rec.scroll.size(), 4u);
  // The scrolls follow the button order 4, 5, 6, 7: up and left are negative, down and right
  // positive.
  EXPECT_EQ(rec.scroll[0].DeltaY, -1);
  EXPECT_EQ(rec.scroll[1].DeltaY, 1);
  EXPECT_EQ(rec.scroll[2].DeltaX, -1);
  EXPECT_EQ(rec.scroll[3].DeltaX, 1);
  rec.Clear();
  Run({"xdotool", "key", "shift+a"});
  Run({"xdotool", "key", "ctrl+a"});
  Pump(p);
  // Two keys were typed but only one gives text, since a letter pressed with Control is a
  // shortcut.
  EXPECT_EQ(rec.text, U"A");
  bool shift_a = false, ctrl_a = false;
  // The tool also presses the modifier keys themselves, so the test searches for the two presses
  // it wants instead of comparing the whole list.
  for (const auto& [key, mods, down] : rec.keys) {
    shift_a |= key == hessel::Key::A && down && mods == hessel::Modifiers::Shift;
    ctrl_a |= key == hessel::Key::A && down && mods == hessel::Modifiers::Control;
  }
  EXPECT_TRUE(shift_a);
  EXPECT_TRUE(ctrl_a);
}

TEST_F(XvfbTest, ResizeCloseAndKill) {
  BASE_REQUIRE_PROGRAM("xdotool");
  {
    Platform p(std::chrono::steady_clock::now());
    ASSERT_TRUE(p.Init({.Title = "resize", .Width = 200, .Height = 100, .Resizable = true}));
    Run({"xdotool", "windowsize", Id(p), "300", "150"});
    PlatformEvent ev = Next(p);
    EXPECT_EQ(ev.Type, EventType::EventTypeResize);
    EXPECT_EQ(ev.Width, 300);
    EXPECT_EQ(ev.Height, 150);
    // One change of size must give one event, with no repeat for the same size.
    EXPECT_EQ(Next(p).Type, EventType::EventTypeNone);
  }
  // The first command destroys the window and leaves the connection up, the second makes the
  // server cut the client off. Both must look the same to the caller: one close event, then
  // silence.
  for (const char* how : {"windowclose", "windowkill"}) {
    Platform p(std::chrono::steady_clock::now());
    auto s = p.Init({.Title = how, .Width = 100, .Height = 100});
    ASSERT_TRUE(s) << s.error().Message();
    Run({"xdotool", how, Id(p)});
    EXPECT_EQ(Next(p).Type, EventType::EventTypeClose) << how;
    EXPECT_EQ(Next(p).Type, EventType::EventTypeNone) << how;
    EXPECT_TRUE(p.ShouldClose());
  }
}

TEST_F(XvfbTest, AuthorityFileIsRequired) {
  base::testing::TempDir dir;
  ASSERT_TRUE(base::testing::WriteFile(dir.Path() + "/empty", ""));
  // An empty authority file offers no credentials, so the server refuses the setup and Init has to
  // return that error in a form callers can test for.
  setenv("XAUTHORITY", (dir.Path() + "/empty").c_str(), 1);
  Platform refused(std::chrono::steady_clock::now());
  auto s = refused.Init({.Title = "x", .Width = 10, .Height = 10});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrSetupFailed)) << s.error().Message();
  // The variable is read anew by each Init, so restoring it is enough for a second platform in the
  // same process to connect.
  setenv("XAUTHORITY", xvfb_->Authority().c_str(), 1);
  Platform accepted(std::chrono::steady_clock::now());
  EXPECT_TRUE(accepted.Init({.Title = "x", .Width = 10, .Height = 10}));
}

TEST_F(XvfbTest, ScaleFromXftDpi) {
  BASE_REQUIRE_PROGRAM("xrdb");
  // The resource has to be in place before Init, which reads the scale before it creates the
  // window. 96 dpi is scale 1, so 144 / 96 gives 1.5.
  auto r = base::testing::RunProcess({"xrdb", "-merge"}, "Xft.dpi: 144\n", std::chrono::seconds(20), xvfb_->Env());
  ASSERT_TRUE(r && r->ExitCode == 0);
  Platform p(std::chrono::steady_clock::now());
  ASSERT_TRUE(p.Init({.Title = "dpi", .Width = 10, .Height = 10}));
  EXPECT_DOUBLE_EQ(p.ScaleFactor(), 1.5);
}

TEST_F(XvfbTest, RedFrameReadsBackRed) {
  BASE_REQUIRE_PROGRAM("import");
  Platform p(std::chrono::steady_clock::now());
  ASSERT_TRUE(p.Init({.Title = "blit", .Width = 64, .Height = 48}));
  std::vector<uint8_t> frame(64 * 48 * 4);
  // The vector starts out zeroed, so setting the first and fourth byte of each pixel gives opaque
  // red. Swapped channels would read back as blue.
  for (size_t i = 0; i < frame.size(); i += 4) {
    frame[i] = 255;
    frame[i + 3] = 255;
  }
  ASSERT_TRUE(p.BlitPixels(frame, 64, 48));
  // PutImage has no reply, so a short wait gives the server time to draw before another program
  // captures the window.
  Pump(p, 100);
  std::filesystem::create_directories(TEST_OUTPUT_DIR);
  const std::string png = std::string(TEST_OUTPUT_DIR) + "/x11_blit_red.png";
  // This picture is kept for a person to look at; the check uses the second capture.
  Run({"import", "-window", Id(p), png});
  // Takes the single pixel in the middle of the 64 by 48 frame and prints it as text with 8 bits
  // per channel, which fixes the form of the colour searched for below.
  auto r = Run({"import", "-window", Id(p), "-crop", "1x1+32+24", "-depth", "8", "txt:-"});
  EXPECT_NE(r.Stdout.find("#FF0000"), std::string::npos) << r.Stdout << r.Stderr;
}

}  // namespace
}  // namespace orvane::platform::x11
