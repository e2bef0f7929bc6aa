// The connection to the compositor: the Unix socket, the object table, event routing,
// round trips and the latched protocol error.
//
// Requests go out at once (there is no output buffer). Events are read with one
// non-blocking recvmsg of up to 64 KiB; every complete message of a read is decoded at
// once and later ones are served from a queue. Descriptors received with a read wait in a
// bounded queue on the connection; each event takes the descriptors its signature carries
// (only wl_keyboard.keymap carries one), and whatever its handler does not keep is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvane/internal/platform/wayland/wire.h"

namespace orvane::platform::wayland {

class Registry;

// Requests and events of wl_display and wl_callback.
inline constexpr Opcode displaySync = 0;
inline constexpr Opcode displayGetRegistry = 1;
inline constexpr Opcode displayEventError = 0;
inline constexpr Opcode displayEventDeleteID = 1;
inline constexpr Opcode callbackEventDone = 0;

inline constexpr uint32_t DisplayErrorInvalidObject = 0;
inline constexpr uint32_t DisplayErrorInvalidMethod = 1;
inline constexpr uint32_t DisplayErrorNoMemory = 2;
inline constexpr uint32_t DisplayErrorImplementation = 3;

// Received descriptors waiting for the event that carries them; beyond this many the
// newest are closed at once.
inline constexpr size_t kMaxQueuedFDs = 64;

// Every client object that receives events.
class ObjectHandler {
 public:
  virtual ~ObjectHandler() = default;
  // The protocol interface name ("wl_keyboard"); decides which events carry descriptors.
  virtual std::string_view Interface() const = 0;
  // Handles one event; unknown opcodes are ignored. The handler takes the descriptors it
  // keeps out of msg.FDs (Decoder::FD); the rest are closed by the connection.
  virtual base::Status dispatch(Message& msg) = 0;
};

// How many descriptors an event of an interface carries.
int EventFDCount(std::string_view interface, Opcode opcode);

// The pending result of a wl_display.sync.
struct SyncCallback {
  std::optional<uint32_t> Value;  // the done event's data, once it arrived
  bool Closed = false;            // the connection closed first
};

// The socket path from XDG_RUNTIME_DIR and WAYLAND_DISPLAY.
base::Result<std::string> getSocketPath();

class Display {
 public:
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display();

  static base::Result<std::unique_ptr<Display>> Connect();
  static base::Result<std::unique_ptr<Display>> ConnectTo(const std::string& path);
  // Wraps a connected stream socket (tests use one end of a socketpair); takes ownership.
  static base::Result<std::unique_ptr<Display>> FromSocket(int fd);

  ObjectID AllocID() { return nextID_.fetch_add(1); }
  int Fd() const { return sockFd_; }

  base::Status SendMessage(const Message& msg);
  base::Result<Message> RecvMessage();
  void RegisterObject(ObjectID id, std::shared_ptr<ObjectHandler> handler);
  // The object was destroyed: it stays in the table until the compositor's delete_id
  // (ids are never reused), and its events until then are dropped instead of reaching it.
  void MarkDestroyed(ObjectID id);

  base::Status DispatchOne();
  base::Status Dispatch();
  // Reads all the socket has without blocking and dispatches, in order, only the events
  // of object id that carry no descriptors; every other event stays queued, in order, for
  // Dispatch.
  base::Status DispatchObject(ObjectID id);
  base::Result<std::shared_ptr<SyncCallback>> Sync();
  base::Status Roundtrip();
  base::Result<Registry*> GetRegistry();
  base::Status Close();

  void SetErrorHandler(std::function<void(ObjectID, uint32_t, const std::string&)> on_error);
  std::optional<base::Error> ProtocolError();
  // The latest ids that delete_id named, at most kKeptDeletedIDs of them.
  std::vector<ObjectID> DeletedIDs();
  static constexpr size_t kKeptDeletedIDs = 64;
  // The objects in the table: registered, and not yet deleted by the compositor.
  size_t ObjectCount();
  bool HasPending();
  // Descriptors received and not yet handed to an event (for leak checks).
  size_t QueuedFDs();

 private:
  Display(int conn, int sock_fd);
  base::Status dispatch(Message& msg);
  base::Status handleError(const Message& msg);
  base::Status handleDeleteID(const Message& msg);
  // One non-blocking read; every complete message goes to pendingMsgs_. ErrNoMessage
  // when none completed. Called with mu_ held.
  base::Status readLocked();
  base::Status waitReadable(int timeout_ms);
  base::Status writeAll(const std::vector<uint8_t>& bytes);

  struct Entry {
    std::shared_ptr<ObjectHandler> handler;
    bool destroyed = false;
  };

  int conn_ = -1;
  int sockFd_ = -1;
  std::atomic<uint32_t> nextID_{2};
  std::mutex mu_;
  std::vector<uint8_t> readBuf_;
  size_t readLen_ = 0;
  std::map<ObjectID, std::shared_ptr<SyncCallback>> callbacks_;
  bool closed_ = false;
  std::optional<base::Error> protocolError_;
  std::unique_ptr<Registry> registry_;
  std::function<void(ObjectID, uint32_t, const std::string&)> onError_;
  std::map<ObjectID, Entry> objects_;
  std::vector<ObjectID> deletedIDs_;
  std::deque<Message> pendingMsgs_;
  std::deque<int> fdQueue_;
};

}  // namespace orvane::platform::wayland
