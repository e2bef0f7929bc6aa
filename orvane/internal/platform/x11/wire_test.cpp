/*
 * Feeds hand-built byte sequences and small tables to the X11 decoding, authority, setup, event,
 * keyboard and scale functions, and compares the decoded fields or the error with values worked
 * out by hand. AuthEntryBytes and XIEvent build authority entries and touch events here, while the
 * fake server's helpers supply setup replies and 32-byte packets. Tests share no objects and can
 * run in any order; the one process-wide setting they change is XAUTHORITY, which is unset again.
 * The last test differs: it replays files from disk through the fuzz bodies and relies on those to
 * notice trouble.
 */
#include "orvane/internal/platform/x11/wire.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/process.h"
#include "orvane/internal/platform/x11/connection.h"
#include "orvane/internal/platform/x11/fake_server.h"
#include "orvane/internal/platform/x11/fuzz/targets.h"
#include "orvane/internal/platform/x11/platform.h"

namespace orvane::platform::x11 {
namespace {

// Both decoders read the same five bytes. With no order given, the first byte is the low one, so
// 1, 2 becomes 0x0201; MSBFirst turns 1, 2, 3, 4 into 0x01020304.
TEST(DecoderTest, ReadsInByteOrderAndStopsAtTheEnd) {
  const std::vector<uint8_t> b = {1, 2, 3, 4, 5};
  Decoder le(b);
  EXPECT_EQ(*le.Uint16(), 0x0201);
  EXPECT_EQ(*le.Uint16(), 0x0403);
  // One byte is left, too few for a Uint16. The read must leave the offset at 4, or the Uint8 read
  // below would not find the 5.
  auto past = le.Uint16();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), ErrUnexpectedEOF);
  EXPECT_EQ(le.Offset(), 4u);  // a failed read consumes nothing
  EXPECT_EQ(*le.Uint8(), 5);
  Decoder be(b, ByteOrder::MSBFirst);
  EXPECT_EQ(*be.Uint32(), 0x01020304u);
  EXPECT_FALSE(be.Bytes(2));
}

// The last colon separates host from display, so "a:b:1" gives host "a:b" and display 1. The
// screen after the dot is optional and defaults to 0, but once a colon or dot is there, what
// follows must be a number.
TEST(DisplayTest, ParsesDisplayStrings) {
  struct Case {
    const char* in;
    bool ok;
    std::string host;
    int64_t display, screen;
  } cases[] = {
      {":0", true, "", 0, 0},          {":1.2", true, "", 1, 2},      {"host:3", true, "host", 3, 0},
      {"a:b:1", true, "a:b", 1, 0},    {"nocolon", false, "", 0, 0}, {":x", false, "", 0, 0},
      {":0.y", false, "", 0, 0},       {":", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    auto d = parseDisplay(c.in);
    ASSERT_EQ(d.has_value(), c.ok) << c.in;
    // A rejected string has no parsed value, so the loop must move on before the dereferences
    // below; the remaining columns of such rows are just fillers.
    if (!c.ok) {
      EXPECT_EQ(d.error(), ErrInvalidDisplay);
      continue;
    }
    EXPECT_EQ(d->Host, c.host) << c.in;
    EXPECT_EQ(d->Display, c.display) << c.in;
    EXPECT_EQ(d->Screen, c.screen) << c.in;
  }
}

// Builds one authority entry: the family, three length-prefixed strings, then length-prefixed data
// filled with 0xAB. All 16-bit numbers are big-endian whatever the host's order. Lengths are not
// limited here, so callers can build entries that the parser must refuse.
std::vector<uint8_t> AuthEntryBytes(uint16_t family, std::string_view addr, std::string_view num,
                                    std::string_view name, size_t data_len) {
  std::vector<uint8_t> out;
  // High byte first: 256 is written as 1, 0. Values above 65535 would lose their upper bits.
  auto u16 = [&](size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  auto field = [&](std::string_view s) {
    u16(s.size());
    out.insert(out.end(), s.begin(), s.end());
  };
  u16(family);
  field(addr);
  field(num);
  field(name);
  u16(data_len);
  out.insert(out.end(), data_len, 0xAB);
  return out;
}

// A file may stop after a whole entry or after exactly two more bytes, which count as a family
// with nothing behind it. One or three trailing bytes make the whole file invalid, even though the
// first entry was complete. The size limits are tested on both sides: strings of 1024 and data of
// 256 bytes pass, one byte more fails.
TEST(AuthFileTest, ParsesEntriesAndRejectsBrokenFiles) {
  const std::vector<uint8_t> one = AuthEntryBytes(FamilyLocal, "box", "0", "MIT-MAGIC-COOKIE-1", 16);
  // Takes the first vector by value, so the shared entry stays unchanged for the following rows.
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int entries;  // -1: invalid
  } cases[] = {
      {"ends after a whole entry", one, 1},
      {"ends after the next family", cat(one, {0x01, 0x00}), 1},
      {"ends inside a length", cat(one, {0x01}), -1},
      {"ends inside the next family", cat(one, {0x01, 0x00, 0x00}), -1},
      {"string of 1024", AuthEntryBytes(0, std::string(1024, 'a'), "0", "n", 256), 1},
      {"string of 1025", AuthEntryBytes(0, std::string(1025, 'a'), "0", "n", 1), -1},
      {"data of 257", AuthEntryBytes(0, "a", "0", "n", 257), -1},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    auto e = parseAuthFile(c.bytes);
    // A negative count means the parse must fail as a whole, with no partial list. The assertions
    // stop the test before the size of a missing result is read.
    if (c.entries < 0) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error(), ErrInvalidAuthFile) << c.name;
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(static_cast<int>(e->size()), c.entries) << c.name;
    }
  }
}

