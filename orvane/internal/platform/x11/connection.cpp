/*
 * Opens a connection to an X server, does the setup handshake, and carries requests out and
 * replies, errors and events back over one socket. Connect and ConnectTo make the socket, and
 * ConnectFd must finish performSetup before a connection is handed out, since IDs, screens and the
 * request limit come from the setup data. A request is built by beginRequest and finishRequest,
 * numbered and written by sendRequest, and matched to its reply by that number in
 * sendRequestWithReply. Other packets met during such a wait go to queued_, which PollEvent
 * empties before it reads the socket. mu_ covers sending, ID generation and closing; the read side
 * does not hold it while reading.
 */
#include "orvane/internal/platform/x11/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace orvane::platform::x11 {

namespace {

// Built on first use, so code that runs during static initialisation can already log.
base::LoggerSlot& LoggerStore() {
  static base::LoggerSlot* slot = new base::LoggerSlot;  // never destroyed: logged to at exit
  return *slot;
}

// Takes the error number as an argument because calls such as close may overwrite errno before the
// message is made.
base::Error ErrnoError(int err) { return base::NewError(std::strerror(err)); }

const base::Error& ErrEOF = base::Sentinel(base::NewError("EOF"));

// Most packets queued during reply waits; a server that floods events before a reply
// loses the excess rather than growing the queue without bound.
constexpr size_t kMaxQueued = 4096;

}  // namespace

void SetLogger(std::shared_ptr<base::Logger> l) { LoggerStore().Set(std::move(l)); }
std::shared_ptr<base::Logger> logger() { return LoggerStore().Get(); }

std::string XError::Message() const {
  return fmt::format("{}: code={} seq={} resource={} major={} minor={}", ErrProtocolError.Message(), Code, Sequence,
                     Resource, MajorOpcode, MinorOpcode);
}

// The minor opcode comes before the major one in an X error packet, so the reads must stay in this
// order. A field cut off by a short packet becomes 0.
base::Error parseError(std::span<const uint8_t> packet) {
  auto node = std::make_shared<XError>();
  Decoder d(packet);
  (void)d.Skip(1);
  node->Code = d.Uint8().value_or(0);
  node->Sequence = d.Uint16().value_or(0);
  node->Resource = d.Uint32().value_or(0);
  node->MinorOpcode = d.Uint16().value_or(0);
  node->MajorOpcode = d.Uint8().value_or(0);
  return base::Error(std::move(node));
}

// ---- Connecting ----

Connection::Connection(int fd, int64_t screen) : conn_(fd), screenNum_(screen) {
  // The duplicate is what pollers get; a failure leaves it absent.
  connFile_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Close does nothing the second time, so destroying a connection that was closed by hand is
// harmless.
Connection::~Connection() { (void)Close(); }

// Takes ownership of fd: it is closed here if the setup fails, and by the connection afterwards.
// The caller must not close it in either case.
base::Result<std::unique_ptr<Connection>> Connection::ConnectFd(int fd, std::string_view host, int64_t display,
                                                                 int64_t screen) {
  std::unique_ptr<Connection> c(new Connection(fd, screen));
  if (auto s = c->performSetup(host, std::to_string(display)); !s) {
    (void)c->Close();
    return s.error();
  }
  return c;
}

// An empty host means the local Unix socket, so display 1 is /tmp/.X11-unix/X1. Any other host
// means TCP on port 6000 plus the display, so display 10 is port 6010.
base::Result<std::unique_ptr<Connection>> ConnectTo(std::string_view display) {
  auto name = parseDisplay(display);
  if (!name) return name.error();
  int fd = -1;
  std::string address;
  if (name->Host.empty()) {
    address = "/tmp/.X11-unix/X" + std::to_string(name->Display);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Errorf("x11: failed to connect to {}: {}", address, ErrnoError(errno));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and sa starts zeroed, so the path stays
    // null-terminated.
    std::memcpy(sa.sun_path, address.data(), std::min(address.size(), sizeof sa.sun_path - 1));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Saved before close, which may change errno.
      const int err = errno;
      close(fd);
      return base::Errorf("x11: failed to connect to {}: {}", address, ErrnoError(err));
    }
  } else {
    const int64_t port = 6000 + name->Display;
    address = fmt::format("{}:{}", name->Host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name->Host.c_str(), std::to_string(port).c_str(), &hints, &list);
    // getaddrinfo returns its own codes, which strerror does not know.
    if (rc != 0) return base::Errorf("x11: failed to connect to {}: {}", address, base::NewError(gai_strerror(rc)));
    // Reported only if the address list is empty; otherwise each failed attempt replaces it, and
    // the last failure is the one returned.
    int err = ECONNREFUSED;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      err = errno;
      close(fd);
      // A negative fd after the loop means that no address worked, so a closed descriptor must not
      // be left here.
      fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) return base::Errorf("x11: failed to connect to {}: {}", address, ErrnoError(err));
  }
  return Connection::ConnectFd(fd, name->Host, name->Display, name->Screen);
}

