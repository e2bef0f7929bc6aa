// The registry of globals and the compositor, surface and output objects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvane/internal/platform/wayland/display.h"

namespace orvane::platform::wayland {

// Requests and events are numbered separately, and the count restarts at 0 for each interface.
// That is why registryBind and registryEventGlobal share a value: an opcode has meaning only
// together with the object it belongs to and the direction of the message.
inline constexpr Opcode registryBind = 0;
inline constexpr Opcode registryEventGlobal = 0;
inline constexpr Opcode registryEventGlobalRemove = 1;
inline constexpr Opcode compositorCreateSurface = 0;
inline constexpr Opcode compositorCreateRegion = 1;
inline constexpr Opcode surfaceDestroy = 0;
inline constexpr Opcode surfaceAttach = 1;
inline constexpr Opcode surfaceDamage = 2;
inline constexpr Opcode surfaceFrame = 3;
inline constexpr Opcode surfaceSetOpaqueRegion = 4;
inline constexpr Opcode surfaceSetInputRegion = 5;
inline constexpr Opcode surfaceCommit = 6;
inline constexpr Opcode surfaceSetBufferTransform = 7;
inline constexpr Opcode surfaceSetBufferScale = 8;
inline constexpr Opcode surfaceDamageBuffer = 9;
inline constexpr Opcode surfaceEventEnter = 0;
inline constexpr Opcode surfaceEventLeave = 1;
inline constexpr Opcode outputEventGeometry = 0;
inline constexpr Opcode outputEventMode = 1;
inline constexpr Opcode outputEventDone = 2;
inline constexpr Opcode outputEventScale = 3;

// wl_shm, wl_shm_pool and wl_buffer.
inline constexpr Opcode shmCreatePool = 0;
inline constexpr Opcode shmEventFormat = 0;
inline constexpr Opcode shmPoolCreateBuffer = 0;
inline constexpr Opcode shmPoolDestroy = 1;
inline constexpr Opcode shmPoolResize = 2;
inline constexpr Opcode bufferDestroy = 0;
inline constexpr Opcode bufferEventRelease = 0;
// wl_shm gives ARGB8888 and XRGB8888 the special values 0 and 1. The other formats are fourcc
// codes with the first character in the lowest byte: 'A' 0x41, 'B' 0x42, '2' 0x32 and '4' 0x34
// make 0x34324241.
inline constexpr uint32_t ShmFormatARGB8888 = 0;
inline constexpr uint32_t ShmFormatXRGB8888 = 1;
inline constexpr uint32_t ShmFormatABGR8888 = 0x34324241;  // 'AB24'
inline constexpr uint32_t ShmFormatXBGR8888 = 0x34324258;  // 'XB24'
inline constexpr uint32_t ShmFormatRGBA8888 = 0x34324152;  // 'RA24'
inline constexpr uint32_t ShmFormatBGRA8888 = 0x34324142;  // 'BA24'

struct Global {
  // The number the compositor advertises the global under. It is what a bind request takes, and it
  // is not an object ID.
  uint32_t Name = 0;
  std::string Interface;
  uint32_t Version = 0;
};

// Tracks what the compositor advertises and binds it to client objects. Unlike WlSurface and
// WlOutput it does not derive from ObjectHandler, so its dispatch cannot be reached through that
// interface.
class Registry {
 public:
  Registry(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }

  // Takes the numeric name, which picks out one global even when several share an interface.
  base::Result<ObjectID> Bind(uint32_t name, const std::string& interface, uint32_t version);
  base::Result<ObjectID> BindCompositor(uint32_t version) { return bindByInterface("wl_compositor", version); }
  base::Result<ObjectID> BindSeat(uint32_t version) { return bindByInterface("wl_seat", version); }
  base::Result<ObjectID> BindXdgWmBase(uint32_t version) { return bindByInterface("xdg_wm_base", version); }
  base::Result<ObjectID> BindZxdgDecorationManager(uint32_t version) {
    return bindByInterface("zxdg_decoration_manager_v1", version);
  }
  base::Result<ObjectID> BindShm(uint32_t version) { return bindByInterface("wl_shm", version); }
  // Needs the numeric name because a compositor advertises one wl_output per monitor, so the
  // interface alone would not say which one is meant.
  base::Result<ObjectID> BindOutput(uint32_t name, uint32_t version) { return Bind(name, "wl_output", version); }