TEST(AuthFileTest, MatchesEntriesByDisplayAndHost) {
  char self[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps a terminating zero even if the name
  // is cut, so it can be used as a C string in the table.
  gethostname(self, sizeof self - 1);
  // The display number must match first, whatever the family. After that a wildcard entry matches
  // any address, and an Internet entry needs the requested host's name, or this machine's own name
  // for a local connection. A local-family entry serves local connections even under another
  // address, but not the host "remote".
  struct Case {
    const char* host;
    AuthEntry entry;
    bool match;
  } cases[] = {
      {"", {FamilyLocal, "elsewhere", "0", "", {}}, true},
      {"", {FamilyLocalHost, "", "0", "", {}}, true},
      {"localhost", {FamilyWild, "", "0", "", {}}, true},
      {"", {FamilyLocal, "", "1", "", {}}, false},  // other display
      {"", {FamilyInternet, self, "0", "", {}}, true},
      {"", {FamilyInternet, "not-this-host", "0", "", {}}, false},
      {"remote", {FamilyInternet, "remote", "0", "", {}}, true},
      {"remote", {FamilyLocal, "other", "0", "", {}}, false},
      {"remote", {FamilyWild, "other", "0", "", {}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesAuthEntry(c.host, "0", c.entry), c.match) << c.host << " " << c.entry.Address;
  }
}

// Both entries fit display 7, so only file order can decide between them. getAuth hands back an
// entry even when nothing matches or the file is missing; only readAuthFile reports
// ErrNoAuthority.
TEST(AuthFileTest, FirstMatchingEntryWinsAndMissingFileIsNoFailure) {
  base::testing::TempDir dir;
  auto a = AuthEntryBytes(FamilyLocal, "x", "7", "FIRST", 4);
  auto b = AuthEntryBytes(FamilyLocal, "x", "7", "SECOND", 4);
  a.insert(a.end(), b.begin(), b.end());
  const std::string path = dir.Path() + "/auth";
  ASSERT_TRUE(base::testing::WriteFile(path, std::string(a.begin(), a.end())));
  setenv("XAUTHORITY", path.c_str(), 1);
  EXPECT_EQ(getAuth("", "7").Name, "FIRST");
  EXPECT_EQ(getAuth("", "8").Name, "");
  setenv("XAUTHORITY", (dir.Path() + "/missing").c_str(), 1);
  EXPECT_EQ(readAuthFile().error(), ErrNoAuthority);
  EXPECT_EQ(getAuth("", "7").Name, "");
  // The environment belongs to the whole process, so the path must not stay set for tests that run
  // later.
  unsetenv("XAUTHORITY");
}

// The request is a 12-byte header followed by name and data, each padded to a multiple of four.
// Names of 17 and 18 bytes need 3 and 2 bytes of padding, so both requests come to 48 bytes. The
// header holds the unpadded lengths: 19 at byte 6 and 16 at byte 8.
TEST(SetupTest, RequestLayout) {
  const std::vector<uint8_t> data(16, 0xCD);
  const std::vector<uint8_t> req = buildSetupRequest(ByteOrder::LSBFirst, "XDM-AUTHORIZATION-1", data);
  ASSERT_EQ(buildSetupRequest(ByteOrder::LSBFirst, "MIT-MAGIC-COOKIE-", data).size(), 48u);  // 12+17+3+16
  EXPECT_EQ(buildSetupRequest(ByteOrder::LSBFirst, std::string(18, 'n'), data).size(), 48u);  // 12+18+2+16
  EXPECT_EQ(req[0], 'l');
  EXPECT_EQ(req[2], 11);
  EXPECT_EQ(req[6], 19);
  EXPECT_EQ(req[8], 16);
  EXPECT_EQ(buildSetupRequest(ByteOrder::LSBFirst, "", {}).size(), 12u);
}

TEST(SetupTest, ParsesSuccessAndFailures) {
  auto ok = parseSetupResponse(ByteOrder::LSBFirst, testing::SetupReply());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Vendor, "Fake");
  EXPECT_EQ(ok->ResourceIDBase, testing::kIDBase);
  EXPECT_EQ(ok->MinKeycode, 8);
  ASSERT_EQ(ok->Screens.size(), 1u);
  EXPECT_EQ(ok->Screens[0].Root, testing::kRoot);
  ASSERT_EQ(ok->Screens[0].Depths.at(0).Visuals.size(), 1u);
  EXPECT_EQ(ok->Screens[0].Depths[0].Visuals[0].RedMask, 0xFF0000u);
  EXPECT_EQ(ok->PixmapFormats.size(), 2u);

  // Every prefix of a success reply is refused cleanly.
  const std::vector<uint8_t> full = testing::SetupReply();
  // Starts at 8 because a reply shorter than its fixed head gives ErrInvalidSetup instead, as the
  // two-byte reply below does. Steps of 3 make the cut fall at every alignment within a four-byte
  // word: 8, 11, 14, 17 and so on.
  for (size_t n = 8; n < full.size(); n += 3) {
    auto cut = parseSetupResponse(ByteOrder::LSBFirst, std::span(full).first(n));
    ASSERT_FALSE(cut) << n;
    EXPECT_EQ(cut.error(), ErrUnexpectedEOF);
  }
  // Counts far beyond the bytes (255 screens) allocate nothing large and fail.
  std::vector<uint8_t> many = full;
  many[28] = 255;
  EXPECT_FALSE(parseSetupResponse(ByteOrder::LSBFirst, many));

  // Status 0 is a refusal. Byte 1 gives the reason's length, 5, and byte 6 the 2 four-byte words
  // that follow, so the three padding bytes after "nope!" must not reach the message.
  std::vector<uint8_t> refused = {0, 5, 11, 0, 0, 0, 2, 0, 'n', 'o', 'p', 'e', '!', 0, 0, 0};
  EXPECT_EQ(parseSetupResponse(ByteOrder::LSBFirst, refused).error().Message(), "x11: connection setup failed: nope!");
  EXPECT_EQ(parseSetupResponse(ByteOrder::LSBFirst, std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}).error(),
            ErrSetupAuthenticate);
  EXPECT_EQ(parseSetupResponse(ByteOrder::LSBFirst, std::vector<uint8_t>{1, 0}).error(), ErrInvalidSetup);
}