base::Result<std::unique_ptr<Connection>> Connect() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  if (display == nullptr || *display == '\0') return ErrNoDisplay;
  return ConnectTo(display);
}

namespace {

base::Status WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process. send may also take only part of the bytes, hence the loop.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace

// Blocks until all n bytes have arrived. An end of stream before that is ErrEOF, even when some
// bytes were read.
base::Status Connection::readFull(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = recv(conn_, out + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (r == 0) return ErrEOF;
    done += static_cast<size_t>(r);
  }
  return base::Ok();
}

base::Status Connection::performSetup(std::string_view host, std::string_view display_number) {
  const AuthInfo auth = getAuth(host, display_number);
  // The byte order announced here is the one the server answers in, and the shifts that decode
  // lengths and sequence numbers in this code rely on it being least significant byte first.
  const std::vector<uint8_t> request = buildSetupRequest(ByteOrder::LSBFirst, auth.Name, auth.Data);
  if (auto s = WriteAll(conn_, request); !s) return base::Errorf("x11: failed to send setup request: {}", s.error());

  std::vector<uint8_t> reply(8);
  if (auto s = readFull(reply.data(), 8); !s) return base::Errorf("x11: failed to read setup response: {}", s.error());
  // Bytes 6 and 7 count the rest of the reply in 4-byte units: 0x10 and 0x01 give 272 units, so
  // 1088 bytes follow.
  const size_t extra = 4 * size_t{static_cast<uint16_t>(reply[6] | reply[7] << 8)};
  if (reply[0] != SetupSuccess) {
    const size_t reason_len = reply[1];
    std::vector<uint8_t> data(extra);
    const bool read = extra == 0 || readFull(data.data(), extra).has_value();
    // The reason is shorter than the data when it is padded, so its own length cuts it. If it is
    // empty, longer than the data or could not be read, the plain error is returned instead.
    if (read && reason_len != 0 && reason_len <= data.size()) {
      return base::Errorf("{}: {}", ErrSetupFailed, std::string(data.begin(), data.begin() + static_cast<ptrdiff_t>(reason_len)));
    }
    return ErrSetupFailed;
  }
  // The first 8 bytes are kept, as the parser is given the reply from its start.
  reply.resize(8 + extra);
  if (auto s = readFull(reply.data() + 8, extra); !s) return base::Errorf("x11: failed to read setup data: {}", s.error());
  auto info = parseSetupResponse(ByteOrder::LSBFirst, reply);
  if (!info) return info.error();
  resourceIDBase_ = info->ResourceIDBase;
  resourceIDMask_ = info->ResourceIDMask;
  resourceIDLast_ = 0;
  setup_ = std::move(*info);
  return base::Ok();
}

// closed_ is set under the lock that sendRequest holds while writing, so no request can go to a
// descriptor number that the system has since given to something else. Only a failure to close the
// main socket is reported.
base::Status Connection::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (connFile_ >= 0) close(connFile_);
  connFile_ = -1;
  const int rc = close(conn_);
  conn_ = -1;
  if (rc != 0) return ErrnoError(errno);
  return base::Ok();
}

int Connection::Fd() const { return connFile_; }

// A screen number out of range falls back to the first screen: screen 3 of 2 gives Screens[0].
// Null means that there is no setup data or no screen. The pointer refers into setup_, so it must
// not outlive the connection.
const ScreenInfo* Connection::DefaultScreen() const {
  if (!setup_ || setup_->Screens.empty()) return nullptr;
  if (screenNum_ < 0 || static_cast<size_t>(screenNum_) >= setup_->Screens.size()) return &setup_->Screens[0];
  return &setup_->Screens[static_cast<size_t>(screenNum_)];
}

ResourceID Connection::RootWindow() const {
  const ScreenInfo* s = DefaultScreen();
  return s != nullptr ? s->Root : 0;
}

// ---- Request layer ----

ResourceID Connection::GenerateID() {
  std::lock_guard lock(mu_);
  // The first ID is the base itself, and the counter fills the low bits: a base of 0x400000 gives
  // 0x400000, then 0x400001.
  return resourceIDBase_ | resourceIDLast_++;
}

