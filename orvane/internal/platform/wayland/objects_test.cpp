/*
 * Checks the client-side Wayland objects against a fake compositor that shares the test's thread.
 * A test queues raw events with Send or SendWords, lets Dispatch decode them and run the handlers,
 * then reads back what the client wrote through Requests. Requests also empties the record, so a
 * call whose result is dropped marks the point from which later requests are counted. Events and
 * replies must be queued before the Dispatch or roundtrip that consumes them. The ConfigureGate
 * tests at the end need no connection and drive the gate by direct calls.
 */
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "orvane/internal/platform/wayland/fake_compositor_test.h"
#include "orvane/internal/platform/wayland/registry.h"
#include "orvane/internal/platform/wayland/seat.h"
#include "orvane/internal/platform/wayland/shm.h"
#include "orvane/internal/platform/wayland/xdg.h"

namespace orvane::platform::wayland {
namespace {

using testing::FakeCompositor;

// Queues one wl_registry.global event. The fields go out as name, interface, version, the order in
// which the registry decodes them; another order would fail or fill the table with wrong values.
void SendGlobal(FakeCompositor& fc, ObjectID registry, uint32_t name, const char* interface, uint32_t version) {
  Encoder e;
  e.PutUint32(name);
  e.PutString(interface);
  e.PutUint32(version);
  fc.Send(registry, registryEventGlobal, e);
}

// The registry gets id 2 because the display itself is object 1. The removal of name 42, which was
// never announced, must pass without an error and leave the other globals alone.
TEST(Registry, BindChecksNameInterfaceAndVersion) {
  FakeCompositor fc;
  auto reg = fc.display->GetRegistry();
  ASSERT_TRUE(reg.has_value());
  ObjectID rid = (*reg)->ID();
  EXPECT_EQ(rid, 2u);
  SendGlobal(fc, rid, 1, "wl_compositor", 4);
  SendGlobal(fc, rid, 5, "wl_seat", 7);
  SendGlobal(fc, rid, 5, "wl_seat", 7);  // replaces, never duplicates
  fc.SendWords(rid, registryEventGlobalRemove, {42});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ((*reg)->FindAllGlobals("wl_seat").size(), 1u);
  EXPECT_EQ((*reg)->GlobalVersion("wl_output"), 0u);

  // One case for each check in Bind: an unknown name, a version above the announced one (8 against
  // 7), and a name that belongs to another interface.
  struct Case {
    uint32_t name;
    const char* interface;
    uint32_t version;
    const char* error;
  } cases[] = {
      {9, "wl_seat", 1, "wayland: global 9 not found"},
      {5, "wl_seat", 8, "wayland: version 8 exceeds available 7 for wl_seat"},
      {5, "wl_output", 1, "wayland: interface mismatch: expected wl_seat, got wl_output"},
  };
  for (const auto& c : cases) {
    auto r = (*reg)->Bind(c.name, c.interface, c.version);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  fc.Requests();  // drop get_registry
  auto seat = (*reg)->Bind(5, "wl_seat", 7);
  ASSERT_TRUE(seat.has_value());
  // The display is 1 and the registry 2, so 3 is the next free id only if the three refused binds
  // returned before allocating one.
  EXPECT_EQ(*seat, 3u);  // failed binds consumed no id
  auto comp = (*reg)->BindCompositor(4);
  ASSERT_TRUE(comp.has_value());
  auto reqs = fc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The string takes a 4-byte length plus 13 characters and a NUL, 14 bytes padded to 16. With
  // name, version and id at 4 bytes each that makes 4 + 20 + 4 + 4 = 32.
  EXPECT_EQ(reqs[1].Args.size(), 32u);  // name, "wl_compositor" (4 + 16), version, id
}

// Only one of the two required globals is ever announced, so the wait has to use up its attempts
// and name just the missing one.
TEST(Registry, WaitForGlobalsCountsItsRoundtrips) {
  FakeCompositor fc;
  auto reg = fc.display->GetRegistry();
  ASSERT_TRUE(reg.has_value());
  SendGlobal(fc, 2, 1, "wl_compositor", 4);
  // Each roundtrip allocates a callback id, and with 1 and 2 taken the five attempts use 3 to 7.
  // Their done events are queued ahead, since nothing else would answer while the client waits.
  for (ObjectID cb = 3; cb < 8; ++cb) fc.SendWords(cb, callbackEventDone, {0});
  auto st = (*reg)->WaitForGlobals({"wl_compositor", "xdg_wm_base"}, 5);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wayland: missing required globals after 5 attempts: [xdg_wm_base]");
  int syncs = 0;
  // Object 1 is the display and its opcode 0 is sync. The comparison adds 1 for a sync and 0 for
  // anything else, such as get_registry.
  for (const auto& m : fc.Requests()) syncs += m.ObjectID == 1 && m.Opcode == 0;
  EXPECT_EQ(syncs, 5);
}

// The scale starts at 1 until the compositor sends one, and the value received is kept as it came,
// even 0.
TEST(Objects, OutputScaleAndSurfaceEnter) {
  FakeCompositor fc;
  auto out = NewWlOutput(*fc.display, fc.display->AllocID());
  EXPECT_EQ(out->Scale(), 1);
  fc.SendWords(out->ID(), outputEventScale, {0});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(out->Scale(), 0);

  auto comp = NewWlCompositor(*fc.display, fc.display->AllocID());
  auto surface = comp->CreateSurface();
  ASSERT_TRUE(surface.has_value());
  int entered = 0;
  (*surface)->SetEnterHandler([&](ObjectID) { ++entered; });
  // The enter event is sent without its output id, so decoding fails. The error has to come out of
  // Dispatch and the handler must not run with a made-up id.
  fc.Send((*surface)->ID(), surfaceEventEnter);
  auto st = fc.display->Dispatch();
  EXPECT_TRUE(base::Is(st.error(), ErrUnexpectedEOF));
  EXPECT_EQ(entered, 0);
}

// Builds the whole chain from wm_base through surface and xdg_surface to toplevel, because each
// object is created by a request on the one before it.
TEST(Xdg, PingIsAnsweredAndConfiguresDecode) {
  FakeCompositor fc;
  auto wm = NewXdgWmBase(*fc.display, fc.display->AllocID());
  auto comp = NewWlCompositor(*fc.display, fc.display->AllocID());
  auto surface = comp->CreateSurface();
  ASSERT_TRUE(surface.has_value());
  auto xs = wm->GetXdgSurface(*surface);
  ASSERT_TRUE(xs.has_value());
  auto top = (*xs)->GetToplevel();
  ASSERT_TRUE(top.has_value());
  ASSERT_TRUE((*top)->SetTitle("").has_value());
  // Drops the set-up requests, so that the pong is the only one left to count below.
  fc.Requests();

  fc.SendWords(wm->ID(), xdgWmBaseEventPing, {77});
  std::vector<XdgToplevelConfig> configs;
  (*top)->SetConfigureHandler([&](const XdgToplevelConfig& c) { configs.push_back(c); });
  Encoder e;
  e.PutInt32(0);
  e.PutInt32(0);
  // Fourteen bytes hold three whole 32-bit states, 4, 2 and 9, and two bytes left over. The
  // leftover is dropped without an error. State 9 sets none of the flags checked here but still
  // appears in States.
  std::vector<uint8_t> states = {4, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1, 2};
  e.PutArray(states);
  fc.Send((*top)->ID(), xdgToplevelEventConfigure, e);
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  auto reqs = fc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ObjectID, wm->ID());
  EXPECT_EQ(reqs[0].Opcode, xdgWmBasePong);
  EXPECT_EQ(reqs[0].Args, (std::vector<uint8_t>{77, 0, 0, 0}));
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].States, (std::vector<uint32_t>{4, 2, 9}));
  EXPECT_TRUE(configs[0].Activated && configs[0].Fullscreen);
  EXPECT_FALSE(configs[0].Maximized || configs[0].Resizing);
  EXPECT_EQ(configs[0].Width, 0);