TEST(ErrorTest, ProtocolErrorText) {
  // The second word packs the minor opcode into its low 16 bits and the major opcode above them,
  // so 18 shifted by 16 reads back as major 18, minor 0.
  const std::vector<uint8_t> p = testing::Packet(0, 3, 7, {42, 0 | 18u << 16});
  const base::Error err = parseError(p);
  EXPECT_EQ(err.Message(), "x11: protocol error: code=3 seq=7 resource=42 major=18 minor=0");
  // The text carries the details of this one error, yet callers can still test for the general
  // kind.
  EXPECT_TRUE(base::Is(err, ErrProtocolError));
}

TEST(KeyboardMappingTest, KeycodeToKeysym) {
  // Keycodes 8 to 255 make 248 rows of two keysyms, plain then shifted. Keycode 38 thus uses
  // indexes 60 and 61.
  KeyboardMapping m{8, 255, 2, {}};
  m.Keysyms.assign(248 * 2, 0);
  auto set = [&](uint8_t k, Keysym plain, Keysym shifted) {
    m.Keysyms[(k - 8) * 2] = plain;
    m.Keysyms[(k - 8) * 2 + 1] = shifted;
  };
  set(38, 'a', 'A');
  set(10, '1', '!');
  set(65, ' ', 0);  // the space bar's "space NoSymbol"
  set(87, 0xFF9C, 0xFFB1);  // KP_End KP_1
  set(47, 0x6D6, 0x6F6);    // Cyrillic_zhe Cyrillic_ZHE
  set(48, 0xE4, 0xC4);      // adiaeresis Adiaeresis
  set(49, 0x1B1, 0x1A1);    // aogonek Aogonek
  set(50, 0x7E1, 0x7C1);    // Greek_alpha Greek_ALPHA
  set(51, 0x1000000 + 0x0561, 0x1000000 + 0x0531);  // Armenian ayb, as Unicode keysyms
  set(52, 0x6C1, 0x6B0);    // Cyrillic_a numerosign: no capital, no letter
  // For letters Shift and Caps Lock cancel out, so both together give 'a'; for '1' Caps Lock has
  // no effect. An empty shifted column falls back to the plain keysym, as the space bar shows.
  // Keycodes below the minimum, here 7 and 0, give 0xFFFFFF.
  struct Case {
    uint8_t code;
    bool shift, caps, num;
    Keysym want;
  } cases[] = {
      {38, false, false, false, 'a'},  {38, false, true, false, 'A'}, {38, true, false, false, 'A'},
      {38, true, true, false, 'a'},    {10, false, true, false, '1'}, {10, true, false, false, '!'},
      {10, true, true, false, '!'},    {7, false, false, false, 0xFFFFFF}, {0, true, false, false, 0xFFFFFF},
      {65, true, false, false, ' '},   {65, true, true, false, ' '},
      // Num Lock picks the keypad's digit, and Shift then its cursor key; other keys ignore it.
      {87, false, false, false, 0xFF9C}, {87, false, false, true, 0xFFB1}, {87, true, false, true, 0xFF9C},
      {87, true, false, false, 0xFFB1},  {87, false, true, true, 0xFFB1},  {38, false, false, true, 'a'},
      // Caps Lock capitalises letters of every alphabet with case.
      {47, false, true, false, 0x6F6}, {47, true, true, false, 0x6D6}, {48, false, true, false, 0xC4},
      {49, false, true, false, 0x1A1}, {50, false, true, false, 0x7C1}, {51, false, true, false, 0x1000531},
      {52, false, true, false, 0x6C1}, {52, true, true, false, 0x6B0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.KeycodeToKeysym(c.code, c.shift, c.caps, c.num), c.want)
        << int(c.code) << " shift " << c.shift << " caps " << c.caps << " num " << c.num;
  }
  // With one keysym per keycode there is no shifted column, so Shift must give the plain one
  // rather than the next key's.
  KeyboardMapping one{8, 255, 1, std::vector<Keysym>(248, 'q')};
  EXPECT_EQ(one.KeycodeToKeysym(20, true, false), Keysym{'q'});
  // The range promises 248 keycodes but the table holds just keycode 8. Keycode 9 would start at
  // index 2, past the end, and must give 0xFFFFFF instead of being read.
  KeyboardMapping short_table{8, 255, 2, {'a', 'A'}};
  EXPECT_EQ(short_table.KeycodeToKeysym(9, false, false), 0xFFFFFFu);
}