size_t Connection::maxRequestUnits() const {
  // A server announcing a maximum too small to carry an image header is treated as
  // offering the whole 16-bit range, as the image banding does.
  const size_t announced = setup_ ? setup_->MaxRequestLength : 0;
  // The limit counts 4-byte units and the header takes 24 bytes. An announced 6 units is exactly
  // 24 bytes, so 65535 is used; 7 units is 28 bytes and is kept.
  return 4 * announced > 24 ? announced : 65535;
}

base::Result<uint16_t> Connection::sendRequest(std::span<const uint8_t> request) { return sendRequest(request, {}); }

base::Result<uint16_t> Connection::sendRequest(std::span<const uint8_t> header, std::span<const uint8_t> body) {
  const size_t size = header.size() + body.size();
  // The protocol measures requests in 4-byte units, and the length field read below is in header
  // bytes 2 and 3. A 24-byte header with a 4000-byte body is 1006 units, which the header must
  // announce.
  if (size % 4 != 0 || header.size() < 4) return base::Errorf("x11: malformed request of {} bytes", size);
  const size_t units = size / 4;
  if (units > maxRequestUnits()) {
    return base::Errorf("x11: request of {} bytes exceeds the maximum request length ({} units)", size,
                        maxRequestUnits());
  }
  // The length field must count the body too, or the server would read it as requests.
  if (!body.empty() && (header[2] | header[3] << 8) != static_cast<int>(units)) {
    return base::Errorf("x11: request of {} bytes announces {} units", size, header[2] | header[3] << 8);
  }
  // Both parts under one lock: no other request can come between them.
  std::lock_guard lock(mu_);
  if (closed_) return ErrConnectionClosed;
  // The server numbers requests in the order they arrive, so the number is taken under the same
  // lock as the write. Requests refused above use no number, which keeps both counts equal.
  const uint32_t seq = getNextSeq();
  for (std::span<const uint8_t> part : {header, body}) {
    if (auto s = WriteAll(conn_, part); !s) return base::Errorf("x11: failed to send request: {}", s.error());
  }
  // Packets from the server carry only the low 16 bits of the number: request 65537 is answered as
  // 1.
  return static_cast<uint16_t>(seq);
}

void Connection::queuePacket(std::vector<uint8_t> packet) {
  // A full queue drops the new packet and keeps the older ones, so what is delivered stays in
  // order.
  if (queued_.size() >= kMaxQueued) {
    logger()->Warn("event queue full, dropping packet", {{"code", packet[0]}});
    return;
  }
  queued_.push_back(std::move(packet));
}

// Reads packets until the reply to this request, or an error that ends the wait, arrives. With
// kAnyError an error from any request ends it; otherwise errors of other requests are queued like
// events, and PollEvent returns them later.
base::Result<std::vector<uint8_t>> Connection::sendRequestWithReply(std::span<const uint8_t> request,
                                                                     ErrorMatch match) {
  auto seq = sendRequest(request);
  if (!seq) return seq.error();
  while (true) {
    auto packet = readResponse();
    if (!packet) return packet.error();
    std::vector<uint8_t>& p = *packet;
    const uint16_t pseq = static_cast<uint16_t>(p[2] | p[3] << 8);
    if (p[0] == 1) {
      if (pseq == *seq) return std::move(p);
      continue;  // a stale reply of a request whose wait already ended
    }
    if (p[0] == 0) {
      if (pseq == *seq || match == ErrorMatch::kAnyError) return parseError(p);
    }
    queuePacket(std::move(p));
  }
}

base::Result<std::vector<uint8_t>> Connection::readAdditional(std::vector<uint8_t> head) {
  // The count is in 4-byte units and is multiplied in 64 bits: 0x40000000 units would wrap to 0 in
  // 32 bits and slip past the limit. The top byte is cast before the shift so that it cannot
  // overflow a signed int.
  const uint64_t extra = 4 * uint64_t{static_cast<uint32_t>(head[4] | head[5] << 8 | head[6] << 16 |
                                                            static_cast<uint32_t>(head[7]) << 24)};
  if (extra == 0) return head;
  // Checked before the resize, so an absurd length cannot cause a huge allocation.
  if (extra > kMaxExtraLength) {
    return base::Errorf("{}: packet of code {} announces {} extra bytes (limit {})", ErrProtocolError, head[0], extra,
                        kMaxExtraLength);
  }
  head.resize(32 + extra);
  if (auto s = readFull(head.data() + 32, extra); !s) return s.error();
  return head;
}