  // This configure lacks its serial. The surface must not count as configured after it, as there
  // is no serial to acknowledge.
  fc.Send((*xs)->ID(), xdgSurfaceEventConfigure);
  auto st = fc.display->Dispatch();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wayland: xdg_surface.configure: failed to decode serial: wayland: unexpected end of message");
  EXPECT_FALSE((*xs)->Configured());

  // A destroyed toplevel's later events reach nobody.
  ASSERT_TRUE((*top)->Destroy().has_value());
  // The close event is queued before the handler is set, yet the handler is in place by the time
  // Dispatch reads it. The count of 0 therefore comes from the destroyed object, not from a
  // missing handler.
  fc.SendWords((*top)->ID(), xdgToplevelEventClose, {});
  int closes = 0;
  (*top)->SetCloseHandler([&] { ++closes; });
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(closes, 0);
}

// Until a capabilities event arrives the seat has no devices. GetPointer then fails on the client
// side and sends nothing, which the empty request list shows.
TEST(Seat, DevicesNeedTheirCapability) {
  FakeCompositor fc;
  auto seat = NewWlSeat(*fc.display, 3, 7);
  auto p = seat->GetPointer();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "wayland: seat 3 does not have pointer capability");
  EXPECT_TRUE(fc.Requests().empty());
  fc.SendWords(3, 0, {SeatCapabilityPointer | SeatCapabilityKeyboard | SeatCapabilityTouch});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_TRUE(seat->HasTouch());
}

