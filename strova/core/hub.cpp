/*
 * Stores adapters, devices and queues in registries behind one shared lock, and holds the
 * process-wide state: the global hub and a debug map of live resources. Hub methods pass their
 * registry to the small locking helpers, which take the lock and forward the call. The global hub
 * and the tracker are created on first use and kept until the process ends. The tracker has its
 * own mutex, separate from the hub's.
 */
#include "strova/core/hub.h"

#include <mutex>

#include <fmt/format.h>

namespace strova::core {

namespace {

// Every hub operation holds the hub's lock for its whole work: exclusive to change a
// registry, shared to read one.
template <class T, class M>
ID<M> LockedRegister(std::shared_mutex& mu, Registry<T, M>& r, T item) {
  std::unique_lock lock(mu);
  return r.Register(std::move(item));
}

template <class T, class M>
base::Result<T> LockedGet(std::shared_mutex& mu, const Registry<T, M>& r, ID<M> id) {
  // Readers may overlap each other but not a change. The result is built before the lock is
  // released, so the caller gets its own T and not a reference into the registry.
  std::shared_lock lock(mu);
  return r.Get(id);
}

template <class T, class M>
base::Result<T> LockedUnregister(std::shared_mutex& mu, Registry<T, M>& r, ID<M> id) {
  std::unique_lock lock(mu);
  return r.Unregister(id);
}

}  // namespace

ID<adapterMarker> Hub::RegisterAdapter(Adapter a) {
  return LockedRegister(mu_, adapters_, std::move(a));
}
base::Result<Adapter> Hub::GetAdapter(ID<adapterMarker> id) const {
  return LockedGet(mu_, adapters_, id);
}
base::Result<Adapter> Hub::UnregisterAdapter(ID<adapterMarker> id) {
  return LockedUnregister(mu_, adapters_, id);
}
ID<deviceMarker> Hub::RegisterDevice(Device d) {
  return LockedRegister(mu_, devices_, std::move(d));
}
base::Result<Device> Hub::GetDevice(ID<deviceMarker> id) const {
  return LockedGet(mu_, devices_, id);
}
base::Result<Device> Hub::UnregisterDevice(ID<deviceMarker> id) {
  return LockedUnregister(mu_, devices_, id);
}
ID<queueMarker> Hub::RegisterQueue(Queue q) { return LockedRegister(mu_, queues_, std::move(q)); }
base::Result<Queue> Hub::GetQueue(ID<queueMarker> id) const { return LockedGet(mu_, queues_, id); }
base::Result<Queue> Hub::UnregisterQueue(ID<queueMarker> id) {
  return LockedUnregister(mu_, queues_, id);
}

// Copies only the device and label into the stored queue, and returns GetMut's status for the ID.
// The callback runs under the exclusive lock, so it must not call back into the hub: the mutex is
// not recursive.
base::Status Hub::UpdateQueue(ID<queueMarker> id, const Queue& q) {
  std::unique_lock lock(mu_);
  return queues_.GetMut(id, [&](Queue& stored) {
    stored.Device = q.Device;
    stored.Label = q.Label;
  });
}

std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

Global::Global() : hub_(NewHub()) {}

Hub& Global::Hub() {
  // Guards only the reading of hub_ and ends on return; the hub's own lock protects what callers
  // do with the reference.
  std::shared_lock lock(mu_);
  return *hub_;
}

// Never destroyed: objects a program keeps in globals are released after main, when a
// destroyed registry would already be gone.
Global& GetGlobal() {
  // Initialisation of a local static runs once even if several threads make the first call
  // together.
  static Global* global = new Global;
  return *global;
}

namespace {

// The flag is atomic so that it can be tested without the mutex, which guards the map alone.
struct ResourceTracker {
  std::atomic<bool> debug_mode{false};
  std::mutex mu;
  std::map<uintptr_t, std::string> resources;
};

ResourceTracker& Tracker() {
  static ResourceTracker* tracker = new ResourceTracker;  // never destroyed, as above
  return *tracker;
}

}  // namespace

// Switching the mode leaves entries already in the map untouched.
void SetDebugMode(bool on) { Tracker().debug_mode.store(on); }

void trackResource(uintptr_t address, std::string_view kind) {
  ResourceTracker& t = Tracker();
  // With debug mode off, the cost is one atomic load and no locking. Address 0 never gets an
  // entry.
  if (!t.debug_mode.load() || address == 0) return;
  std::lock_guard lock(t.mu);
  // An address that is tracked again replaces its old kind, so each address has one entry.
  t.resources[address] = std::string(kind);
}

void untrackResource(uintptr_t address) {
  ResourceTracker& t = Tracker();
  if (!t.debug_mode.load() || address == 0) return;
  std::lock_guard lock(t.mu);
  t.resources.erase(address);
}

std::map<uintptr_t, std::string> TrackedResources() {
  ResourceTracker& t = Tracker();
  std::lock_guard lock(t.mu);
  // Returns a copy made under the lock, so callers can walk it while other threads go on tracking.
  return t.resources;
}

std::string ToString(ErrorFilter f) {
  switch (f) {
    case ErrorFilter::Validation: return "Validation";
    case ErrorFilter::OutOfMemory: return "OutOfMemory";
    case ErrorFilter::Internal: return "Internal";
  }
  // Reached only for a value outside the enum, which prints as its number, for example
  // "ErrorFilter(7)".
  return fmt::format("ErrorFilter({})", static_cast<int64_t>(f));
}

std::string GPUError::Message() const {
  return fmt::format("GPU {} error: {}", ToString(Type), Text);
}

}  // namespace strova::core