TEST(EventTest, DecodesCoreEvents) {
  // 0x82 is key press, 2, with the top bit that X sets on events sent by another client. The bit
  // must be masked off before the type is chosen.
  std::vector<uint8_t> key = testing::Packet(0x82, 38, 5, {1000, 0x100, 0x500, 0});
  key[24] = 7;    // event x
  key[28] = 1;    // state: shift
  auto k = parseEvent(key);
  ASSERT_TRUE(k);
  const auto* press = std::get_if<KeyPressEvent>(&*k);
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(press->Detail, 38);
  EXPECT_EQ(press->EventX, 7);
  EXPECT_EQ(press->State, 1);

  // Type 15 has no structure of its own here, so it is kept as an unknown event. Its data begins
  // right after the type byte, which is why the 9 is at index 0.
  auto u = parseEvent(testing::Packet(15, 9, 1));
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<UnknownEvent>(*u).Type, 15);
  EXPECT_EQ(std::get<UnknownEvent>(*u).Data[0], 9);

  // Coordinates are signed 16-bit values, so 0xFFFF reads as -1. The width's bytes 0x20, 0x03 give
  // 0x0320, which is 800.
  std::vector<uint8_t> cfg = testing::Packet(EventConfigureNotify, 0, 2, {0x500, 0x500, 0});
  cfg[16] = 0xFF;
  cfg[17] = 0xFF;  // x = -1
  cfg[20] = 0x20;
  cfg[21] = 0x03;  // width 800
  auto c = parseEvent(cfg);
  EXPECT_EQ(std::get<ConfigureNotifyEvent>(*c).X, -1);
  EXPECT_EQ(std::get<ConfigureNotifyEvent>(*c).Width, 800);

  // Core events are 32 bytes long; one byte less is refused.
  EXPECT_FALSE(parseEvent(std::vector<uint8_t>(31, 2)));
}