  base::Result<uint32_t> FindGlobal(const std::string& interface);
  std::vector<uint32_t> FindAllGlobals(const std::string& interface);
  // Hands back a Global by value, so the caller's copy stays valid when the entry leaves globals_.
  std::optional<Global> GetGlobal(uint32_t name);
  std::optional<Global> GetGlobalByInterface(const std::string& interface);
  bool HasGlobal(const std::string& interface);
  uint32_t GlobalVersion(const std::string& interface);
  base::Status WaitForGlobals(const std::vector<std::string>& interfaces, int attempts);

  void SetGlobalHandler(std::function<void(const Global&)> h);
  void SetGlobalRemoveHandler(std::function<void(uint32_t)> h);

  base::Status dispatch(Message& msg);

 private:
  base::Result<ObjectID> bindByInterface(const std::string& interface, uint32_t version);
  base::Status handleGlobal(const Message& msg);
  base::Status handleGlobalRemove(const Message& msg);

  // Held by reference, so the Display must outlive the registry.
  Display& display_;
  ObjectID id_;
  // Not mutable, so a const method could not lock it; the lookups above are non-const.
  std::shared_mutex mu_;
  // Keyed by the numeric name, so iteration runs in ascending name order and a lookup by interface
  // has to compare the entries' Interface.
  std::map<uint32_t, Global> globals_;
  std::function<void(const Global&)> onGlobal_;
  std::function<void(uint32_t)> onGlobalRemove_;
};

class WlSurface;

class WlCompositor {
 public:
  WlCompositor(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  base::Result<std::shared_ptr<WlSurface>> CreateSurface();

 private:
  Display& display_;
  ObjectID id_;
};
// Only constructs the object. WlCompositor is not an ObjectHandler and wl_compositor has no
// events, so there is nothing to register for dispatch.
inline std::shared_ptr<WlCompositor> NewWlCompositor(Display& display, ObjectID id) {
  return std::make_shared<WlCompositor>(display, id);
}

// Constructing a WlSurface only stores the ID. Its events reach dispatch once the object is
// registered with the display under that ID.
class WlSurface : public ObjectHandler {
 public:
  WlSurface(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "wl_surface"; }
  // Attach and DamageBuffer set pending state that the compositor applies together on commit, so
  // Commit has to come after them.
  base::Status Commit();
  base::Status Destroy();
  // Requests used by the shared-memory blit path.
  base::Status Attach(ObjectID buffer, int32_t x, int32_t y);
  // The rectangle is in buffer pixels, not surface units, so it needs no conversion when the
  // buffer scale is above 1.
  base::Status DamageBuffer(int32_t x, int32_t y, int32_t width, int32_t height);
  void SetEnterHandler(std::function<void(ObjectID)> h);
  void SetLeaveHandler(std::function<void(ObjectID)> h);
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::mutex mu_;
  std::function<void(ObjectID)> onEnter_;
  std::function<void(ObjectID)> onLeave_;
};

class WlOutput : public ObjectHandler {
 public:
  WlOutput(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "wl_output"; }
  int32_t Scale();
  void SetScaleHandler(std::function<void(int32_t)> h);
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::mutex mu_;
  // The protocol treats an output that sends no scale event as scale 1, so this is a valid answer
  // before the first event.
  int32_t scale_ = 1;
  std::function<void(int32_t)> onScale_;
};
std::shared_ptr<WlOutput> NewWlOutput(Display& display, ObjectID id);

// Sends a request with no arguments, or with the given 32-bit words, to an object.
base::Status SendWords(Display& display, ObjectID id, Opcode opcode, std::initializer_list<uint32_t> words = {});

}  // namespace orvane::platform::wayland
