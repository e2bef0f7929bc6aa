// Wire primitives of the X11 client: the bounded Decoder and the request Encoder, the
// package's error values, the display string, the authority file and the connection
// setup records.
//
//   Decoder d(reply);
//   auto seq = d.Uint16();  // ErrUnexpectedEOF past the end, never a read out of bounds
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::platform::x11 {

using ResourceID = uint32_t;
using Atom = uint32_t;
using Timestamp = uint32_t;
using Keysym = uint32_t;

// The values are the ASCII codes of "l" and "B", which buildSetupRequest sends as its first byte,
// so they cannot be renumbered.
enum class ByteOrder : uint8_t { LSBFirst = 108, MSBFirst = 66 };

// As inline variables, these references are one entity across all translation units that include
// the header.
inline const base::Error& ErrNoAuthority = base::Sentinel(base::NewError("x11: no authority file found"));
inline const base::Error& ErrInvalidAuthFile = base::Sentinel(base::NewError("x11: invalid authority file format"));
inline const base::Error& ErrConnectionClosed = base::Sentinel(base::NewError("x11: connection closed"));
inline const base::Error& ErrNoDisplay = base::Sentinel(base::NewError("x11: DISPLAY not set"));
inline const base::Error& ErrInvalidDisplay = base::Sentinel(base::NewError("x11: invalid DISPLAY format"));
inline const base::Error& ErrProtocolError = base::Sentinel(base::NewError("x11: protocol error"));
// parseSetupResponse puts this text in front of the server's reason.
inline const base::Error& ErrSetupFailed = base::Sentinel(base::NewError("x11: connection setup failed"));
inline const base::Error& ErrSetupAuthenticate =
    base::Sentinel(base::NewError("x11: server requires additional authentication"));
inline const base::Error& ErrInvalidSetup = base::Sentinel(base::NewError("x11: invalid setup response"));
inline const base::Error& ErrUnexpectedEOF = base::Sentinel(base::NewError("x11: unexpected end of message"));

// Bytes that bring n to a multiple of 4.
constexpr size_t pad(size_t n) { return (4 - n % 4) % 4; }

// Reads one received byte string; a read that would pass the end fails with
// ErrUnexpectedEOF and consumes nothing.
class Decoder {
 public:
  // Keeps only a view, so the buffer must outlive the Decoder. An MSBFirst message needs its order
  // passed, since the default is LSBFirst.
  explicit Decoder(std::span<const uint8_t> buf, ByteOrder order = ByteOrder::LSBFirst)
      : buf_(buf), order_(order) {}

  base::Result<uint8_t> Uint8();
  base::Result<uint16_t> Uint16();
  base::Result<int16_t> Int16();
  base::Result<uint32_t> Uint32();
  base::Result<int32_t> Int32();
  base::Status Skip(size_t n);
  // Takes the length of the item just read, not the offset: after a 5-byte string it skips 3.
  base::Status SkipPad(size_t n) { return Skip(pad(n)); }
  base::Result<std::vector<uint8_t>> Bytes(size_t n);
  base::Result<std::string> String(size_t n);

  size_t Offset() const { return offset_; }
  // Cannot wrap, because each read checks the remaining size before it moves offset_.
  size_t Remaining() const { return buf_.size() - offset_; }

 private:
  std::span<const uint8_t> buf_;
  size_t offset_ = 0;
  ByteOrder order_;
};

// A growing request buffer.
class Encoder {
 public:
  // The 256 bytes are only a starting capacity; the buffer grows past them.
  explicit Encoder(ByteOrder order = ByteOrder::LSBFirst) : order_(order) { buf_.reserve(256); }

  void PutUint8(uint8_t v) { buf_.push_back(v); }
  void PutUint16(uint16_t v);
  void PutInt16(int16_t v) { PutUint16(static_cast<uint16_t>(v)); }
  void PutUint32(uint32_t v);
  // Copies bytes unchanged, with neither byte swapping nor padding.
  void PutBytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void PutBytes(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  // Pads the total size, so it aligns the last item only if that item began at a multiple of 4.
  void PutPad() { PutPadN(pad(buf_.size())); }
  void PutPadN(size_t n) { buf_.insert(buf_.end(), n, 0); }
  // Overwrites two bytes already written (a request's length field).
  void PatchUint16(size_t offset, uint16_t v);
  size_t Size() const { return buf_.size(); }
  // Refers to the live buffer: later Put calls change it and may move its storage.
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  // Moves the buffer out, so this should be the last use of the Encoder.
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
  ByteOrder order_;
};

// ---- Display string ----

struct DisplayName {
  // Empty for a string such as ":0".
  std::string Host;
  int64_t Display = 0;
  int64_t Screen = 0;
};

// host:display.screen, split at the last colon.
base::Result<DisplayName> parseDisplay(std::string_view display);

// ---- Authority file ----

enum AuthFamily : uint16_t {
  // Address families as stored in the file. matchesAuthEntry gives special meaning to the local
  // ones and to FamilyWild, which fits any host once the display number agrees.
  FamilyInternet = 0,
  FamilyDECnet = 1,
  FamilyChaos = 2,
  FamilyLocalHost = 252,
  FamilyKrb5 = 253,
  FamilyNetname = 254,
  FamilyLocal = 256,
  FamilyWild = 65535,
};

struct AuthEntry {
  // A plain integer, so that families not listed above survive parsing.
  uint16_t Family = 0;
  // Raw bytes from the file, which need not be readable text.
  std::string Address;
  // The display number as text, compared without conversion.
  std::string Number;
  std::string Name;
  std::vector<uint8_t> Data;
};

struct AuthInfo {
  std::string Name;
  std::vector<uint8_t> Data;
};

// XAUTHORITY, else $HOME/.Xauthority, else empty.
std::string getAuthFilePath();
// An empty file gives an empty list, not an error.
base::Result<std::vector<AuthEntry>> parseAuthFile(std::span<const uint8_t> data);
base::Result<std::vector<AuthEntry>> readAuthFile();
bool matchesAuthEntry(std::string_view host, std::string_view display_number, const AuthEntry& entry);
// The first matching entry's name and data; empty when there is none. Never fails.
AuthInfo getAuth(std::string_view host, std::string_view display_number);

// ---- Setup ----

enum SetupStatus : uint8_t { SetupFailed = 0, SetupSuccess = 1, SetupAuthenticate = 2 };

// Depth counts the meaningful bits and BitsPerPixel the storage: depth 24 is commonly stored in
// 32. PutImage accepts a depth only if a format here stores it at 32.
struct PixmapFormat {
  uint8_t Depth = 0;
  uint8_t BitsPerPixel = 0;
  uint8_t ScanlinePad = 0;
};

inline constexpr uint8_t VisualClassTrueColor = 4;

struct VisualType {
  uint32_t VisualID = 0;
  uint8_t Class = 0;
  uint8_t BitsPerRGBValue = 0;
  uint16_t ColormapEntries = 0;
  uint32_t RedMask = 0;
  uint32_t GreenMask = 0;
  uint32_t BlueMask = 0;
};

struct DepthInfo {
  uint8_t Depth = 0;
  // The count as sent; after a successful parse it equals Visuals.size().
  uint16_t VisualsCount = 0;
  std::vector<VisualType> Visuals;
};

// RootVisual and RootDepth go together: CreateWindow passes both, so that a new window matches the
// root window.
struct ScreenInfo {
  ResourceID Root = 0;
  ResourceID DefaultColormap = 0;
  uint32_t WhitePixel = 0;
  uint32_t BlackPixel = 0;
  uint32_t CurrentInputMasks = 0;
  uint16_t WidthInPixels = 0;
  uint16_t HeightInPixels = 0;
  uint16_t WidthInMillimeters = 0;
  uint16_t HeightInMillimeters = 0;
  uint16_t MinInstalledMaps = 0;
  uint16_t MaxInstalledMaps = 0;
  uint32_t RootVisual = 0;
  uint8_t BackingStores = 0;
  bool SaveUnders = false;
  uint8_t RootDepth = 0;
  uint8_t AllowedDepthsCount = 0;
  std::vector<DepthInfo> Depths;
};

struct SetupInfo {
  uint16_t ProtocolMajorVersion = 0;
  uint16_t ProtocolMinorVersion = 0;
  std::string Vendor;
  uint16_t VendorLength = 0;
  uint32_t ReleaseNumber = 0;
  // Base and mask define the IDs this client may use: the base combined with bits that lie within
  // the mask.
  uint32_t ResourceIDBase = 0;
  uint32_t ResourceIDMask = 0;
  // In 4-byte units, so 65535 stands for 262140 bytes.
  uint16_t MaxRequestLength = 0;
  uint32_t MotionBufferSize = 0;
  uint8_t MaxKeycode = 0;
  // First keycode of the range, and the offset GetKeyboardMapping and KeycodeToKeysym count from.
  uint8_t MinKeycode = 0;
  uint8_t ImageByteOrder = 0;
  uint8_t BitmapBitOrder = 0;
  uint8_t BitmapScanlineUnit = 0;
  uint8_t BitmapScanlinePad = 0;
  std::vector<ScreenInfo> Screens;
  std::vector<PixmapFormat> PixmapFormats;
};

// Both sizes travel as 16-bit fields, so neither may exceed 65535; entries from parseAuthFile stay
// far below that.
std::vector<uint8_t> buildSetupRequest(ByteOrder order, std::string_view auth_name,
                                       std::span<const uint8_t> auth_data);
// Needs the complete answer, prefix included, and the same order that was given to
// buildSetupRequest.
base::Result<SetupInfo> parseSetupResponse(ByteOrder order, std::span<const uint8_t> reply);

}  // namespace orvane::platform::x11