TEST(Seat, PointerKeyboardAndTouchEvents) {
  FakeCompositor fc;
  auto seat = NewWlSeat(*fc.display, 100, 7);
  // The capability bits are pointer 1, keyboard 2 and touch 4, so 7 announces all three and the
  // getters below can be unwrapped without a check.
  fc.SendWords(100, 0, {7});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  auto ptr = *seat->GetPointer();
  auto kb = *seat->GetKeyboard();
  auto touch = *seat->GetTouch();

  // No enter callback: the state is still kept.
  fc.SendWords(ptr->ID(), 0, {1, 9, static_cast<uint32_t>(-384), 640});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(ptr->EnteredSurface(), 9u);
  PointerMotionEvent motion;
  ptr->SetMotionHandler([&](const PointerMotionEvent& e) { motion = e; });
  // Coordinates travel as signed 24.8 fixed point, that is the value times 256: -384 / 256 = -1.5
  // and 640 / 256 = 2.5. The negative one also shows that the sign survives the unsigned word.
  fc.SendWords(ptr->ID(), 2, {5, static_cast<uint32_t>(-384), 640});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(motion.SurfaceX, -1.5);
  EXPECT_EQ(motion.SurfaceY, 2.5);

  // A button event has four words: serial, time, button and state. The last is left out, and the
  // error has to name that field.
  fc.SendWords(ptr->ID(), 3, {1, 2, ButtonLeft});
  auto st = fc.display->Dispatch();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wayland: wl_pointer.button: failed to decode state: wayland: unexpected end of message");

  // The repeat rate and delay are the defaults, as no repeat_info event has been sent.
  EXPECT_EQ(kb->RepeatRate(), 25);
  EXPECT_EQ(kb->RepeatDelay(), 400);
  Encoder enter;
  enter.PutUint32(1);
  enter.PutUint32(9);
  // Nine bytes are not a whole number of 32-bit key codes. The enter event must still be accepted
  // and set the focus.
  enter.PutArray(std::vector<uint8_t>(9, 1));
  fc.Send(kb->ID(), 1, enter);
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(kb->FocusedSurface(), 9u);
  fc.SendWords(kb->ID(), 2, {2, 9});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(kb->FocusedSurface(), 0u);
  KeyboardModifiersEvent mods;
  kb->SetModifiersHandler([&](const KeyboardModifiersEvent& e) { mods = e; });
  // The words are serial, depressed, latched, locked and group. Distinct values in depressed and
  // locked would reveal fields read from the wrong place.
  fc.SendWords(kb->ID(), 4, {3, 0x45, 0, 0x12, 0});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(mods.ModsDepressed, 0x45u);
  EXPECT_EQ(mods.ModsLocked, 0x12u);
  fc.SendWords(kb->ID(), 0, {1, 4096});  // a keymap without its descriptor
  st = fc.display->Dispatch();
  ASSERT_FALSE(st.has_value());
  // Only the start of the message is compared, since the tail depends on the error from the
  // descriptor lookup.
  EXPECT_EQ(st.error().Message().rfind("wayland: wl_keyboard.keymap: failed to get fd: ", 0), 0u);

  int cancels = 0;
  TouchUpEvent up;
  touch->SetCancelHandler([&] { ++cancels; });
  touch->SetUpHandler([&](const TouchUpEvent& e) { up = e; });
  fc.SendWords(touch->ID(), 5, {1});  // shape: ignored
  fc.SendWords(touch->ID(), 6, {1});  // orientation: ignored
  // The words are serial, time and touch id. The id is signed, so -2 must come back as -2 and not
  // as a large unsigned number.
  fc.SendWords(touch->ID(), 1, {4, 5, static_cast<uint32_t>(-2)});
  fc.SendWords(touch->ID(), 4, {});
  ASSERT_TRUE(fc.display->Dispatch().has_value());
  EXPECT_EQ(up.ID, -2);
  EXPECT_EQ(cancels, 1);
}

