// A scripted compositor on a listening socket in a private runtime directory, for tests
// of the Wayland platform's two connections (its own wire client, then the client
// library's). It answers what the platform's set-up needs (registry with globals, sync
// callbacks, surface roles with a first configure, a seat with all three devices, shared
// memory pools) and lets the test send events to either connection.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/process.h"
#include "orvane/internal/platform/wayland/wire.h"

namespace orvane::platform::testing {

namespace wl = orvane::platform::wayland;

class FakeWaylandCompositor {
 public:
  struct Client {
    int fd = -1;
    std::map<uint32_t, std::string> objects;  // id -> interface
    std::vector<uint8_t> in;
    std::vector<int> fds;
    std::vector<uint32_t> pongs;
    uint32_t acks = 0;
    // The shared-memory state of the last attach.
    std::map<uint32_t, int> poolFds;                                  // pool id -> fd
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> buffers;        // buffer id -> (pool, offset)
    uint32_t attached = 0;
    uint32_t commitsAfterAttach = 0;
    std::vector<uint32_t> ackedSerials;
    std::vector<std::string> released;  // the devices released, by interface
    uint32_t firstBufferSerial = 0;      // the serial of the configure sent at the first buffer
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> sizes;  // buffer id -> width, height
    uint32_t Find(const std::string& iface) const {
      for (const auto& [id, i] : objects) {
        if (i == iface) return id;
      }
      return 0;
    }
  };

  FakeWaylandCompositor() {
    socket_ = dir_.Path() + "/wayland-fake";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 4);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }

