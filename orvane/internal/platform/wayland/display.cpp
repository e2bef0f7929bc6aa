/*
 * Carries Wayland messages over a Unix socket and routes incoming events to the objects they
 * address. ConnectTo hands a connected socket to FromSocket, which makes it non-blocking;
 * SendMessage writes framed requests, and readLocked turns received bytes into pendingMsgs_ and
 * received descriptors into fdQueue_. The dispatch methods take messages from there to the sync
 * callbacks, the registry or the registered handlers, and Roundtrip repeats this until its own
 * sync reply arrives. The mutex mu_ guards the tables, queues and read buffer; it is not
 * recursive, so it must be released before a handler or another locking method runs.
 */
#include "orvane/internal/platform/wayland/display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fd_passing.h"
#include "orvane/internal/platform/wayland/registry.h"

namespace orvane::platform::wayland {
namespace {

// Takes the error number as a value because a close on the failure path may overwrite errno;
// callers save it first.
base::Error Errno(int err) { return base::NewError(std::strerror(err)); }

// Negative entries are skipped and closed ones become -1, so running over the same list twice
// closes nothing twice.
void CloseAll(std::vector<int>& fds) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

// The wire format does not mark descriptors in the byte stream, so the receiver has to know which
// events carry one. An event missing here would leave its descriptor at the head of the queue, and
// the next keymap would take it.
int EventFDCount(std::string_view interface, Opcode opcode) {
  if (interface == "wl_keyboard" && opcode == 0) return 1;  // keymap
  return 0;
}

base::Result<std::string> getSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Checked before WAYLAND_DISPLAY is looked at, so even an absolute display path needs a
  // non-empty runtime directory.
  if (runtime == nullptr || *runtime == '\0') {
    return base::Errorf("{}: XDG_RUNTIME_DIR not set", ErrNoWaylandSocket);
  }
  const char* display = std::getenv("WAYLAND_DISPLAY");
  std::string name = (display != nullptr && *display != '\0') ? display : "wayland-0";
  if (name.front() == '/') return name;
  // Normalising is purely textual and resolves no symlinks: "/run/user/1000" with "../x/./w" gives
  // "/run/user/x/w".
  return (std::filesystem::path(runtime) / name).lexically_normal().string();
}

Display::Display(int conn, int sock_fd) : conn_(conn), sockFd_(sock_fd), readBuf_(maxMessageSize) {}

Display::~Display() { (void)Close(); }

base::Result<std::unique_ptr<Display>> Display::Connect() {
  auto path = getSocketPath();
  if (!path) return std::unexpected(path.error());
  return ConnectTo(*path);
}

base::Result<std::unique_ptr<Display>> Display::ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL must fit too: with a 108-byte sun_path the
  // longest accepted path has 107 characters.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Errorf("wayland: failed to connect to {}: {}", path, base::NewError("socket path too long"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("wayland: failed to connect to {}: {}", path, Errno(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("wayland: failed to connect to {}: {}", path, Errno(err));
  }
  return FromSocket(fd);
}

// Owns fd from the first line on, so each failure path closes it. On success the object holds two
// descriptors for one socket: conn_ for plain writes, sockFd_ for reads, polling and messages with
// descriptors.
base::Result<std::unique_ptr<Display>> Display::FromSocket(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("wayland: failed to get socket file: {}", Errno(err));
  }
  // The existing flags are read first so that setting O_NONBLOCK keeps them.
  int flags = ::fcntl(dup, F_GETFL);
  if (flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(dup);
    ::close(fd);
    return base::Errorf("wayland: failed to set non-blocking: {}", Errno(err));
  }
  return std::unique_ptr<Display>(new Display(fd, dup));
}

base::Status Display::writeAll(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket shares the non-blocking flag with its duplicate: wait for room.
      pollfd p{conn_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return base::Errorf("wayland: write failed: {}", Errno(errno));
  }
  return {};
}