// A 2 by 2 frame at 4 bytes a pixel needs 16 bytes, so 15 are refused, and so is a width of 0.
TEST(Shm, PresentAttachesAFrameInTheCompositorsByteOrder) {
  FakeCompositor fc;
  auto comp = NewWlCompositor(*fc.display, fc.display->AllocID());
  auto surface = *comp->CreateSurface();
  ShmPresenter presenter(*fc.display, fc.display->AllocID());
  EXPECT_FALSE(presenter.Present(*surface, std::vector<uint8_t>(15), 2, 2).has_value());  // short
  EXPECT_FALSE(presenter.Present(*surface, {}, 0, 2).has_value());
  fc.Requests();

  std::vector<uint8_t> frame = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255};
  ASSERT_TRUE(presenter.Present(*surface, frame, 2, 2).has_value());
  auto reqs = fc.Requests();
  ASSERT_EQ(fc.receivedFDs.size(), 1u);
  // create_pool, two create_buffer, attach, damage_buffer, commit
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].Opcode, surfaceAttach);
  EXPECT_EQ(reqs[5].Opcode, surfaceCommit);
  uint32_t buffer, first_created;
  // The first word of attach is the buffer id, and the first word of create_buffer is the new id.
  // Equal values mean the first buffer created is the one shown first.
  std::memcpy(&buffer, reqs[3].Args.data(), 4);
  std::memcpy(&first_created, reqs[1].Args.data(), 4);
  EXPECT_EQ(buffer, first_created);
  // The pool holds two buffers of 16 bytes, hence 32. The frame is read from its first half, where
  // red and blue have changed places: the pixel 10, 20, 30, 255 is stored as 30, 20, 10, 255.
  void* map = ::mmap(nullptr, 32, PROT_READ, MAP_SHARED, fc.receivedFDs[0], 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<uint8_t> got(static_cast<uint8_t*>(map), static_cast<uint8_t*>(map) + 16);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 30, 20, 10, 255}));
  ::munmap(map, 32);

  // The next frame goes to the other buffer while the first is held.
  ASSERT_TRUE(presenter.Present(*surface, frame, 2, 2).has_value());
  reqs = fc.Requests();
  // The pool and buffers are reused at an unchanged size, which leaves attach, damage_buffer and
  // commit. No release event was sent, so the first buffer still belongs to the compositor.
  ASSERT_EQ(reqs.size(), 3u);
  uint32_t second;
  std::memcpy(&second, reqs[0].Args.data(), 4);
  EXPECT_NE(second, buffer);
}

// Every resize replaces the pool and its two buffers. Once the compositor has deleted
// their ids they leave the connection's table: a window resized again and again keeps no
// trace of the buffers it had.
TEST(Shm, ResizedFramesLeaveNoObjectsBehind) {
  FakeCompositor fc;
  auto comp = NewWlCompositor(*fc.display, fc.display->AllocID());
  auto surface = *comp->CreateSurface();
  const ObjectID shm = fc.display->AllocID();
  ShmPresenter presenter(*fc.display, shm);
  std::set<uint32_t> pools, buffers;  // what the client made
  // The compositor's part: every pool and buffer destroyed is deleted.
  auto answer = [&] {
    for (const Message& m : fc.Requests()) {
      uint32_t first = 0;
      // Requests such as destroy carry no arguments, so the first word is copied only when there
      // is one. For both create requests it is the new object's id.
      if (m.Args.size() >= 4) std::memcpy(&first, m.Args.data(), 4);
      if (m.ObjectID == shm && m.Opcode == shmCreatePool) {
        pools.insert(first);
      } else if (pools.contains(m.ObjectID) && m.Opcode == shmPoolCreateBuffer) {
        buffers.insert(first);
      } else if ((pools.contains(m.ObjectID) && m.Opcode == shmPoolDestroy) ||
                 (buffers.contains(m.ObjectID) && m.Opcode == bufferDestroy)) {
        fc.SendWords(1, displayEventDeleteID, {m.ObjectID});
      }
    }
    // The descriptors received with the pools belong to the test, and closing them here keeps 200
    // rounds from piling them up.
    for (int fd : fc.receivedFDs) ::close(fd);
    fc.receivedFDs.clear();
    return fc.display->Dispatch();
  };
  size_t settled = 0;
  for (int i = 0; i < 200; ++i) {
    // The size alternates between 2 by 3 and 3 by 2. Both take 24 bytes, so a presenter that
    // compared only byte counts would miss the resize.
    const int64_t w = 2 + i % 2, h = 3 - i % 2;
    ASSERT_TRUE(presenter.Present(*surface, std::vector<uint8_t>(static_cast<size_t>(w * h * 4)), w, h).has_value());
    ASSERT_TRUE(answer().has_value());
    // The count after ten frames is the baseline; the 190 frames that follow must not raise it.
    if (i == 9) settled = fc.display->ObjectCount();
  }
  EXPECT_EQ(fc.display->ObjectCount(), settled);
  EXPECT_LE(fc.display->DeletedIDs().size(), Display::kKeptDeletedIDs);
}