// Both messages carry the protocols atom 100 as their type, so the first data word decides: 101
// asks for the window to be deleted, 102 does not. The differing second byte, 8 or 32, does not
// affect the result.
TEST(EventTest, DeleteWindowMessage) {
  StandardAtoms atoms;
  atoms.WMProtocols = 100;
  atoms.WMDeleteWindow = 101;
  auto ev = parseEvent(testing::Packet(EventClientMessage, 8, 0, {0x500, 100, 101}));
  EXPECT_TRUE(std::get<ClientMessageEvent>(*ev).IsDeleteWindow(atoms));
  ev = parseEvent(testing::Packet(EventClientMessage, 32, 0, {0x500, 100, 102}));
  EXPECT_FALSE(std::get<ClientMessageEvent>(*ev).IsDeleteWindow(atoms));
}

// An XI2 device event: the 80-byte fixed part, then masks and axis values.
std::vector<uint8_t> XIEvent(uint16_t type, uint32_t detail, int32_t event_x_fixed, uint16_t buttons_units,
                             std::vector<uint32_t> valuators, std::vector<std::pair<int32_t, uint32_t>> axes) {
  Encoder e;
  e.PutUint8(35);
  e.PutUint8(131);
  e.PutUint16(1);
  // Placeholder for the length, filled in once the whole event has been written.
  e.PutUint32(0);
  e.PutUint16(type);
  e.PutUint16(2);
  e.PutUint32(0);
  e.PutUint32(detail);
  e.PutUint32(testing::kRoot);
  e.PutUint32(0x500);
  e.PutUint32(0);
  e.PutUint32(0);
  e.PutUint32(0);
  // Positions are 16.16 fixed point: the whole part is in the upper 16 bits, the fraction in the
  // lower.
  e.PutUint32(static_cast<uint32_t>(event_x_fixed));
  e.PutUint32(0);
  // Both mask lengths count four-byte units, not bytes or bits.
  e.PutUint16(buttons_units);
  e.PutUint16(static_cast<uint16_t>(valuators.size()));
  e.PutUint16(2);
  e.PutUint16(0);
  e.PutUint32(0);
  e.PutPadN(20);
  for (int i = 0; i < buttons_units; ++i) e.PutUint32(0);
  for (uint32_t v : valuators) e.PutUint32(v);
  // Each axis value is 32.32 fixed point: a signed whole part, then an unsigned fraction in units
  // of 1/2^32.
  for (auto [i, f] : axes) {
    e.PutUint32(static_cast<uint32_t>(i));
    e.PutUint32(f);
  }
  std::vector<uint8_t> out = e.Take();
  // The length counts only the four-byte words beyond the first 32 bytes, so a bare 80-byte event
  // has 12.
  const uint32_t extra = static_cast<uint32_t>((out.size() - 32) / 4);
  std::memcpy(out.data() + 4, &extra, 4);
  return out;
}

