/*
 * Turns arguments into wire bytes and received bytes back into values. Encoder appends to one
 * growing buffer, and FrameMessage puts the header before the finished arguments. Decoder walks a
 * borrowed span with a single offset, so arguments have to be read in the order they were written,
 * and the remaining length is checked before bytes are touched. Descriptors come from a separate
 * vector with its own index.
 */
#include "orvane/internal/platform/wayland/wire.h"

#include <cstring>

namespace orvane::platform::wayland {

void Encoder::PutUint32(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  buf_.insert(buf_.end(), b, b + 4);
}

void Encoder::PutInt32(int32_t v) { PutUint32(static_cast<uint32_t>(v)); }

void Encoder::PutString(std::string_view text) {
  // The length word counts the zero byte: "abcd" gives 5, then three bytes of padding, 12 bytes in
  // all.
  size_t len = text.size() + 1;
  PutUint32(static_cast<uint32_t>(len));
  buf_.insert(buf_.end(), text.begin(), text.end());
  buf_.push_back(0);
  buf_.insert(buf_.end(), paddingFor(len), 0);
}

void Encoder::PutNewIDFull(std::string_view interface, uint32_t version, ObjectID id) {
  PutString(interface);
  PutUint32(version);
  PutUint32(id);
}

void Encoder::PutArray(std::span<const uint8_t> bytes) {
  PutUint32(static_cast<uint32_t>(bytes.size()));
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  buf_.insert(buf_.end(), paddingFor(bytes.size()), 0);
}

base::Result<std::vector<uint8_t>> FrameMessage(const Message& msg) {
  size_t size = headerSize + msg.Args.size();
  // A size of 65536 shifted left by 16 would wrap to 0 in the header word, so it is refused first.
  // Only bytes are framed; msg.FDs is left to the sender.
  if (size > 0xFFFF) return std::unexpected(ErrMessageTooLarge);
  Encoder e;
  e.PutUint32(msg.ObjectID);
  e.PutUint32(static_cast<uint32_t>(size) << 16 | msg.Opcode);
  std::vector<uint8_t> out = e.Bytes();
  out.insert(out.end(), msg.Args.begin(), msg.Args.end());
  return out;
}

base::Result<uint32_t> Decoder::Uint32() {
  if (Remaining() < 4) return std::unexpected(ErrUnexpectedEOF);
  uint32_t v;
  std::memcpy(&v, buf_.data() + offset_, 4);
  offset_ += 4;
  return v;
}

base::Result<int32_t> Decoder::Int32() {
  auto v = Uint32();
  if (!v) return std::unexpected(v.error());
  return static_cast<int32_t>(*v);
}

base::Result<Fixed> Decoder::Fixed() {
  auto v = Int32();
  if (!v) return std::unexpected(v.error());
  return wayland::Fixed{*v};
}

base::Result<std::string> Decoder::String() {
  auto len = Uint32();
  if (!len) return std::unexpected(len.error());
  if (*len == 0) return std::string();
  // From here on a failure leaves the offset after the length word, so the string cannot be read
  // again from this decoder.
  if (*len > maxMessageSize) return std::unexpected(ErrInvalidStringLen);
  size_t padded = *len + paddingFor(*len);
  if (Remaining() < padded) return std::unexpected(ErrUnexpectedEOF);
  const uint8_t* p = buf_.data() + offset_;
  // Only the last counted byte is checked; zero bytes before it stay in the result.
  if (p[*len - 1] != 0) return std::unexpected(ErrStringNotTerminated);
  std::string s(reinterpret_cast<const char*>(p), *len - 1);
  offset_ += padded;
  return s;
}

base::Result<std::vector<uint8_t>> Decoder::Array() {
  auto len = Uint32();
  if (!len) return std::unexpected(len.error());
  if (*len == 0) return std::vector<uint8_t>();
  if (*len > maxMessageSize) return std::unexpected(ErrInvalidArrayLen);
  size_t padded = *len + paddingFor(*len);
  if (Remaining() < padded) return std::unexpected(ErrUnexpectedEOF);
  std::vector<uint8_t> out(buf_.data() + offset_, buf_.data() + offset_ + *len);
  offset_ += padded;
  return out;
}

base::Result<int> Decoder::FD() {
  if (fds_ == nullptr || fdIdx_ >= fds_->size()) {
    return std::unexpected(base::NewError("wayland: no more file descriptors available"));
  }
  int fd = (*fds_)[fdIdx_];
  (*fds_)[fdIdx_] = -1;
  ++fdIdx_;
  return fd;
}

base::Result<Decoder::Header> Decoder::DecodeHeader() {
  if (Remaining() < headerSize) return std::unexpected(ErrMessageTooSmall);
  uint32_t id, word;
  std::memcpy(&id, buf_.data() + offset_, 4);
  std::memcpy(&word, buf_.data() + offset_ + 4, 4);
  Header h{id, static_cast<Opcode>(word & 0xFFFF), word >> 16};
  // Without this check a size of 4 would make DecodeMessage's subtraction of the header wrap to a
  // huge argument length.
  if (h.Size < headerSize) return std::unexpected(ErrMessageTooSmall);
  offset_ += headerSize;
  return h;
}

base::Result<Message> Decoder::DecodeMessage() {
  size_t start = offset_;
  auto h = DecodeHeader();
  if (!h) return std::unexpected(h.error());
  size_t args = h->Size - headerSize;
  // An incomplete message puts the offset back at its header, so Offset() still counts whole
  // messages only.
  if (Remaining() < args) {
    offset_ = start;
    return std::unexpected(ErrBufferTooSmall);
  }
  Message m;
  m.ObjectID = h->ObjectID;
  m.Opcode = h->Opcode;
  m.Args.assign(buf_.data() + offset_, buf_.data() + offset_ + args);
  offset_ += args;
  return m;
}

}  // namespace orvane::platform::wayland