  ~FakeWaylandCompositor() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& c : clients_) {
      ::close(c.fd);
      for (int fd : c.fds) ::close(fd);
      for (auto& [id, fd] : c.poolFds) ::close(fd);
    }
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  const std::string& RuntimeDir() const { return dir_.Path(); }
  std::string SocketName() const { return "wayland-fake"; }

  // Runs f with the client list locked (index 0: the wire connection, 1: the library's).
  template <class F>
  auto With(F f) {
    std::lock_guard lock(mu_);
    return f(clients_);
  }

  // The seat's capabilities at binding (pointer, keyboard and touch unless set before the
  // platform connects); later changes are sent with Send.
  void SetSeatCapabilities(uint32_t caps) {
    std::lock_guard lock(mu_);
    seatCapabilities_ = caps;
  }

  // When set (before the platform connects), the wire connection's first commit with a
  // buffer attached is answered at once, in the same read, with a maximized toplevel
  // configure of width x height and its xdg_surface configure, as a kiosk compositor does.
  void ConfigureOnFirstBuffer(int32_t width, int32_t height) {
    std::lock_guard lock(mu_);
    firstBufferConfigure_ = {width, height};
  }

  size_t ClientCount() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

  // Sends an event of 32-bit words to an object of a client.
  void Send(size_t client, uint32_t object, uint16_t opcode, std::vector<uint32_t> words) {
    wl::Encoder e;
    for (uint32_t w : words) e.PutUint32(w);
    SendArgs(client, object, opcode, e.Bytes());
  }

  void SendArgs(size_t client, uint32_t object, uint16_t opcode, const std::vector<uint8_t>& args) {
    std::lock_guard lock(mu_);
    if (client < clients_.size()) write(clients_[client].fd, object, opcode, args);
  }

 private:
  static void write(int fd, uint32_t object, uint16_t opcode, const std::vector<uint8_t>& args) {
    auto framed = wl::FrameMessage(wl::Message{object, opcode, args, {}});
    if (framed) ::send(fd, framed->data(), framed->size(), MSG_NOSIGNAL);
  }
  static void words(int fd, uint32_t object, uint16_t opcode, std::initializer_list<uint32_t> w) {
    wl::Encoder e;
    for (uint32_t v : w) e.PutUint32(v);
    write(fd, object, opcode, e.Bytes());
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard lock(mu_);
          Client cl;
          cl.fd = c;
          cl.objects[1] = "wl_display";
          clients_.push_back(std::move(cl));
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::lock_guard lock(mu_);
        Read(clients_[i - 2]);
      }
    }
  }

  void Read(Client& c) {
    uint8_t buf[65536];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) uint8_t control[256];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(c.fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) return;
    for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h != nullptr; h = CMSG_NXTHDR(&mh, h)) {
      size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; ++k) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(h) + k * sizeof(int), sizeof(int));
        c.fds.push_back(fd);
      }
    }
    c.in.insert(c.in.end(), buf, buf + n);
    wl::Decoder d(c.in);
    while (d.Remaining() >= wl::headerSize) {
      auto m = d.DecodeMessage();
      if (!m) break;
      Handle(c, *m);
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(d.Offset()));
  }

  void Handle(Client& c, const wl::Message& m) {
    wl::Decoder d(m.Args);
    auto u = [&] { return d.Uint32().value_or(0); };
    const std::string iface = c.objects.count(m.ObjectID) ? c.objects[m.ObjectID] : "";
    if (iface == "wl_display" && m.Opcode == 0) {  // sync
      uint32_t cb = u();
      words(c.fd, cb, 0, {++serial_});
      words(c.fd, 1, 1, {cb});  // delete_id
    } else if (iface == "wl_display" && m.Opcode == 1) {  // get_registry
      uint32_t reg = u();
      c.objects[reg] = "wl_registry";
      const std::pair<const char*, uint32_t> globals[] = {{"wl_compositor", 4}, {"xdg_wm_base", 2},
                                                          {"wl_seat", 5},       {"wl_shm", 1},
                                                          {"wl_output", 3}};
      uint32_t name = 1;
      for (const auto& [g, v] : globals) {
        wl::Encoder e;
        e.PutUint32(name++);
        e.PutString(g);
        e.PutUint32(v);
        write(c.fd, reg, 0, e.Bytes());
      }
    } else if (iface == "wl_registry" && m.Opcode == 0) {  // bind
      u();
      auto name = d.String().value_or("");
      u();
      uint32_t id = u();
      c.objects[id] = name;
      if (name == "wl_seat") words(c.fd, id, 0, {seatCapabilities_});
    } else if (iface == "wl_compositor" && m.Opcode == 0) {
      c.objects[u()] = "wl_surface";
    } else if (iface == "xdg_wm_base" && m.Opcode == 2) {
      c.objects[u()] = "xdg_surface";
    } else if (iface == "xdg_wm_base" && m.Opcode == 3) {
      c.pongs.push_back(u());
    } else if (iface == "xdg_surface" && m.Opcode == 1) {
      uint32_t top = u();
      c.objects[top] = "xdg_toplevel";
      wl::Encoder e;
      e.PutInt32(0);
      e.PutInt32(0);
      e.PutUint32(0);  // empty states
      write(c.fd, top, 0, e.Bytes());
      words(c.fd, m.ObjectID, 0, {++serial_});
    } else if (iface == "xdg_surface" && m.Opcode == 4) {
      ++c.acks;
      c.ackedSerials.push_back(u());
    } else if (iface == "wl_seat") {
      const char* kinds[] = {"wl_pointer", "wl_keyboard", "wl_touch"};
      if (m.Opcode < 3) c.objects[u()] = kinds[m.Opcode];
    } else if ((iface == "wl_pointer" && m.Opcode == 1) || ((iface == "wl_keyboard" || iface == "wl_touch") && m.Opcode == 0)) {
      c.released.push_back(iface);  // release: the id is the compositor's to forget
      c.objects.erase(m.ObjectID);
    } else if (iface == "wl_shm" && m.Opcode == 0) {  // create_pool: new_id, fd, size
      uint32_t pool = u();
      c.objects[pool] = "wl_shm_pool";
      if (!c.fds.empty()) {
        c.poolFds[pool] = c.fds.front();
        c.fds.erase(c.fds.begin());
      }
    } else if (iface == "wl_shm_pool" && m.Opcode == 0) {  // create_buffer
      uint32_t id = u();
      uint32_t offset = u();
      uint32_t width = u();
      uint32_t height = u();
      c.objects[id] = "wl_buffer";
      c.buffers[id] = {m.ObjectID, offset};
      c.sizes[id] = {width, height};
    } else if (iface == "wl_surface" && m.Opcode == 1) {  // attach
      c.attached = u();
      c.commitsAfterAttach = 0;
    } else if (iface == "wl_surface" && m.Opcode == 6) {
      if (c.attached != 0) ++c.commitsAfterAttach;
      if (c.attached != 0 && firstBufferConfigure_ && c.firstBufferSerial == 0 && &c == &clients_.front()) {
        wl::Encoder e;
        e.PutInt32(firstBufferConfigure_->first);
        e.PutInt32(firstBufferConfigure_->second);
        e.PutUint32(4);
        e.PutUint32(1);  // states: maximized
        write(c.fd, c.Find("xdg_toplevel"), 0, e.Bytes());
        c.firstBufferSerial = ++serial_;
        words(c.fd, c.Find("xdg_surface"), 0, {c.firstBufferSerial});
      }
    }
  }

  base::testing::TempDir dir_;
  std::string socket_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<Client> clients_;
  uint32_t serial_ = 100;
  uint32_t seatCapabilities_ = 7;
  std::optional<std::pair<int32_t, int32_t>> firstBufferConfigure_;
  std::thread thread_;
};

}  // namespace orvane::platform::testing