// A configure is answered by what the surface shows: at once (with a commit of its own
// only before any frame), or held for the frame of the size it asks for.
TEST(ConfigureGate, HoldsASizeChangeForItsFrame) {
  using Answer = ConfigureGate::Answer;
  ConfigureGate gate;
  gate.Toplevel(0, 0);
  EXPECT_EQ(gate.Configure(1), Answer::AckAndCommit);  // nothing shown yet
  EXPECT_EQ(gate.Frame(400, 300), std::nullopt);
  gate.Toplevel(400, 300);
  EXPECT_EQ(gate.Configure(2), Answer::Ack);  // the size shown
  gate.Toplevel(0, 0);
  EXPECT_EQ(gate.Configure(3), Answer::Ack);  // the client's choice
  gate.Toplevel(320, 200);
  EXPECT_EQ(gate.Configure(4), Answer::Hold);
  EXPECT_EQ(gate.Frame(400, 300), std::nullopt);  // a frame of the old size carries nothing
  gate.Toplevel(300, 100);
  EXPECT_EQ(gate.Configure(5), Answer::Hold);     // replaces 4
  EXPECT_EQ(gate.Frame(320, 200), std::nullopt);
  // Only the latest held serial is returned. Acknowledging 5 covers 4 as well, so the 320 by 200
  // frame before it had nothing to answer.
  EXPECT_EQ(gate.Frame(300, 100), 5u);
  EXPECT_EQ(gate.Frame(300, 100), std::nullopt);  // acknowledged once
  gate.Toplevel(640, 480);
  EXPECT_EQ(gate.Configure(6), Answer::Hold);
  gate.Toplevel(0, 0);
  EXPECT_EQ(gate.Configure(7), Answer::Ack);  // leaving the size to the client drops the held one
  EXPECT_EQ(gate.Frame(640, 480), std::nullopt);
}

// A fullscreen request that comes while an acknowledged configure waits for the commit
// of its frame is sent again after that commit, and only the latest; one that comes
// while nothing waits, or a configure is held, is sent once.
TEST(ConfigureGate, SendsAgainAStateRequestThatCameBeforeTheCommit) {
  ConfigureGate gate;
  std::vector<bool> sent;
  auto send = [&](bool on) { sent.push_back(on); };
  // A request is passed to send at once in every case; the gate decides only whether Committed
  // repeats it.
  gate.StateRequest(true, send);  // before the first commit: nothing acknowledged
  gate.Committed(send);
  EXPECT_EQ(sent, std::vector<bool>{true});
  gate.Toplevel(320, 200);
  EXPECT_EQ(gate.Configure(1), ConfigureGate::Answer::AckAndCommit);
  gate.StateRequest(false, send);
  gate.StateRequest(true, send);
  gate.StateRequest(false, send);
  EXPECT_EQ(sent, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(gate.Frame(320, 200), std::nullopt);
  gate.Committed(send);
  // Three requests came while configure 1 waited for its commit. The commit repeats just the last,
  // false, which adds one entry to the four already sent.
  EXPECT_EQ(sent, (std::vector<bool>{true, false, true, false, false}));
  gate.Committed(send);  // sent again once
  gate.Toplevel(400, 300);
  EXPECT_EQ(gate.Configure(2), ConfigureGate::Answer::Hold);
  gate.StateRequest(true, send);  // the compositor has not seen an acknowledgement
  EXPECT_EQ(gate.Frame(400, 300), 2u);
  gate.StateRequest(false, send);  // between the acknowledgement and the commit
  gate.Committed(send);
  // The true sent while configure 2 was held is not repeated. The false that came after Frame
  // returned serial 2 is, which gives the closing true, false, false.
  EXPECT_EQ(sent, (std::vector<bool>{true, false, true, false, false, true, false, false}));
}

}  // namespace
}  // namespace orvane::platform::wayland
