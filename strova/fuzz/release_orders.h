// Seeded release orders: one object graph per backend (instance, OpenGL's surface,
// adapter, device, buffers including a mapped one, a texture, view, sampler, shaders,
// layouts, bind groups, pipelines, encoders with passes left recording, finished command
// buffers, a fence and work in flight), let go of by Release, Destroy and dropped
// references in an order the seed draws, some of it on a second thread, while methods
// are called on everything still held after each step. Every step's outcome is judged
// alike on every backend; a call whose receiver was released must give ErrReleased, a
// call that passes a released object must be refused, a call on live objects must be
// accepted; the in-flight work's readback is checked byte for byte.
//
//   ReleaseRun run = RunReleaseOrder(7);
//   if (run.failure) fmt::print("{}\n{}", *run.failure, run.Describe());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "strova/fuzz/runner.h"

namespace strova::fuzz {

// What one step did on one backend: "ok", "released" (ErrReleased), "refused: why", or
// "-" where the backend never made an object the step uses.
struct ReleaseTrace {
  std::string backend;
  std::vector<std::string> outcomes;
  std::vector<DriverReport> reports;
};

struct ReleaseRun {
  uint64_t seed = 0;
  std::vector<std::string> steps;  // what each step did, alike on every backend
  std::vector<ReleaseTrace> traces;
  std::optional<std::string> failure;

  // The steps, one a line, with each backend's outcome.
  std::string Describe() const;
};

// The steps of `seed`, without running them.
std::vector<std::string> ReleaseOrderSteps(uint64_t seed);

// Runs `seed` on each backend in turn (driver hooks must be installed: DriverHooks) and
// judges the outcomes. `onStep`, when given, hears each backend's outcomes as they come,
// so that a crash still shows how far the run got.
ReleaseRun RunReleaseOrder(uint64_t seed,
                           const std::function<void(const std::string& line)>& onStep = nullptr);

}  // namespace strova::fuzz
