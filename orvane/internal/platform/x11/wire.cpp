/*
 * Converts between X11 wire bytes and values, and prepares what a client needs to open a
 * connection. Decoder and Encoder apply the byte order, and the setup code is built on them.
 * parseDisplay splits the display string; getAuth reads the authority file and picks the entry for
 * a host and display, whose name and data fit buildSetupRequest. The server's answer goes to
 * parseSetupResponse, whose nested parsers share one Decoder, so the order of their reads is the
 * wire layout and must not change. Malformed input comes back as an error value.
 */
#include "orvane/internal/platform/x11/wire.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvane::platform::x11 {

// ---- Decoder / Encoder ----

base::Result<uint8_t> Decoder::Uint8() {
  if (Remaining() < 1) return ErrUnexpectedEOF;
  return buf_[offset_++];
}

// The bytes 0B 00 read as 11 in LSBFirst order and as 2816 in MSBFirst.
base::Result<uint16_t> Decoder::Uint16() {
  if (Remaining() < 2) return ErrUnexpectedEOF;
  const uint8_t* p = buf_.data() + offset_;
  offset_ += 2;
  if (order_ == ByteOrder::MSBFirst) return static_cast<uint16_t>(p[0] << 8 | p[1]);
  return static_cast<uint16_t>(p[1] << 8 | p[0]);
}

base::Result<int16_t> Decoder::Int16() {
  auto v = Uint16();
  if (!v) return v.error();
  // Keeps the bit pattern: 0xFFFF becomes -1.
  return static_cast<int16_t>(*v);
}

