// One thread polls the listening socket and both ends of every client's pair. Bytes go
// through in the chunks they were read in, each chunk with the descriptors that came with
// it, so descriptors never fall behind the messages that carry them. The compositor's
// stream is followed only by its message sizes, to know when it stands between two
// messages; the client's stream is decoded just far enough to learn its toplevels.
#include "base/testing/wayland_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd_passing.h"

namespace base::testing {
namespace {

// Object 1 is the display on every Wayland connection. An opcode is a position in its interface's
// list, with requests and events counted apart, so 1 can be a request on one object and an event
// on another.
constexpr uint32_t kDisplayID = 1;
constexpr uint16_t kDisplayGetRegistry = 1;
constexpr uint16_t kRegistryBind = 0;
constexpr uint16_t kWmBaseGetXdgSurface = 2;
constexpr uint16_t kXdgSurfaceGetToplevel = 1;
constexpr uint16_t kToplevelDestroy = 0;
constexpr uint16_t kToplevelEventClose = 1;
// The object id takes four bytes; the next four hold the whole message's size in the upper half
// and the opcode in the lower.
constexpr size_t kHeader = 8;

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  // Copied because p need not be aligned. Wayland sends words in the host's byte order, so nothing
  // is swapped.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Holds its two descriptors as plain numbers: copying or erasing one closes nothing, and State's
// loop and the relay's destructor do that.
struct relayedClient {
  int client = -1, server = -1;
  // Requests not yet complete, kept only to decode them.
  std::vector<uint8_t> requests;
  uint32_t registry = 0;
  // Each set is filled from requests on the objects of the one before it, so a toplevel is
  // recognized only if its whole chain of ids was seen.
  std::set<uint32_t> wmBases, xdgSurfaces, toplevels;
  // Where the compositor's stream stands: header bytes of the message in progress, and
  // bytes of its body still to come.
  uint8_t header[kHeader] = {};
  size_t headerHave = 0, bodyLeft = 0;

  bool atBoundary() const { return headerHave == 0 && bodyLeft == 0; }

  // Works for chunks cut anywhere. Given 10 bytes of a 20-byte message, it takes 8 as the header,
  // sets bodyLeft to 12, and the other 2 bring that to 10; the stream is at a boundary again after
  // 10 more.
  void followEvents(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (bodyLeft > 0) {
        const size_t k = std::min(bodyLeft, n);
        bodyLeft -= k, p += k, n -= k;
        continue;
      }
      const size_t k = std::min(kHeader - headerHave, n);
      std::memcpy(header + headerHave, p, k);
      headerHave += k, p += k, n -= k;
      if (headerHave == kHeader) {
        const size_t size = U32(header + 4) >> 16;
        // The size includes the header. The comparison keeps a smaller value from wrapping around
        // to a huge body.
        bodyLeft = size > kHeader ? size - kHeader : 0;
        headerHave = 0;
      }
    }
  }