TEST(XInput2Test, ParsesDeviceEvents) {
  GenericEvent g;
  // 100 * 65536 + 0x8000 is 100.5. Mask 0x05 has bits 0 and 2 set, so two axis values follow: 3
  // plus half, and -2. One unit of buttons yields four mask bytes.
  g.Data = XIEvent(XITouchBegin, 7, 100 * 65536 + 0x8000, 1, {0x05}, {{3, 0x80000000u}, {-2, 0}});
  auto ev = ParseXIDeviceEvent(g);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->Detail, 7u);
  EXPECT_DOUBLE_EQ(ev->EventX, 100.5);
  EXPECT_EQ(ev->ButtonsMask.size(), 4u);
  ASSERT_EQ(ev->AxisValues.size(), 2u);
  EXPECT_DOUBLE_EQ(ev->AxisValues[0], 3.5);
  EXPECT_DOUBLE_EQ(ev->AxisValues[1], -2);

  g.Data = XIEvent(XITouchEnd, 1, -65536, 0, {}, {});
  ASSERT_EQ(g.Data.size(), 80u);
  ev = ParseXIDeviceEvent(g);
  ASSERT_TRUE(ev);
  EXPECT_DOUBLE_EQ(ev->EventX, -1);
  EXPECT_TRUE(ev->AxisValues.empty());

  // A mask claiming 32 axes with one value present yields one value, not 32.
  g.Data = XIEvent(XITouchUpdate, 1, 0, 0, {0xFFFFFFFF}, {{9, 0}});
  ev = ParseXIDeviceEvent(g);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->AxisValues.size(), 1u);

  // 60 bytes is less than the 80-byte fixed part, so the event is refused before its fields are
  // read.
  g.Data.assign(60, 0);
  EXPECT_EQ(ParseXIDeviceEvent(g).error().Message(), "xinput2: device event too short (60 bytes)");
}

TEST(InputTest, KeycodeTableAndText) {
  struct Case {
    uint8_t code;
    hessel::Key key;
  } cases[] = {
      {9, hessel::Key::Escape},   {10, hessel::Key::k1},       {19, hessel::Key::k0},
      {24, hessel::Key::Q},       {38, hessel::Key::A},        {50, hessel::Key::LeftShift},
      {58, hessel::Key::M},       {67, hessel::Key::F1},       {76, hessel::Key::F10},
      {90, hessel::Key::Numpad0}, {96, hessel::Key::F12},      {104, hessel::Key::Enter},
      {119, hessel::Key::Delete}, {134, hessel::Key::RightSuper}, {94, hessel::Key::Unknown},
      {107, hessel::Key::Unknown}, {255, hessel::Key::Unknown},
  };
  // The lookup takes the keycode alone, with no keyboard mapping; codes without an entry give
  // Unknown, up to 255.
  for (const Case& c : cases) EXPECT_EQ(x11KeycodeToKey(c.code), c.key) << int(c.code);
  EXPECT_EQ(KeysymToString('A'), U"A");
  // Latin-1 keysyms equal their code points. Others can be written as 0x1000000 plus the code
  // point, but a surrogate such as 0xD800 is no character and becomes U+FFFD.
  EXPECT_EQ(KeysymToString(0xE9), U"\u00E9");
  EXPECT_EQ(KeysymToString(0x1000000 + 0x20AC), U"\u20AC");
  EXPECT_EQ(KeysymToString(0x1000000 + 0xD800), U"\uFFFD");
  EXPECT_EQ(KeysymToString(0xFF0D), U"");  // Return
  EXPECT_EQ(KeysymToString(0xFF8D), U"");  // keypad Enter
  // The keypad's characters, and the national sets' keysyms by their characters.
  const std::pair<Keysym, std::u32string> typed[] = {
      {0xFFB0, U"0"},      {0xFFB9, U"9"},      {0xFFAE, U"."},      {0xFFAA, U"*"},      {0xFFAF, U"/"},
      {0xFFBD, U"="},      {0xFF80, U" "},      {0xFF9C, U""},       {0xFF95, U""},       {0x1A1, U"\u0104"},
      {0x1E8, U"\u010D"}, {0x1FF, U"\u02D9"}, {0x2A6, U"\u0124"}, {0x2A5, U""},        {0x3A2, U"\u0138"},
      {0x3F9, U"\u0173"}, {0x5AC, U"\u060C"}, {0x5C1, U"\u0621"}, {0x5F2, U"\u0652"}, {0x6A3, U"\u0451"},
      {0x6AD, U"\u0491"}, {0x6B0, U"\u2116"}, {0x6BD, U"\u0490"}, {0x6B3, U"\u0401"}, {0x6C0, U"\u044E"},
      {0x6C1, U"\u0430"}, {0x6DF, U"\u044A"}, {0x6E0, U"\u042E"}, {0x6FF, U"\u042A"}, {0x6D6, U"\u0436"},
      {0x7A1, U"\u0386"}, {0x7B6, U"\u0390"}, {0x7C1, U"\u0391"}, {0x7D2, U"\u03A3"}, {0x7D3, U""},
      {0x7D9, U"\u03A9"}, {0x7F2, U"\u03C3"}, {0x7F3, U"\u03C2"}, {0x7F9, U"\u03C9"}, {0xCE0, U"\u05D0"},
      {0xCFA, U"\u05EA"}, {0xDA1, U"\u0E01"}, {0xDDF, U"\u0E3F"}, {0xDF9, U"\u0E59"}, {0x13BD, U"\u0153"},
      {0x20AC, U"\u20AC"}, {0xFE50, U""},  // dead_grave
  };
  for (const auto& [keysym, text] : typed) EXPECT_EQ(KeysymToString(keysym), text) << std::hex << keysym;
}