base::Result<uint32_t> Decoder::Uint32() {
  if (Remaining() < 4) return ErrUnexpectedEOF;
  const uint8_t* p = buf_.data() + offset_;
  offset_ += 4;
  if (order_ == ByteOrder::MSBFirst) {
    // Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}

base::Result<int32_t> Decoder::Int32() {
  auto v = Uint32();
  if (!v) return v.error();
  return static_cast<int32_t>(*v);
}

base::Status Decoder::Skip(size_t n) {
  // Compares n with what is left instead of adding it to the offset, so a huge n cannot wrap round
  // and pass.
  if (Remaining() < n) return ErrUnexpectedEOF;
  offset_ += n;
  return base::Ok();
}

// Returns a copy, which stays valid after the received buffer is gone.
base::Result<std::vector<uint8_t>> Decoder::Bytes(size_t n) {
  if (Remaining() < n) return ErrUnexpectedEOF;
  std::vector<uint8_t> out(buf_.begin() + static_cast<ptrdiff_t>(offset_),
                           buf_.begin() + static_cast<ptrdiff_t>(offset_ + n));
  offset_ += n;
  return out;
}

// Takes exactly n bytes, any NUL among them included.
base::Result<std::string> Decoder::String(size_t n) {
  if (Remaining() < n) return ErrUnexpectedEOF;
  std::string out(reinterpret_cast<const char*>(buf_.data() + offset_), n);
  offset_ += n;
  return out;
}

void Encoder::PutUint16(uint16_t v) {
  if (order_ == ByteOrder::MSBFirst) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  } else {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
  }
}

// Writes in the Encoder's own order. Both bytes must exist already, since at() throws past the
// end.
void Encoder::PatchUint16(size_t offset, uint16_t v) {
  const bool msb = order_ == ByteOrder::MSBFirst;
  buf_.at(offset) = static_cast<uint8_t>(msb ? v >> 8 : v);
  buf_.at(offset + 1) = static_cast<uint8_t>(msb ? v : v >> 8);
}

void Encoder::PutUint32(uint32_t v) {
  if (order_ == ByteOrder::MSBFirst) {
    // The counter is signed so that it can drop to -8 and end the loop.
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  } else {
    for (int shift = 0; shift <= 24; shift += 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  }
}

// ---- Display string ----

namespace {

// Accepts only text that is a decimal number to its last character: "1x", "+1", " 1" and values
// beyond 64 bits fail, while "-1" passes. On failure out may already have been changed, as "1x"
// stores 1.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

// "localhost:10.0" gives host "localhost", display 10, screen 0, and ":0" gives an empty host.
// Splitting at the last colon keeps colons inside the host: "::1:0" has the host "::1".
base::Result<DisplayName> parseDisplay(std::string_view display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return ErrInvalidDisplay;
  DisplayName out;
  out.Host = std::string(display.substr(0, colon));
  std::string_view rest = display.substr(colon + 1);
  std::string_view number = rest;
  std::string_view screen = "0";
  // Without a dot the screen stays "0". A dot with nothing after it leaves an empty screen, which
  // ParseInt rejects.
  if (const size_t dot = rest.find('.'); dot != std::string_view::npos) {
    number = rest.substr(0, dot);
    screen = rest.substr(dot + 1);
  }
  if (!ParseInt(number, out.Display) || !ParseInt(screen, out.Screen)) return ErrInvalidDisplay;
  return out;
}

// ---- Authority file ----

std::string getAuthFilePath() {
  if (const char* x = std::getenv("XAUTHORITY"); x != nullptr && *x != '\0') return x;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.Xauthority";
  }
  return "";
}

namespace {

// Limits for the length fields in the file; a larger value makes the whole file invalid before any
// of the field is read.
constexpr size_t kMaxAuthString = 1024;
constexpr size_t kMaxAuthData = 256;

// A reader over the file's bytes that tells a clean end (nothing of the item read) from
// a cut (part of it read).
class AuthReader {
 public:
  explicit AuthReader(std::span<const uint8_t> data) : data_(data) {}
  bool AtEnd() const { return pos_ == data_.size(); }

  // Big-endian, whatever the connection uses.
  base::Result<uint16_t> Length() {
    // The subtraction cannot wrap, because pos_ moves only after a check and so never passes the
    // end.
    if (data_.size() - pos_ < 2) return ErrInvalidAuthFile;
    const uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // Reads a length and then that many bytes, and returns a view into the file's bytes, not a copy.
  // On failure the length may already be consumed, so the reader cannot retry the field.
  base::Result<std::span<const uint8_t>> Field(size_t limit) {
    auto n = Length();
    if (!n) return n.error();
    if (*n > limit || data_.size() - pos_ < *n) return ErrInvalidAuthFile;
    auto out = data_.subspan(pos_, *n);
    pos_ += *n;
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

std::string AsString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace

// An entry is a two-byte family followed by address, number, name and data, each with its own
// two-byte length. Any malformed field returns an error and discards the entries read before it.
base::Result<std::vector<AuthEntry>> parseAuthFile(std::span<const uint8_t> data) {
  AuthReader r(data);
  std::vector<AuthEntry> entries;
  while (true) {
    // A clean end between entries or right after a whole field ends the file; the entry
    // under way is dropped.
    if (r.AtEnd()) return entries;
    AuthEntry e;
    // One stray byte at the end is not a clean end, so it fails here.
    auto family = r.Length();
    if (!family) return family.error();
    e.Family = *family;
    if (r.AtEnd()) return entries;
    auto address = r.Field(kMaxAuthString);
    if (!address) return address.error();
    e.Address = AsString(*address);
    if (r.AtEnd()) return entries;
    auto number = r.Field(kMaxAuthString);
    if (!number) return number.error();
    e.Number = AsString(*number);
    if (r.AtEnd()) return entries;
    auto name = r.Field(kMaxAuthString);
    if (!name) return name.error();
    e.Name = AsString(*name);
    // Ending here drops the entry, but an entry with empty data still has its two length bytes and
    // is kept.
    if (r.AtEnd()) return entries;
    auto auth = r.Field(kMaxAuthData);
    if (!auth) return auth.error();
    e.Data.assign(auth->begin(), auth->end());
    entries.push_back(std::move(e));
  }
}

base::Result<std::vector<AuthEntry>> readAuthFile() {
  const std::string path = getAuthFilePath();
  if (path.empty()) return ErrNoAuthority;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Has to come straight after the open, before another call can change errno. A missing file
    // gets the same error as having no path.
    if (errno == ENOENT) return ErrNoAuthority;
    return base::Errorf("x11: failed to open authority file: {}", base::NewError(std::strerror(errno)));
  }
  // Entries are at most ~3.3 KB each; a sane file is tiny, so cap what is read.
  constexpr size_t kMaxFile = 1 << 20;
  std::vector<uint8_t> bytes;
  char chunk[4096];
  // Stops after 256 chunks of 4096 bytes, exactly 1 MiB. A longer file is parsed only up to there,
  // and a cut inside a field makes it invalid.
  while (in && bytes.size() < kMaxFile) {
    in.read(chunk, sizeof chunk);
    // The last read usually comes up short and sets the stream's fail state; gcount still tells
    // how many bytes arrived.
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  return parseAuthFile(bytes);
}

namespace {

std::string HostName() {
  char buf[256] = {};
  // The buffer starts as zeros and its last byte is withheld, so the name is terminated even if it
  // was cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

bool matchesAuthEntry(std::string_view host, std::string_view display_number, const AuthEntry& entry) {
  // Compared as text, so "0" and "00" are different displays.
  if (entry.Number != display_number) return false;
  // For a local display these families match whatever address the entry holds; otherwise the
  // address must be this machine's host name.
  if (host.empty() || host == "localhost") {
    if (entry.Family == FamilyLocalHost || entry.Family == FamilyLocal || entry.Family == FamilyWild) return true;
    const std::string self = HostName();
    return !self.empty() && entry.Address == self;
  }
  if (entry.Address == host) return true;
  return entry.Family == FamilyWild;
}

// The first match in file order wins. A missing or malformed file gives the same empty result as
// no match, so the setup request then goes out without authorization data.
AuthInfo getAuth(std::string_view host, std::string_view display_number) {
  auto entries = readAuthFile();
  if (!entries) return {};
  for (const AuthEntry& e : *entries) {
    if (matchesAuthEntry(host, display_number, e)) return {e.Name, e.Data};
  }
  return {};
}

// ---- Setup ----

std::vector<uint8_t> buildSetupRequest(ByteOrder order, std::string_view auth_name,
                                       std::span<const uint8_t> auth_data) {
  Encoder e(order);
  // The first byte, "l" or "B", tells the server how to read all the numbers that follow.
  e.PutUint8(static_cast<uint8_t>(order));
  e.PutUint8(0);
  // Protocol version 11.0.
  e.PutUint16(11);
  e.PutUint16(0);
  // The two lengths leave out the padding added below.
  e.PutUint16(static_cast<uint16_t>(auth_name.size()));
  e.PutUint16(static_cast<uint16_t>(auth_data.size()));
  e.PutUint16(0);
  e.PutBytes(auth_name);
  // PutPad rounds up the whole buffer, which pads the name correctly because the fixed part is 12
  // bytes. An 18-byte name ends at 30 and gets 2 zeros; 16 bytes of data then end at 48 and need
  // none.
  e.PutPad();
  e.PutBytes(auth_data);
  e.PutPad();
  return e.Take();
}

namespace {

// Stores the value only on success, so a failed read leaves dst as it was.
template <class T, class U>
base::Status Put(T& dst, base::Result<U> r) {
  if (!r) return r.error();
  dst = static_cast<T>(std::move(*r));
  return base::Ok();
}

// Returns from the enclosing function at the first failed read, so a truncated message never fills
// the later fields. The if statement confines st_, which lets the macro be used many times in one
// scope.
#define X11_READ(dst, expr) \
  if (auto st_ = Put(dst, expr); !st_) return st_.error()

// Counts come from the peer: reserve no more elements than the bytes left could hold.
template <class T>
void ReserveFor(std::vector<T>& v, size_t count, const Decoder& d, size_t wire_size) {
  // With 240 bytes left and 24 per element, a claimed count of 65535 reserves only 10. The loops
  // still run to the claimed count and stop with ErrUnexpectedEOF when the bytes run out.
  v.reserve(std::min(count, d.Remaining() / wire_size));
}

base::Status parseVisualType(Decoder& d, VisualType& v) {
  X11_READ(v.VisualID, d.Uint32());
  X11_READ(v.Class, d.Uint8());
  X11_READ(v.BitsPerRGBValue, d.Uint8());
  X11_READ(v.ColormapEntries, d.Uint16());
  X11_READ(v.RedMask, d.Uint32());
  X11_READ(v.GreenMask, d.Uint32());
  X11_READ(v.BlueMask, d.Uint32());
  // Trailing padding that brings the record to 24 bytes, the size given to ReserveFor.
  return d.Skip(4);
}

// An 8-byte header followed by VisualsCount visuals; the count may be 0.
base::Status parseDepthInfo(Decoder& d, DepthInfo& depth) {
  X11_READ(depth.Depth, d.Uint8());
  if (auto s = d.Skip(1); !s) return s;
  X11_READ(depth.VisualsCount, d.Uint16());
  if (auto s = d.Skip(4); !s) return s;
  ReserveFor(depth.Visuals, depth.VisualsCount, d, 24);
  for (size_t i = 0; i < depth.VisualsCount; ++i) {
    VisualType v;
    if (auto s = parseVisualType(d, v); !s) return s;
    depth.Visuals.push_back(v);
  }
  return base::Ok();
}

// The fixed part is 40 bytes, the figure parseSetupSuccess reserves by. The variable-length depths
// follow, so the next screen can be found only by parsing this one to its end.
base::Status parseScreenInfo(Decoder& d, ScreenInfo& s) {
  X11_READ(s.Root, d.Uint32());
  X11_READ(s.DefaultColormap, d.Uint32());
  X11_READ(s.WhitePixel, d.Uint32());
  X11_READ(s.BlackPixel, d.Uint32());
  X11_READ(s.CurrentInputMasks, d.Uint32());
  X11_READ(s.WidthInPixels, d.Uint16());
  X11_READ(s.HeightInPixels, d.Uint16());
  X11_READ(s.WidthInMillimeters, d.Uint16());
  X11_READ(s.HeightInMillimeters, d.Uint16());
  X11_READ(s.MinInstalledMaps, d.Uint16());
  X11_READ(s.MaxInstalledMaps, d.Uint16());
  X11_READ(s.RootVisual, d.Uint32());
  X11_READ(s.BackingStores, d.Uint8());
  uint8_t save_unders = 0;
  X11_READ(save_unders, d.Uint8());
  // The wire has a whole byte here; any value but 0 counts as true.
  s.SaveUnders = save_unders != 0;
  X11_READ(s.RootDepth, d.Uint8());
  X11_READ(s.AllowedDepthsCount, d.Uint8());
  ReserveFor(s.Depths, s.AllowedDepthsCount, d, 8);
  for (size_t i = 0; i < s.AllowedDepthsCount; ++i) {
    DepthInfo depth;
    if (auto st = parseDepthInfo(d, depth); !st) return st;
    s.Depths.push_back(std::move(depth));
  }
  return base::Ok();
}

// Expects the Decoder just after the status byte, which parseSetupResponse consumes.
base::Result<SetupInfo> parseSetupSuccess(Decoder& d) {
  SetupInfo info;
  if (auto s = d.Skip(1); !s) return s.error();
  X11_READ(info.ProtocolMajorVersion, d.Uint16());
  X11_READ(info.ProtocolMinorVersion, d.Uint16());
  // Length of the data that follows; not needed, as each read is bounded by the buffer.
  if (auto s = d.Skip(2); !s) return s.error();
  X11_READ(info.ReleaseNumber, d.Uint32());
  X11_READ(info.ResourceIDBase, d.Uint32());
  X11_READ(info.ResourceIDMask, d.Uint32());
  X11_READ(info.MotionBufferSize, d.Uint32());
  X11_READ(info.VendorLength, d.Uint16());
  X11_READ(info.MaxRequestLength, d.Uint16());
  // Both counts come long before their lists, so they are held until the vendor string has been
  // read. The formats then precede the screens.
  uint8_t screens = 0, formats = 0;
  X11_READ(screens, d.Uint8());
  X11_READ(formats, d.Uint8());
  X11_READ(info.ImageByteOrder, d.Uint8());
  X11_READ(info.BitmapBitOrder, d.Uint8());
  X11_READ(info.BitmapScanlineUnit, d.Uint8());
  X11_READ(info.BitmapScanlinePad, d.Uint8());
  X11_READ(info.MinKeycode, d.Uint8());
  X11_READ(info.MaxKeycode, d.Uint8());
  if (auto s = d.Skip(4); !s) return s.error();
  X11_READ(info.Vendor, d.String(info.VendorLength));
  // Padding depends on the string's length: 21 characters are followed by 3 bytes, 20 by none.
  if (auto s = d.SkipPad(info.VendorLength); !s) return s.error();
  ReserveFor(info.PixmapFormats, formats, d, 8);
  for (size_t i = 0; i < formats; ++i) {
    PixmapFormat f;
    X11_READ(f.Depth, d.Uint8());
    X11_READ(f.BitsPerPixel, d.Uint8());
    X11_READ(f.ScanlinePad, d.Uint8());
    if (auto s = d.Skip(5); !s) return s.error();
    info.PixmapFormats.push_back(f);
  }
  ReserveFor(info.Screens, screens, d, 40);
  for (size_t i = 0; i < screens; ++i) {
    ScreenInfo s;
    if (auto st = parseScreenInfo(d, s); !st) return st.error();
    info.Screens.push_back(std::move(s));
  }
  return info;
}

#undef X11_READ

}  // namespace

base::Result<SetupInfo> parseSetupResponse(ByteOrder order, std::span<const uint8_t> reply) {
  // All three kinds of answer start with an 8-byte prefix, so the two bytes read directly below
  // exist.
  if (reply.size() < 8) return ErrInvalidSetup;
  Decoder d(reply, order);
  switch (reply[0]) {
    case SetupFailed: {
      // In a refusal, byte 1 is the length of the reason text that starts at byte 8. If the text
      // is cut short, the error goes out with an empty reason.
      const size_t n = reply[1];
      std::string reason;
      if (reply.size() >= 8 + n) reason.assign(reply.begin() + 8, reply.begin() + 8 + static_cast<ptrdiff_t>(n));
      return base::Errorf("{}: {}", ErrSetupFailed, reason);
    }
    case SetupSuccess:
      (void)d.Skip(1);
      return parseSetupSuccess(d);
    case SetupAuthenticate:
      return ErrSetupAuthenticate;
    default:
      return ErrInvalidSetup;
  }
}

}  // namespace orvane::platform::x11
