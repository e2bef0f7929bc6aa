/*
 * Keeps one process-wide table of backends keyed by variant, alongside a shared logger slot and an
 * atomic demotion switch. Registration and wholesale exchange take the table's lock exclusively,
 * while lookup and listing share it. Callers get copies, so nothing they hold depends on the lock
 * afterwards.
 */
#include "strova/hal/hal.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

namespace strova::hal {
namespace {

struct Registry {
  std::shared_mutex mu;
  detail::BackendMap backends;
};

// Built on first use, so backends registering before main find it ready.
Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: used by releases after main
  return *registry;
}

base::LoggerSlot& LoggerSlot() {
  static base::LoggerSlot* slot = new base::LoggerSlot;  // never destroyed, as above
  return *slot;
}

}  // namespace

base::Error NilDescriptorError(std::string_view descriptor, std::string_view backend,
                               std::string_view operation) {
  return base::NewError(fmt::format("BUG: {} is nil in {}.{} \u2014 core validation gap",
                                    descriptor, backend, operation));
}

// A null backend is ignored; a second one with the same variant replaces the first.
void RegisterBackend(std::shared_ptr<Backend> backend) {
  if (!backend) return;
  // Read the key before the lock, so backend code doesn't run under it here, and before the move
  // below empties the pointer.
  proxel::Backend variant = backend->Variant();
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.backends[variant] = std::move(backend);
}

// Returns null for an unregistered variant; otherwise the caller's shared ownership outlasts a
// later replacement.
std::shared_ptr<Backend> GetBackend(proxel::Backend variant) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.backends.find(variant);
  return it == r.backends.end() ? nullptr : it->second;
}

std::vector<proxel::Backend> AvailableBackends() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  std::vector<proxel::Backend> out;
  out.reserve(r.backends.size());
  for (const auto& [variant, backend] : r.backends) out.push_back(variant);
  return out;
}

void SetLogger(std::shared_ptr<base::Logger> logger) { LoggerSlot().Set(std::move(logger)); }

std::shared_ptr<base::Logger> Logger() { return LoggerSlot().Get(); }

namespace {
// Relaxed ordering suffices because the flag publishes no other data.
std::atomic<bool> nativeDemoteAllowed{true};
}  // namespace

bool NativeDemoteAllowed() { return nativeDemoteAllowed.load(std::memory_order_relaxed); }

void SetNativeDemoteForTesting(bool allowed) { nativeDemoteAllowed.store(allowed, std::memory_order_relaxed); }

namespace detail {
// Swaps the whole table under one lock; passing the returned map back restores the earlier
// entries.
BackendMap ExchangeRegistry(BackendMap entries) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  return std::exchange(r.backends, std::move(entries));
}
}  // namespace detail

}  // namespace strova::hal