// The lock is held for the whole message, so bytes of two threads cannot interleave in the stream.
// Once a protocol error is latched, requests are refused with that error.
base::Status Display::SendMessage(const Message& msg) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(ErrDisplayNotConnected);
  if (protocolError_) return std::unexpected(*protocolError_);
  auto framed = FrameMessage(msg);
  if (!framed) return std::unexpected(framed.error());
  if (msg.FDs.empty()) return writeAll(*framed);

  for (;;) {
    const ssize_t n = base::SendWithFDs(sockFd_, *framed, msg.FDs);
    if (n >= 0) {
      // The descriptors went out with the first part, so the remainder is sent as plain bytes;
      // sending them again would give the compositor duplicates. If 8 of 20 bytes were taken,
      // writeAll sends the last 12.
      if (static_cast<size_t>(n) < framed->size()) {
        std::vector<uint8_t> rest(framed->begin() + n, framed->end());
        return writeAll(rest);
      }
      return {};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{sockFd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return base::Errorf("wayland: sendmsg failed: {}", Errno(errno));
  }
}

// Does not block: with nothing complete to return it fails with ErrNoMessage. The front() below is
// valid because readLocked succeeds only after queuing at least one message.
base::Result<Message> Display::RecvMessage() {
  std::lock_guard lock(mu_);
  if (pendingMsgs_.empty()) {
    if (auto st = readLocked(); !st) return std::unexpected(st.error());
  }
  Message m = std::move(pendingMsgs_.front());
  pendingMsgs_.pop_front();
  return m;
}

base::Status Display::readLocked() {
  if (closed_) return std::unexpected(ErrDisplayNotConnected);
  if (readLen_ >= readBuf_.size()) {
    // A whole buffer without one complete message cannot happen with valid sizes.
    return std::unexpected(ErrMessageTooLarge);
  }

  // Collect the descriptors first, so none leaks whatever happens next.
  std::vector<int> received;
  const base::FDReceipt r = base::ReceiveWithFDs(
      sockFd_, std::span<uint8_t>(readBuf_.data() + readLen_, readBuf_.size() - readLen_), received);
  const ssize_t n = r.Bytes;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(ErrNoMessage);
    return base::Errorf("wayland: recvmsg failed: {}", Errno(errno));
  }
  if (r.Truncated) {
    CloseAll(received);
    return std::unexpected(base::NewError("wayland: parse control message failed: control data truncated"));
  }
  // Descriptors are queued before the bytes are decoded, because they may belong to a message
  // whose remaining bytes come with a later read.
  for (int fd : received) {
    if (fdQueue_.size() >= kMaxQueuedFDs) {
      ::close(fd);
    } else {
      fdQueue_.push_back(fd);
    }
  }
  // Zero bytes means the peer closed its end. The test comes after the descriptors are queued, so
  // Close still finds and closes them.
  if (n == 0) return std::unexpected(ErrConnectionClosed);
  readLen_ += static_cast<size_t>(n);

  Decoder d(std::span<const uint8_t>(readBuf_.data(), readLen_));
  std::vector<Message> decoded;
  while (d.Remaining() >= headerSize) {
    auto m = d.DecodeMessage();
    if (!m) {
      // A bad header is reported only when it comes first in the buffer; messages decoded ahead of
      // it are delivered before anything is said about it.
      if (decoded.empty() && base::Is(m.error(), ErrMessageTooSmall)) {
        // The stream cannot be resynchronised: drop what was buffered.
        readLen_ = 0;
        return std::unexpected(ErrMessageTooSmall);
      }
      break;
    }
    decoded.push_back(std::move(*m));
  }
  size_t used = d.Offset();
  // Moves the unfinished tail to the front for the next read to extend. With 42 bytes buffered and
  // three 12-byte messages decoded, 36 are used and 6 move down. The ranges may overlap, hence
  // memmove.
  std::memmove(readBuf_.data(), readBuf_.data() + used, readLen_ - used);
  readLen_ -= used;
  if (decoded.empty()) return std::unexpected(ErrNoMessage);
  for (auto& m : decoded) pendingMsgs_.push_back(std::move(m));
  return {};
}

// An existing entry for the id is replaced, which also clears its destroyed mark.
void Display::RegisterObject(ObjectID id, std::shared_ptr<ObjectHandler> handler) {
  std::lock_guard lock(mu_);
  objects_[id] = Entry{std::move(handler), false};
}

void Display::MarkDestroyed(ObjectID id) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(id);
  if (it != objects_.end()) it->second.destroyed = true;
}