// Reads one whole packet. With poll, waits at most 1 ms for it to begin and sets got
// to false when nothing came.
base::Result<std::vector<uint8_t>> Connection::readPacket(bool poll_first, bool& got) {
  got = false;
  // A read error is final. The stream position is unknown after it, so each later read returns the
  // same error rather than taking the middle of a packet for a new one.
  if (readErr_) return *readErr_;
  if (conn_ < 0) return ErrConnectionClosed;
  if (poll_first) {
    pollfd pfd{conn_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, 1);
    if (rc <= 0) return std::vector<uint8_t>{};  // nothing within the deadline (or interrupted)
  }
  // Errors, core events and the fixed part of a reply are all 32 bytes. Once poll has seen input,
  // this read blocks until the 32 bytes are complete.
  std::vector<uint8_t> head(32);
  if (auto s = readFull(head.data(), 32); !s) {
    readErr_ = poll_first ? base::Errorf("x11: poll read: {}", s.error())
                          : base::Errorf("x11: failed to read response: {}", s.error());
    return *readErr_;
  }
  got = true;
  const bool is_reply = head[0] == 1;
  // Only replies and generic events carry an extra length in bytes 4 to 7; in other packets those
  // bytes are ordinary data. The mask removes the flag for events sent by another client, so 163
  // is matched as 35.
  if (is_reply || (head[0] != 0 && (head[0] & 0x7F) == EventGenericEvent)) {
    auto whole = readAdditional(std::move(head));
    if (!whole) {
      // A cut or oversized body leaves the stream at an unknown position.
      readErr_ = is_reply ? base::Errorf("x11: failed to read reply data: {}", whole.error())
                          : base::Errorf("x11: failed to read generic event data: {}", whole.error());
      return *readErr_;
    }
    return whole;
  }
  return head;
}


base::Result<std::vector<uint8_t>> Connection::readResponse() {
  bool got = false;
  return readPacket(false, got);
}

// Returns at most one event, and an empty value if none came within about 1 ms. An X error is
// returned as a failed result but does not end the connection, unlike a read error, which repeats
// on each call that reaches the socket.
base::Result<std::optional<Event>> Connection::PollEvent() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrConnectionClosed;
  }
  std::vector<uint8_t> packet;
  // Queued packets arrived before anything still in the socket, so they go first to keep the
  // server's order.
  if (!queued_.empty()) {
    packet = std::move(queued_.front());
    queued_.pop_front();
  } else {
    bool got = false;
    auto read = readPacket(true, got);
    if (!read) return read.error();
    if (!got) return std::optional<Event>();
    packet = std::move(*read);
  }
  if (packet[0] == 0) return parseError(packet);
  if (packet[0] == 1) return std::optional<Event>();  // a reply nobody awaits
  auto ev = parseEvent(packet);
  if (!ev) return ev.error();
  return std::optional<Event>(std::move(*ev));
}

// ---- Extensions, round trips, atoms ----

namespace detail {

// The zero holds the place of the length at offset 2, which finishRequest fills in once the size
// is known.
Encoder beginRequest(uint8_t opcode, uint8_t data) {
  Encoder e;
  e.PutUint8(opcode);
  e.PutUint8(data);
  e.PutUint16(0);
  return e;
}

std::vector<uint8_t> finishRequest(Encoder& e) {
  e.PutPad();
  const size_t units = e.Size() / 4;
  // Padding comes first so that the division is exact: interning UTF8_STRING takes 8 bytes plus
  // 11, padded to 20, so 5 units. A size beyond 16 bits is written as 0, and sendRequest refuses
  // such a request by its real size.
  e.PatchUint16(2, units <= 0xFFFF ? static_cast<uint16_t>(units) : 0);
  return e.Take();
}

}  // namespace detail

using detail::beginRequest;
using detail::finishRequest;

base::Result<ExtensionInfo> Connection::QueryExtension(std::string_view name) {
  {
    // The lock is released before the round trip, so cached lookups are not held up by a slow
    // server. Two threads that miss together both ask and store the answer.
    std::shared_lock lock(extensionsLock_);
    if (auto it = extensions_.find(name); it != extensions_.end()) return it->second;
  }
  Encoder e = beginRequest(OpcodeQueryExtension);
  e.PutUint16(static_cast<uint16_t>(name.size()));
  e.PutUint16(0);
  e.PutBytes(name);
  if (name.size() > 0xFFFF) return base::Errorf("x11: QueryExtension({}) failed: {}", base::Quote(name), base::NewError("name too long"));
  auto reply = sendRequestWithReply(finishRequest(e));
  if (!reply) return base::Errorf("x11: QueryExtension({}) failed: {}", base::Quote(name), reply.error());
  if (reply->size() < 32) return base::Errorf("x11: QueryExtension({}) reply too short", base::Quote(name));
  // Bytes 8 to 11 are the present flag, major opcode, first event and first error. An absent
  // extension is cached too, so it is not asked for again.
  ExtensionInfo info{(*reply)[8] != 0, (*reply)[9], (*reply)[10], (*reply)[11]};
  std::unique_lock lock(extensionsLock_);
  extensions_[std::string(name)] = info;
  return info;
}

