// A fake HAL backend for tests and benchmarks.
//
// Every HAL interface is implemented on plain memory. Calls are logged in order with
// their key arguments; contract breaches are recorded instead of crashing: a call on a
// destroyed object or on an object of a destroyed device, a second destroy, and any
// break of the encoder order (BeginEncoding first, nothing between a pass's begin and
// its End, nothing after EndEncoding or DiscardEncoding). Failures can be injected per
// operation, fences can be made never to signal, and adapters are configurable:
//
//   auto backend = std::make_shared<FakeBackend>(proxel::Backend::Empty);
//   backend->recorder()->SetFailure(FakeOp::CreateBuffer, hal::ErrDeviceOutOfMemory);
//   ... drive the core ...
//   EXPECT_THAT(backend->recorder()->Breaches(), testing::IsEmpty());
//
// Thread-safe. In no-op mode nothing is logged or checked, for benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxel/records.h"
#include "strova/hal/hal.h"

namespace strova::hal::testing {

// Operations whose failure can be injected.
enum class FakeOp {
  CreateInstance,
  Open,
  CreateFence,
  CreateBuffer,
  CreateCommandEncoder,
  BeginEncoding,
  EndEncoding,
  Configure,
  AcquireTexture,
  Present,
};

// The call log, the breaches and the injected failures shared by every object of one
// fake backend.
class FakeRecorder {
 public:
  // Appends one call to the log (not in no-op mode).
  void Log(std::string entry);
  // Records a contract breach (not in no-op mode).
  void Breach(std::string what);

  std::vector<std::string> Calls() const;
  std::vector<std::string> Breaches() const;
  // Number of logged calls whose text starts with `prefix`.
  size_t Count(std::string_view prefix) const;
  void ClearCalls();

  // While set, `op` fails with `err` (default: "fake: injected <op> failure").
  void SetFailure(FakeOp op, std::optional<base::Error> err = std::nullopt);
  void ClearFailure(FakeOp op);
  // The injected error for `op`, if any.
  std::optional<base::Error> Failure(FakeOp op) const;

  void SetFencesNeverSignal(bool on) { fences_never_signal_.store(on); }
  bool fences_never_signal() const { return fences_never_signal_.load(); }

  void SetNoOp(bool on) { no_op_.store(on); }
  bool no_op() const { return no_op_.load(std::memory_order_relaxed); }

  // A fresh object number; also the objects' NativeHandle.
  uint64_t NextID() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> breaches_;
  std::map<FakeOp, base::Error> failures_;
  std::atomic<bool> fences_never_signal_{false};
  std::atomic<bool> no_op_{false};
  std::atomic<uint64_t> next_id_{1};
};

struct FakeAdapterConfig {
  proxel::AdapterInfo Info;
  proxel::Features Features;
  proxel::Limits Limits = proxel::DefaultLimits();
};

// A CPU adapter named "Fake Adapter" of the given backend.
FakeAdapterConfig DefaultFakeAdapter(proxel::Backend backend,
                                     proxel::DeviceType type = proxel::DeviceType::CPU);

class FakeBackend : public hal::Backend {
 public:
  // With no adapters given, one DefaultFakeAdapter of `variant`.
  explicit FakeBackend(proxel::Backend variant, std::vector<FakeAdapterConfig> adapters = {},
                       std::shared_ptr<FakeRecorder> recorder = nullptr);

  base::Result<std::shared_ptr<hal::Instance>> CreateInstance(
      const hal::InstanceDescriptor* desc) override;
  proxel::Backend Variant() const override { return variant_; }

  const std::shared_ptr<FakeRecorder>& recorder() const { return recorder_; }

 private:
  proxel::Backend variant_;
  std::vector<FakeAdapterConfig> adapters_;
  std::shared_ptr<FakeRecorder> recorder_;
};

// Replaces the HAL backend registry for its lifetime (empty, or the given backends) and
// puts the previous one back.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(std::vector<std::shared_ptr<hal::Backend>> backends = {});
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

 private:
  hal::detail::BackendMap saved_;
};

}  // namespace strova::hal::testing