// A usable Xft.dpi decides alone, divided by 96: 144 gives 1.5. Otherwise the screen does: 3840
// pixels over 600 mm is about 162.6 dpi, or 1.69, which becomes 1.75 in quarter steps. A value of
// 40 is too low to use and falls through to the screen. A width of 0 mm gives 1, and the resource
// name is case-sensitive.
TEST(ScaleTest, ResourceDatabaseAndScreenSize) {
  struct Case {
    const char* resources;
    uint16_t px, mm;
    double want;
  } cases[] = {
      {"Xft.dpi:\t144\n", 1920, 530, 1.5},
      {"Xft.dpi: 120", 1920, 530, 1.25},
      {"Xft.dpi: 40\n", 3840, 600, 1.75},
      {"", 1920, 530, 1},
      {"", 3840, 340, 3},
      {"", 3840, 600, 1.75},
      {"", 3840, 0, 1},
      {"  Xft.dpi:   192  \nother: 1", 100, 0, 2},
      {"Xft.dpi:\nxft.dpi: 192\n", 100, 0, 1},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(scaleFromScreen(c.resources, c.px, c.mm), c.want) << c.resources;
}

}  // namespace
}  // namespace orvane::platform::x11

namespace orvane::platform::x11 {
namespace {

// Inputs saved by the fuzz targets (testdata/fuzz/<target>/) replay through the same
// bodies the fuzzer runs.
TEST(FuzzRegressionTest, SavedInputsReplayCleanly) {
  const std::pair<const char*, void (*)(std::span<const uint8_t>)> targets[] = {
      {"setup_reply", fuzz::SetupReply},
      {"authority_file", fuzz::AuthorityFile},
      {"server_stream", fuzz::ServerStream},
      {"xi_device_event", fuzz::XIDeviceEvent},
  };
  int replayed = 0;
  for (const auto& [name, run] : targets) {
    const std::filesystem::path dir = std::filesystem::path(TESTDATA_DIR) / "fuzz" / name;
    // A target without saved inputs is skipped; the count at the end guards against all of them
    // being skipped.
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration. Binary mode
      // above keeps the bytes as they were saved.
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Names the input file in the report if an expectation fails inside the body, which returns
      // no result of its own.
      SCOPED_TRACE(entry.path().string());
      run(bytes);
      ++replayed;
    }
  }
  // Without this a wrong TESTDATA_DIR would let the test pass having run nothing.
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace orvane::platform::x11
