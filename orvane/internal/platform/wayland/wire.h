// The Wayland wire format: message framing, argument encoding and decoding.
//
// Every message is two 32-bit header words (object id; size << 16 | opcode) followed by
// its arguments, each starting at a multiple of 4 bytes, in the host's byte order.
// Descriptors travel outside the bytes, in the socket's SCM_RIGHTS ancillary data.
//
//   MessageBuilder b;
//   b.PutUint32(name);
//   b.PutNewIDFull("wl_compositor", 4, id);
//   display.SendMessage(b.BuildMessage(registry_id, kRegistryBind));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::platform::wayland {

using ObjectID = uint32_t;
using Opcode = uint16_t;

// A signed 24.8 fixed-point number.
struct Fixed {
  int32_t raw = 0;
  double Float() const { return static_cast<double>(raw) / 256.0; }
};

inline constexpr size_t headerSize = 8;
inline constexpr size_t maxMessageSize = 65536;

inline const base::Error& ErrDisplayNotConnected = base::Sentinel(base::NewError("wayland: display not connected"));
inline const base::Error& ErrNoWaylandSocket = base::Sentinel(base::NewError("wayland: no wayland socket found"));
inline const base::Error& ErrProtocolError = base::Sentinel(base::NewError("wayland: protocol error from compositor"));
inline const base::Error& ErrConnectionClosed = base::Sentinel(base::NewError("wayland: connection closed"));
inline const base::Error& ErrNoMessage = base::Sentinel(base::NewError("wayland: no message available"));
inline const base::Error& ErrMessageTooLarge = base::Sentinel(base::NewError("wayland: message exceeds maximum size"));
inline const base::Error& ErrMessageTooSmall = base::Sentinel(base::NewError("wayland: message smaller than header"));
inline const base::Error& ErrBufferTooSmall = base::Sentinel(base::NewError("wayland: buffer too small for message"));
inline const base::Error& ErrInvalidStringLen = base::Sentinel(base::NewError("wayland: invalid string length"));
inline const base::Error& ErrInvalidArrayLen = base::Sentinel(base::NewError("wayland: invalid array length"));
inline const base::Error& ErrUnexpectedEOF = base::Sentinel(base::NewError("wayland: unexpected end of message"));
inline const base::Error& ErrStringNotTerminated =
    base::Sentinel(base::NewError("wayland: string not null-terminated"));

// One request or event. FDs are the descriptors that travel with it; for a received event
// they belong to the message until a handler takes them (Decoder::FD sets the slot to -1).
struct Message {
  wayland::ObjectID ObjectID = 0;
  wayland::Opcode Opcode = 0;
  std::vector<uint8_t> Args;
  std::vector<int> FDs;
};

// (4 - length mod 4) mod 4: the zero bytes that pad a string or array to a word boundary.
constexpr size_t paddingFor(size_t length) { return (4 - length % 4) % 4; }

class Encoder {
 public:
  Encoder() { buf_.reserve(256); }
  void PutUint32(uint32_t v);
  void PutInt32(int32_t v);
  void PutObject(ObjectID id) { PutUint32(id); }
  void PutNewID(ObjectID id) { PutUint32(id); }
  // Length including the zero byte, the bytes, the zero byte, padding.
  void PutString(std::string_view text);
  // A new_id of a generic interface (wl_registry.bind): name, version, id.
  void PutNewIDFull(std::string_view interface, uint32_t version, ObjectID id);
  void PutArray(std::span<const uint8_t> bytes);
  void PutFixed(Fixed f) { PutInt32(f.raw); }
  const std::vector<uint8_t>& Bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

class MessageBuilder {
 public:
  MessageBuilder() = default;
  void PutUint32(uint32_t v) { encoder_.PutUint32(v); }
  void PutInt32(int32_t v) { encoder_.PutInt32(v); }
  void PutObject(ObjectID id) { encoder_.PutObject(id); }
  void PutNewID(ObjectID id) { encoder_.PutNewID(id); }
  void PutNewIDFull(std::string_view interface, uint32_t version, ObjectID id) {
    encoder_.PutNewIDFull(interface, version, id);
  }
  void PutString(std::string_view text) { encoder_.PutString(text); }
  void PutFD(int fd) { fds_.push_back(fd); }
  Message BuildMessage(ObjectID id, Opcode opcode) const { return Message{id, opcode, encoder_.Bytes(), fds_}; }

 private:
  Encoder encoder_;
  std::vector<int> fds_;
};

inline MessageBuilder NewMessageBuilder() { return MessageBuilder(); }

// Frames a message: header and arguments in one buffer. Fails with ErrMessageTooLarge when
// the size does not fit the header's 16-bit field.
base::Result<std::vector<uint8_t>> FrameMessage(const Message& msg);

class Decoder {
 public:
  // fds may be null (no descriptors). Descriptors handed out by FD() are removed from
  // the vector (the slot becomes -1), so the caller can close what nobody took.
  explicit Decoder(std::span<const uint8_t> buf, std::vector<int>* fds = nullptr) : buf_(buf), fds_(fds) {}

  base::Result<uint32_t> Uint32();
  base::Result<int32_t> Int32();
  base::Result<ObjectID> Object() { return Uint32(); }
  base::Result<wayland::Fixed> Fixed();
  base::Result<std::string> String();
  base::Result<std::vector<uint8_t>> Array();
  base::Result<int> FD();
  size_t Remaining() const { return buf_.size() - offset_; }

  struct Header {
    wayland::ObjectID ObjectID;
    wayland::Opcode Opcode;
    uint32_t Size;
  };
  base::Result<Header> DecodeHeader();
  // A message whose Args is a copy of the bytes after the header.
  base::Result<Message> DecodeMessage();
  size_t Offset() const { return offset_; }

 private:
  std::span<const uint8_t> buf_;
  size_t offset_ = 0;
  std::vector<int>* fds_;
  size_t fdIdx_ = 0;
};

}  // namespace orvane::platform::wayland