// The server handles requests in order, so a reply to this small request shows that the earlier
// ones were processed. Any error read first ends the wait and is returned; the reply that follows
// is then dropped as stale by whichever read meets it.
base::Status Connection::Sync() {
  Encoder e = beginRequest(OpcodeGetInputFocus);
  auto reply = sendRequestWithReply(finishRequest(e), ErrorMatch::kAnyError);
  if (!reply) return reply.error();
  return base::Ok();
}

base::Result<Atom> Connection::InternAtom(std::string_view name, bool only_if_exists) {
  {
    std::shared_lock lock(atomCacheLock_);
    if (auto it = atomCache_.find(name); it != atomCache_.end()) return it->second;
  }
  if (name.size() > 0xFFFF) return base::Errorf("x11: InternAtom failed: {}", base::NewError("name too long"));
  Encoder e = beginRequest(OpcodeInternAtom, only_if_exists ? 1 : 0);
  e.PutUint16(static_cast<uint16_t>(name.size()));
  e.PutUint16(0);
  e.PutBytes(name);
  auto reply = sendRequestWithReply(finishRequest(e));
  if (!reply) return base::Errorf("x11: InternAtom failed: {}", reply.error());
  if (reply->size() < 12) return base::NewError("x11: InternAtom reply too short");
  Decoder d(*reply);
  (void)d.Skip(8);
  const Atom atom = d.Uint32().value_or(0);
  // Zero means that the atom does not exist, which is possible with only_if_exists. It is not
  // cached, because a client may create the atom later.
  if (atom != 0) {
    std::unique_lock lock(atomCacheLock_);
    atomCache_[std::string(name)] = atom;
  }
  return atom;
}

// Asks with only_if_exists false, so missing atoms are created. Each name not yet cached costs one
// round trip, and the first failure ends the whole call.
base::Result<StandardAtoms> Connection::InternStandardAtoms() {
  StandardAtoms a;
  const std::pair<const char*, Atom*> names[] = {
      {"WM_PROTOCOLS", &a.WMProtocols},
      {"WM_DELETE_WINDOW", &a.WMDeleteWindow},
      {"WM_TAKE_FOCUS", &a.WMTakeFocus},
      {"WM_STATE", &a.WMState},
      {"_NET_WM_NAME", &a.NetWMName},
      {"_NET_WM_STATE", &a.NetWMState},
      {"_NET_WM_STATE_FULLSCREEN", &a.NetWMStateFullscreen},
      {"_NET_WM_STATE_MAXIMIZED_VERT", &a.NetWMStateMaximizedVert},
      {"_NET_WM_STATE_MAXIMIZED_HORZ", &a.NetWMStateMaximizedHorz},
      {"_NET_WM_WINDOW_TYPE", &a.NetWMWindowType},
      {"_NET_WM_WINDOW_TYPE_NORMAL", &a.NetWMWindowTypeNormal},
      {"_NET_WM_PID", &a.NetWMPID},
      {"UTF8_STRING", &a.UTF8String},
      {"_MOTIF_WM_HINTS", &a.MotifWMHints},
  };
  for (auto [name, field] : names) {
    auto atom = InternAtom(name, false);
    if (!atom) return atom.error();
    *field = *atom;
  }
  return a;
}

namespace {

Encoder idRequest(uint8_t opcode, uint32_t id) {
  Encoder e = beginRequest(opcode);
  e.PutUint32(id);
  return e;
}

}  // namespace

// Success means only that the request was written. CloseFont has no reply, so a bad ID comes back
// later as an X error, through Sync or PollEvent for example.
base::Status Connection::CloseFont(ResourceID font) {
  Encoder e = idRequest(OpcodeCloseFont, font);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: CloseFont failed: {}", s.error());
  return base::Ok();
}

// As with CloseFont, a bad ID shows up only as a later X error.
base::Status Connection::FreeCursor(ResourceID cursor) {
  Encoder e = idRequest(OpcodeFreeCursor, cursor);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: FreeCursor failed: {}", s.error());
  return base::Ok();
}

}  // namespace orvane::platform::x11