// Decides by object id: 1 is wl_display itself, then come sync callbacks, the registry and the
// object table; an id found nowhere is ignored. Lookups happen under the lock but handlers run
// without it, so they may send requests or register objects. The copied shared_ptr keeps a handler
// alive even if its entry is erased meanwhile.
base::Status Display::dispatch(Message& msg) {
  if (msg.ObjectID == 1) {
    if (msg.Opcode == displayEventError) return handleError(msg);
    if (msg.Opcode == displayEventDeleteID) return handleDeleteID(msg);
    return {};
  }
  std::shared_ptr<ObjectHandler> handler;
  bool destroyed = false;
  {
    std::lock_guard lock(mu_);
    auto cb = callbacks_.find(msg.ObjectID);
    if (cb != callbacks_.end()) {
      if (msg.Opcode != callbackEventDone) return {};
      Decoder d(msg.Args);
      auto v = d.Uint32();
      if (!v) return std::unexpected(v.error());
      // Written under the lock, because Roundtrip reads Value under it. Erasing the entry leaves
      // the caller's shared copy intact.
      cb->second->Value = *v;
      callbacks_.erase(cb);
      return {};
    }
    if (registry_ != nullptr && msg.ObjectID == registry_->ID()) {
      // Handled below, without the lock.
    } else {
      auto it = objects_.find(msg.ObjectID);
      if (it == objects_.end()) return {};
      handler = it->second.handler;
      destroyed = it->second.destroyed;
      // The event's descriptors come off the connection's queue in stream order, also
      // for a destroyed object, so later events still find theirs.
      int want = EventFDCount(handler->Interface(), msg.Opcode);
      for (int i = 0; i < want && !fdQueue_.empty(); ++i) {
        msg.FDs.push_back(fdQueue_.front());
        fdQueue_.pop_front();
      }
    }
  }
  base::Status result;
  // A null handler can only mean the registry here, since other ids have either returned already
  // or set it. A destroyed object falls through both branches, and its descriptors are closed
  // below.
  if (handler == nullptr) {
    result = registry_->dispatch(msg);
  } else if (!destroyed) {
    result = handler->dispatch(msg);
  }
  CloseAll(msg.FDs);
  return result;
}

base::Status Display::handleError(const Message& msg) {
  Decoder d(msg.Args);
  auto object = d.Uint32();
  if (!object) return std::unexpected(object.error());
  auto code = d.Uint32();
  if (!code) return std::unexpected(code.error());
  auto text = d.String();
  if (!text) return std::unexpected(text.error());
  std::function<void(ObjectID, uint32_t, const std::string&)> hook;
  base::Error latched = ErrProtocolError;
  {
    std::lock_guard lock(mu_);
    // Only the first error is kept, since later ones are often consequences of it. The hook still
    // receives each error's own values, while the returned status is the latched one: after code 3
    // and then code 1, the second call reports code 1 to the hook and returns code 3.
    if (!protocolError_) {
      protocolError_ = base::Errorf("{}: object {} code {}: {}", ErrProtocolError, *object, *code, *text);
    }
    latched = *protocolError_;
    hook = onError_;
  }
  // Called on a copy and without the lock, so the hook may itself call ProtocolError or
  // SetErrorHandler.
  if (hook) hook(*object, *code, *text);
  return std::unexpected(latched);
}

base::Status Display::handleDeleteID(const Message& msg) {
  Decoder d(msg.Args);
  auto id = d.Uint32();
  if (!id) return std::unexpected(id.error());
  std::lock_guard lock(mu_);
  // The compositor sends nothing more to the id: its entry goes, or a window that
  // replaces buffers at every resize would keep every buffer it ever had.
  objects_.erase(*id);
  // A sliding window: the 65th id pushes out the oldest, so the list stays bounded on long
  // connections.
  if (deletedIDs_.size() == kKeptDeletedIDs) deletedIDs_.erase(deletedIDs_.begin());
  deletedIDs_.push_back(*id);
  return {};
}

// Success does not mean an event was handled: an empty socket also returns success.
base::Status Display::DispatchOne() {
  auto msg = RecvMessage();
  if (!msg) {
    if (base::Is(msg.error(), ErrNoMessage)) return {};
    return std::unexpected(msg.error());
  }
  return dispatch(*msg);
}