  void followRequests(const uint8_t* p, size_t n) {
    requests.insert(requests.end(), p, p + n);
    size_t at = 0;
    while (requests.size() - at >= kHeader) {
      const uint8_t* m = requests.data() + at;
      const uint32_t object = U32(m);
      const uint32_t word = U32(m + 4);
      const size_t size = word >> 16;
      const uint16_t opcode = word & 0xffff;
      // A size of 0 would keep this loop in place for ever, and one below 8 would make the
      // argument length wrap.
      if (size < kHeader) {  // not a stream this relay can follow any more
        requests.clear();
        return;
      }
      // The rest of this message comes with a later chunk; its beginning stays in the buffer until
      // then.
      if (requests.size() - at < size) break;
      request(object, opcode, m + kHeader, size - kHeader);
      at += size;
    }
    // Erased once after the loop, since m points into the buffer while requests are being decoded.
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void request(uint32_t object, uint16_t opcode, const uint8_t* args, size_t n) {
    if (object == kDisplayID && opcode == kDisplayGetRegistry && n >= 4) {
      registry = U32(args);
    } else if (object == registry && registry != 0 && opcode == kRegistryBind && n >= 8) {
      // name, interface (length with the NUL, padded to 4), version, new id
      const size_t len = U32(args + 4);
      // "xdg_wm_base" has len 12 with its NUL and needs no padding, so the arguments take 8 + 12 +
      // 8 = 28 bytes and the new id is at offset 24, after the version.
      const size_t padded = (len + 3) & ~size_t{3};
      if (len == 0 || 8 + padded + 8 > n) return;
      const std::string_view iface(reinterpret_cast<const char*>(args + 8), len - 1);
      if (iface == "xdg_wm_base") wmBases.insert(U32(args + 8 + padded + 4));
    } else if (wmBases.contains(object) && opcode == kWmBaseGetXdgSurface && n >= 4) {
      xdgSurfaces.insert(U32(args));
    } else if (xdgSurfaces.contains(object) && opcode == kXdgSurfaceGetToplevel && n >= 4) {
      toplevels.insert(U32(args));
    } else if (toplevels.contains(object) && opcode == kToplevelDestroy) {
      // A destroyed toplevel must not be sent a close, and the client may use its id again for
      // another kind of object.
      toplevels.erase(object);
    }
  }
};

// Reads one chunk with its descriptors; false when the peer is gone.
bool readChunk(int fd, std::vector<uint8_t>& data, std::vector<int>& fds) {
  // The buffer is offered at full size for the read and cut to the bytes received below.
  data.resize(65536);
  fds.clear();
  const base::FDReceipt r = base::ReceiveWithFDs(fd, data, fds);
  if (r.Bytes <= 0) {
    // Descriptors that arrived without data have no chunk to travel with, so they are closed here
    // and not leaked.
    for (int d : fds) ::close(d);
    fds.clear();
    return false;
  }
  data.resize(static_cast<size_t>(r.Bytes));
  return true;
}

// Writes the chunk with its descriptors (closing ours); false when the peer is gone.
bool writeChunk(int fd, const uint8_t* p, size_t n, std::vector<int>& fds) {
  while (n > 0) {
    const ssize_t w = base::SendWithFDs(fd, {p, n}, fds);
    // The receiver gets its own duplicates, so ours are closed whether or not the send worked.
    // Clearing the list makes the descriptors go with the first piece only when a chunk takes
    // several sends.
    for (int d : fds) ::close(d);
    fds.clear();
    if (w < 0) return false;
    p += w, n -= static_cast<size_t>(w);
  }
  return true;
}

base::Result<int> listenOn(const std::string& path) {
  sockaddr_un addr{};
  // The path needs room for its NUL: on Linux sun_path has 108 bytes, so 107 characters is the
  // longest that passes.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("wayland relay: socket path too long: {}", path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("wayland relay: socket: {}", std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // bind fails on a name that already exists, hence the unlink before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    return base::Errorf("wayland relay: listen on {}: {}", path, std::strerror(e));
  }
  return fd;
}

// Returns -1 on any failure, without a message: the relay answers it by closing the client it was
// connecting for.
int connectTo(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The mutex guards stop, closeWanted and closeSent. The paths and descriptors are set before the
// thread starts and closed after it is joined, so they need no lock.
struct WaylandRelay::State {
  std::string upstream, listenPath;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool closeWanted = false;
  int closeSent = -1;  // toplevels sent a close for the last request; -1 while pending
  std::vector<relayedClient> pairs;  // relay thread only
  std::thread thread;

  void run() {
    std::vector<uint8_t> data;
    std::vector<int> fds;
    for (;;) {
      // Slot 0 is the listening socket and slot 1 the wake pipe; pair k has its client at 2 + 2k
      // and its server at 3 + 2k. The list is built anew each turn because pairs come and go.
      std::vector<pollfd> pfds = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      for (const relayedClient& p : pairs) {
        pfds.push_back({p.client, POLLIN, 0});
        pfds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR) return;
      if ((pfds[1].revents & POLLIN) != 0) {
        uint8_t b[64];
        // The pipe is non-blocking, so this ends once it is empty; left unread, it would make
        // every later poll return at once.
        while (::read(wake[0], b, sizeof b) > 0) {
        }
      }
      {
        std::lock_guard lock(mu);
        if (stop) return;
      }
      if ((pfds[0].revents & POLLIN) != 0) {
        const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          const int s = connectTo(upstream);
          if (s < 0) {
            ::close(c);
          } else {
            relayedClient p;
            p.client = c;
            p.server = s;
            pairs.push_back(std::move(p));
          }
        }
      }
      std::vector<size_t> gone;
      // A pair accepted just above has no slots yet. With one pair polled, pfds has 4 entries and
      // the loop stops at i = 2, leaving the new pair for the next turn.
      for (size_t i = 0; i + 2 < pfds.size() && i / 2 < pairs.size(); i += 2) {
        relayedClient& p = pairs[i / 2];
        bool alive = true;
        // Hangups and errors are also met with a read, so data still queued is passed on before
        // the peer counts as gone.
        if (pfds[i + 2].revents != 0) {
          alive = readChunk(p.client, data, fds);
          if (alive) {
            p.followRequests(data.data(), data.size());
            alive = writeChunk(p.server, data.data(), data.size(), fds);
          }
        }
        if (alive && pfds[i + 3].revents != 0) {
          alive = readChunk(p.server, data, fds);
          if (alive) {
            p.followEvents(data.data(), data.size());
            alive = writeChunk(p.client, data.data(), data.size(), fds);
          }
        }
        if (!alive) gone.push_back(i / 2);
      }
      // Taken from the highest index down, so that erasing one pair does not shift those still to
      // be erased.
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        ::close(pairs[*it].client);
        ::close(pairs[*it].server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      sendCloseIfWanted();
    }
  }

  // Once every compositor stream stands between two messages.
  void sendCloseIfWanted() {
    {
      std::lock_guard lock(mu);
      if (!closeWanted) return;
    }
    for (const relayedClient& p : pairs) {
      // An event written now would land inside the message in progress and garble the client's
      // stream. The request stays wanted and is tried again after the next turn.
      if (!p.atBoundary()) return;
    }
    int sent = 0;
    std::vector<int> none;
    for (const relayedClient& p : pairs) {
      for (uint32_t id : p.toplevels) {
        // For toplevel 7 the words are 7 and 0x00080001: size 8, since close has no arguments, and
        // opcode 1.
        uint32_t msg[2] = {id, (uint32_t{kHeader} << 16) | kToplevelEventClose};
        if (writeChunk(p.client, reinterpret_cast<const uint8_t*>(msg), sizeof msg, none)) ++sent;
      }
    }
    // The lock was not held during the writes, so it is taken again to publish the count, which is
    // 0 when there are no toplevels.
    std::lock_guard lock(mu);
    closeWanted = false;
    closeSent = sent;
    cv.notify_all();
  }

  // The byte's value is irrelevant. The result can be ignored, since a write that fails on a full
  // pipe finds it readable already.
  void wakeUp() const { (void)!::write(wake[1], "", 1); }
};

base::Result<std::unique_ptr<WaylandRelay>> WaylandRelay::Start(const std::string& upstreamPath,
                                                                const std::string& listenPath) {
  auto s = std::make_shared<State>();
  s->upstream = upstreamPath;
  s->listenPath = listenPath;
  auto fd = listenOn(listenPath);
  if (!fd) return std::unexpected(fd.error());
  s->listenFd = *fd;
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(s->listenFd);
    return base::Errorf("wayland relay: pipe: {}", std::strerror(errno));
  }
  // The thread holds its own reference to the state.
  s->thread = std::thread([s] { s->run(); });
  std::unique_ptr<WaylandRelay> r(new WaylandRelay());
  r->state_ = std::move(s);
  return r;
}

// The order matters: stop is set before the wake-up so the thread sees it, and the descriptors are
// closed only after the join, when nothing polls them.
WaylandRelay::~WaylandRelay() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wakeUp();
  state_->thread.join();
  for (const relayedClient& p : state_->pairs) {
    ::close(p.client);
    ::close(p.server);
  }
  ::close(state_->listenFd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  ::unlink(state_->listenPath.c_str());
}

base::Result<int> WaylandRelay::SendToplevelClose() {
  std::unique_lock lock(state_->mu);
  state_->closeWanted = true;
  state_->closeSent = -1;
  state_->wakeUp();
  // Waiting releases the mutex, which the relay thread needs to see the request and to store its
  // count; any count from 0 up ends the wait.
  if (!state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->closeSent >= 0; })) {
    // Withdrawn on timeout, so the relay does not act on it at some later boundary.
    state_->closeWanted = false;
    return std::unexpected(base::NewError("wayland relay: the compositor's streams never stood between messages"));
  }
  return state_->closeSent;
}

}  // namespace base::testing
