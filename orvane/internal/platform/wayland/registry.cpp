/*
 * Keeps a table of the globals the compositor announces and binds them by name or interface, and
 * implements the compositor, surface and output objects made from them. Requests are packed into
 * 32-bit words and sent through the Display; events come back from it to each object's dispatch,
 * which decodes the arguments, updates state and copies the handler under the object's mutex, then
 * calls the handler with the mutex released. The table fills only as events are dispatched, so a
 * roundtrip has to come before a lookup or a bind.
 */
#include "orvane/internal/platform/wayland/registry.h"

#include <fmt/ranges.h>

namespace orvane::platform::wayland {

// Serves requests whose arguments are each one 32-bit word: integers, object ids and new ids.
// Signed values are cast by the caller and keep their bits, so -1 travels as 0xFFFFFFFF. Strings
// and arrays need a MessageBuilder of their own.
base::Status SendWords(Display& display, ObjectID id, Opcode opcode, std::initializer_list<uint32_t> words) {
  MessageBuilder b;
  for (uint32_t w : words) b.PutUint32(w);
  return display.SendMessage(b.BuildMessage(id, opcode));
}

// Checks the request against the table first, because a bind the compositor refuses is a protocol
// error that ends the connection. With version 7 announced, 7 or lower passes and 8 is refused
// here.
base::Result<ObjectID> Registry::Bind(uint32_t name, const std::string& interface, uint32_t version) {
  {
    std::shared_lock lock(mu_);
    auto it = globals_.find(name);
    if (it == globals_.end()) return base::Errorf("wayland: global {} not found", name);
    if (it->second.Interface != interface) {
      return base::Errorf("wayland: interface mismatch: expected {}, got {}", it->second.Interface, interface);
    }
    if (version > it->second.Version) {
      return base::Errorf("wayland: version {} exceeds available {} for {}", version, it->second.Version, interface);
    }
  }
  // The id is taken only after the checks, so a refused bind uses none. Nothing is registered
  // under it here: the caller has to create the object for the returned id.
  ObjectID id = display_.AllocID();
  MessageBuilder b;
  b.PutUint32(name);
  // The new id in wl_registry.bind has no fixed type, so the interface and version go in front of
  // it on the wire.
  b.PutNewIDFull(interface, version, id);
  if (auto st = display_.SendMessage(b.BuildMessage(id_, registryBind)); !st) return std::unexpected(st.error());
  return id;
}

// The lock is released between the two steps. Bind looks the name up again, so a global removed in
// the meantime gives an error.
base::Result<ObjectID> Registry::bindByInterface(const std::string& interface, uint32_t version) {
  auto name = FindGlobal(interface);
  if (!name) return std::unexpected(name.error());
  return Bind(*name, interface, version);
}

// With several globals of one interface, such as two outputs, this returns the first in table
// order; FindAllGlobals returns them all.
base::Result<uint32_t> Registry::FindGlobal(const std::string& interface) {
  std::shared_lock lock(mu_);
  for (const auto& [name, g] : globals_) {
    if (g.Interface == interface) return name;
  }
  return base::Errorf("wayland: global {} not found", interface);
}

std::vector<uint32_t> Registry::FindAllGlobals(const std::string& interface) {
  std::shared_lock lock(mu_);
  std::vector<uint32_t> out;
  for (const auto& [name, g] : globals_) {
    if (g.Interface == interface) out.push_back(name);
  }
  return out;
}

// Returns a copy, which stays valid after the lock is gone and the global is removed.
std::optional<Global> Registry::GetGlobal(uint32_t name) {
  std::shared_lock lock(mu_);
  auto it = globals_.find(name);
  if (it == globals_.end()) return std::nullopt;
  return it->second;
}

std::optional<Global> Registry::GetGlobalByInterface(const std::string& interface) {
  std::shared_lock lock(mu_);
  for (const auto& [name, g] : globals_) {
    if (g.Interface == interface) return g;
  }
  return std::nullopt;
}

bool Registry::HasGlobal(const std::string& interface) { return GetGlobalByInterface(interface).has_value(); }

// Returns 0 for an absent global, which cannot be mistaken for a real version since those start at
// 1.
uint32_t Registry::GlobalVersion(const std::string& interface) {
  auto g = GetGlobalByInterface(interface);
  return g ? g->Version : 0;
}

// Makes a roundtrip before each check, so at least one happens even when the globals are already
// known. A failed roundtrip ends the wait at once. Attempts must be at least 1, as 0 skips the
// loop and returns the error. Do not call it with mu_ held: the events it dispatches take that
// lock.
base::Status Registry::WaitForGlobals(const std::vector<std::string>& interfaces, int attempts) {
  auto missing = [&] {
    std::vector<std::string> out;
    for (const auto& i : interfaces) {
      if (!HasGlobal(i)) out.push_back(i);
    }
    return out;
  };
  for (int i = 0; i < attempts; ++i) {
    if (auto st = display_.Roundtrip(); !st) return base::Errorf("wayland: roundtrip failed: {}", st.error());
    if (missing().empty()) return {};
  }
  return base::Errorf("wayland: missing required globals after {} attempts: [{}]", attempts,
                      fmt::join(missing(), " "));
}

// Globals already in the table are not replayed to a new handler, so set it before the first
// roundtrip to see them all.
void Registry::SetGlobalHandler(std::function<void(const Global&)> h) {
  std::unique_lock lock(mu_);
  onGlobal_ = std::move(h);
}

void Registry::SetGlobalRemoveHandler(std::function<void(uint32_t)> h) {
  std::unique_lock lock(mu_);
  onGlobalRemove_ = std::move(h);
}

base::Status Registry::dispatch(Message& msg) {
  switch (msg.Opcode) {
    case registryEventGlobal:
      return handleGlobal(msg);
    case registryEventGlobalRemove:
      return handleGlobalRemove(msg);
    default:
      // Unknown events are ignored rather than treated as errors.
      return {};
  }
}

// Decodes the whole message before touching the table, so a truncated event leaves it unchanged.
base::Status Registry::handleGlobal(const Message& msg) {
  Decoder d(msg.Args);
  auto name = d.Uint32();
  if (!name) return base::Errorf("wayland: registry.global: failed to decode name: {}", name.error());
  auto interface = d.String();
  if (!interface) return base::Errorf("wayland: registry.global: failed to decode interface: {}", interface.error());
  auto version = d.Uint32();
  if (!version) return base::Errorf("wayland: registry.global: failed to decode version: {}", version.error());
  Global g{*name, *interface, *version};
  std::function<void(const Global&)> hook;
  {
    std::unique_lock lock(mu_);
    // A name announced again overwrites its entry, so the table never holds it twice.
    globals_[g.Name] = g;
    hook = onGlobal_;
  }
  // Runs after the lock is released, so the handler may call FindGlobal or Bind, which lock mu_
  // again.
  if (hook) hook(g);
  return {};
}

base::Status Registry::handleGlobalRemove(const Message& msg) {
  Decoder d(msg.Args);
  auto name = d.Uint32();
  if (!name) return base::Errorf("wayland: registry.global_remove: failed to decode name: {}", name.error());
  std::function<void(uint32_t)> hook;
  {
    std::unique_lock lock(mu_);
    // Erasing an unknown name does nothing, and the handler is still called for it.
    globals_.erase(*name);
    hook = onGlobalRemove_;
  }
  if (hook) hook(*name);
  return {};
}

base::Result<std::shared_ptr<WlSurface>> WlCompositor::CreateSurface() {
  ObjectID id = display_.AllocID();
  if (auto st = SendWords(display_, id_, compositorCreateSurface, {id}); !st) return std::unexpected(st.error());
  auto s = std::make_shared<WlSurface>(display_, id);
  // Registration routes enter and leave events to the surface. It follows the send, so a failed
  // request leaves no object behind.
  display_.RegisterObject(id, s);
  return s;
}

base::Status WlSurface::Commit() { return SendWords(display_, id_, surfaceCommit); }

base::Status WlSurface::Destroy() {
  auto st = SendWords(display_, id_, surfaceDestroy);
  // The id is marked even when the send failed; the caller still gets the send's error.
  display_.MarkDestroyed(id_);
  return st;
}

// The new buffer is shown only after Commit, as Wayland holds surface changes until then.
base::Status WlSurface::Attach(ObjectID buffer, int32_t x, int32_t y) {
  return SendWords(display_, id_, surfaceAttach, {buffer, static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
}

base::Status WlSurface::DamageBuffer(int32_t x, int32_t y, int32_t width, int32_t height) {
  return SendWords(display_, id_, surfaceDamageBuffer,
                   {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                    static_cast<uint32_t>(height)});
}

void WlSurface::SetEnterHandler(std::function<void(ObjectID)> h) {
  std::lock_guard lock(mu_);
  onEnter_ = std::move(h);
}

void WlSurface::SetLeaveHandler(std::function<void(ObjectID)> h) {
  std::lock_guard lock(mu_);
  onLeave_ = std::move(h);
}

base::Status WlSurface::dispatch(Message& msg) {
  // Enter and leave both carry one output id and share the code below; other events return before
  // any decoding.
  if (msg.Opcode != surfaceEventEnter && msg.Opcode != surfaceEventLeave) return {};
  Decoder d(msg.Args);
  auto output = d.Object();
  if (!output) return std::unexpected(output.error());
  std::function<void(ObjectID)> cb;
  {
    std::lock_guard lock(mu_);
    cb = msg.Opcode == surfaceEventEnter ? onEnter_ : onLeave_;
  }
  if (cb) cb(*output);
  return {};
}

// Sends nothing; the id must be the one the output was bound to, or its events will not arrive
// here.
std::shared_ptr<WlOutput> NewWlOutput(Display& display, ObjectID id) {
  auto o = std::make_shared<WlOutput>(display, id);
  display.RegisterObject(id, o);
  return o;
}

int32_t WlOutput::Scale() {
  std::lock_guard lock(mu_);
  return scale_;
}

void WlOutput::SetScaleHandler(std::function<void(int32_t)> h) {
  std::lock_guard lock(mu_);
  onScale_ = std::move(h);
}

base::Status WlOutput::dispatch(Message& msg) {
  if (msg.Opcode != outputEventScale) return {};
  Decoder d(msg.Args);
  auto factor = d.Int32();
  if (!factor) return std::unexpected(factor.error());
  std::function<void(int32_t)> cb;
  {
    std::lock_guard lock(mu_);
    // Stored before the handler runs, so Scale() called from the handler already gives the new
    // factor. The value is kept unchecked, so 0 stays 0.
    scale_ = *factor;
    cb = onScale_;
  }
  if (cb) cb(*factor);
  return {};
}

}  // namespace orvane::platform::wayland