base::Status Display::DispatchObject(ObjectID id) {
  std::vector<Message> mine;
  {
    std::lock_guard lock(mu_);
    auto obj = objects_.find(id);
    if (obj == objects_.end()) return {};
    // Each success of readLocked queued one or more messages, so keep reading until it reports
    // none. New messages go behind those already pending, which keeps the stream order.
    for (;;) {
      auto st = readLocked();
      if (st) continue;
      if (base::Is(st.error(), ErrNoMessage)) break;
      return st;
    }
    // Descriptors are handed out in stream order: an event that carries any stays queued.
    const std::string_view iface = obj->second.handler->Interface();
    for (auto it = pendingMsgs_.begin(); it != pendingMsgs_.end();) {
      if (it->ObjectID == id && EventFDCount(iface, it->Opcode) == 0) {
        mine.push_back(std::move(*it));
        it = pendingMsgs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The events were moved out under the lock and are dispatched after its release, because
  // dispatch locks mu_ itself.
  for (Message& m : mine) {
    if (auto st = dispatch(m); !st) return st;
  }
  return {};
}

// Runs until nothing complete is left and then returns without waiting. An error stops it at that
// message; the ones behind it stay queued for the next call.
base::Status Display::Dispatch() {
  for (;;) {
    auto msg = RecvMessage();
    if (!msg) {
      if (base::Is(msg.error(), ErrNoMessage)) return {};
      return std::unexpected(msg.error());
    }
    if (auto st = dispatch(*msg); !st) return st;
  }
}

base::Result<std::shared_ptr<SyncCallback>> Display::Sync() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrDisplayNotConnected);
  }
  ObjectID id = AllocID();
  auto cb = std::make_shared<SyncCallback>();
  {
    // The callback is entered before the request goes out; otherwise another thread could read the
    // reply first and drop it as an unknown id.
    std::lock_guard lock(mu_);
    callbacks_[id] = cb;
  }
  MessageBuilder b;
  b.PutNewID(id);
  if (auto st = SendMessage(b.BuildMessage(1, displaySync)); !st) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
    cb->Closed = true;
    return std::unexpected(st.error());
  }
  return cb;
}

base::Status Display::waitReadable(int timeout_ms) {
  pollfd p{sockFd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) {
    // A signal counts as readable: the caller finds no message and simply waits again.
    if (errno == EINTR) return {};
    return base::Errorf("wayland: poll failed: {}", Errno(errno));
  }
  if (r == 0) return std::unexpected(base::NewError("wayland: roundtrip timeout"));
  return {};
}

// The compositor answers requests in order, so once the sync reply is in, the events caused by
// earlier requests have been dispatched too.
base::Status Display::Roundtrip() {
  auto cb = Sync();
  if (!cb) return std::unexpected(cb.error());
  for (;;) {
    if (auto st = DispatchOne(); !st) return st;
    {
      std::lock_guard lock(mu_);
      if ((*cb)->Value) return {};
      if ((*cb)->Closed) return std::unexpected(ErrConnectionClosed);
    }
    // Messages already read into memory do not make the socket readable, so polling now could time
    // out with the reply sitting in the queue.
    if (HasPending()) continue;
    // The 5000 ms limit applies to each wait, not to the whole round trip; an arriving event
    // starts it afresh.
    if (auto st = waitReadable(5000); !st) return st;
  }
}

// The first call creates the registry and later ones return the same pointer, which Display owns
// and which is valid only as long as it lives.
base::Result<Registry*> Display::GetRegistry() {
  {
    std::lock_guard lock(mu_);
    if (registry_ != nullptr) return registry_.get();
  }
  ObjectID id = AllocID();
  MessageBuilder b;
  b.PutNewID(id);
  if (auto st = SendMessage(b.BuildMessage(1, displayGetRegistry)); !st) return std::unexpected(st.error());
  std::lock_guard lock(mu_);
  registry_ = std::make_unique<Registry>(*this, id);
  return registry_.get();
}

// Repeated calls return success without touching a descriptor, so an explicit Close followed by
// the destructor is fine.
base::Status Display::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Holders of a SyncCallback keep their copy after the map is cleared; the flag tells them that
  // no reply will come.
  for (auto& [id, cb] : callbacks_) cb->Closed = true;
  callbacks_.clear();
  for (int fd : fdQueue_) ::close(fd);
  fdQueue_.clear();
  for (auto& m : pendingMsgs_) CloseAll(m.FDs);
  ::close(sockFd_);
  sockFd_ = -1;
  int r = ::close(conn_);
  conn_ = -1;
  if (r != 0) return base::Errorf("wayland: close failed: {}", Errno(errno));
  return {};
}

void Display::SetErrorHandler(std::function<void(ObjectID, uint32_t, const std::string&)> on_error) {
  std::lock_guard lock(mu_);
  onError_ = std::move(on_error);
}

std::optional<base::Error> Display::ProtocolError() {
  std::lock_guard lock(mu_);
  return protocolError_;
}

size_t Display::ObjectCount() {
  std::lock_guard lock(mu_);
  return objects_.size();
}

std::vector<ObjectID> Display::DeletedIDs() {
  std::lock_guard lock(mu_);
  return deletedIDs_;
}

bool Display::HasPending() {
  std::lock_guard lock(mu_);
  return !pendingMsgs_.empty();
}

size_t Display::QueuedFDs() {
  std::lock_guard lock(mu_);
  return fdQueue_.size();
}

}  // namespace orvane::platform::wayland
