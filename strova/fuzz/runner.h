// Runs call lists on the Vulkan (lavapipe, under the Khronos validation layer with
// synchronization validation), OpenGL (llvmpipe) and software backends, and judges them:
// a program fails on a validation-layer message, a GL error, backends that disagree (one
// accepts a call another refuses), or a step the generator made invalid that a backend
// accepts. A failing program is cut down to the calls that still fail the same way.
//
//   auto fuzzer = Fuzzer::Open();
//   Outcome o = (*fuzzer)->Run(Generate(7));
//   if (o.failure) fmt::print("{}", Format((*fuzzer)->Minimise(o.program, *o.failure)));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/fuzz/program.h"

namespace strova {
class Instance;
class Surface;
class Adapter;
}  // namespace strova

namespace strova::fuzz {

enum class Verdict : uint8_t {
  Accepted,
  Refused,  // the call returned an error, or put its command encoder into its error state
  Skipped,  // an object the call uses was never made
};

struct Step {
  Step() = default;
  Step(Verdict v, std::string m, std::vector<uint8_t> b = {}) : verdict(v), message(std::move(m)), bytes(std::move(b)) {}

  Verdict verdict = Verdict::Skipped;
  std::string message;  // the refusal
  std::vector<uint8_t> bytes;  // what a ReadBuffer call read
};

// What a driver said about a program: a validation-layer message or a GL error, and the
// call that was running (the program's length for the device's release).
struct DriverReport {
  size_t call = 0;
  std::string text;
};

struct Trace {
  std::string backend;
  std::vector<Step> steps;
  // The first call the backend declined as beyond what it can run (the software backend
  // draws four shader forms and no compute; OpenGL's documented limits); from there on it
  // is not compared.
  std::optional<size_t> beyondCapability;
  std::vector<DriverReport> reports;
};

struct Failure {
  // "validation", "gl-error", "disagreement", "misuse-accepted", "valid-refused", "wrong-bytes"
  std::string kind;
  size_t call = 0;
  Op op{};
  std::string detail;
};

std::string Format(const Failure& failure);

// The first failure of `program` given its traces, or none.
std::optional<Failure> Judge(const Program& program, const std::vector<Trace>& traces);

class DriverHooks;

struct Outcome {
  Program program;
  std::vector<Trace> traces;
  std::optional<Failure> failure;
};

class Fuzzer {
 public:
  // Opens one instance and adapter per backend, and checks that each is the driver it
  // should be (lavapipe under validation, llvmpipe, the software adapter).
  static base::Result<std::unique_ptr<Fuzzer>> Open();
  // Puts back the validation sink and HAL logger that Open found.
  ~Fuzzer();

  // Runs `program` on a new device of every backend.
  Outcome Run(const Program& program);
  // The smallest program found that fails as `failure` did: same kind, same call.
  Program Minimise(const Program& program, const Failure& failure);

  class BackendRunner;

 private:
  Fuzzer() = default;
  std::vector<std::unique_ptr<BackendRunner>> backends_;
  std::unique_ptr<DriverHooks> hooks_;
};

}  // namespace strova::fuzz

namespace strova::fuzz {

// One backend as the fuzzers open it: its instance, the surface that holds OpenGL's
// context (absent elsewhere) and its adapter, checked to be the driver it should be.
struct OpenedBackend {
  std::string name;  // "Vulkan", "GL", "Software"
  std::shared_ptr<Instance> instance;
  std::shared_ptr<Surface> surface;
  std::shared_ptr<Adapter> adapter;
};
inline constexpr size_t kBackendCount = 3;
// Opens backend `which` (0 Vulkan on lavapipe, 1 OpenGL on llvmpipe, 2 software).
base::Result<OpenedBackend> OpenBackend(size_t which);

// Hooks the validation layer's sink and the HAL logger so that validation errors,
// synchronization hazards and GL errors go to the list ReportDriversTo names; puts back
// what it found when destroyed. Fails without the validation layer.
class DriverHooks {
 public:
  static base::Result<std::unique_ptr<DriverHooks>> Install();
  ~DriverHooks();

 private:
  DriverHooks() = default;
  std::function<void(const hal::vulkan::ValidationMessage&)> sink_;
  std::shared_ptr<base::Logger> logger_;
};
// Driver reports go to `reports` (null: nowhere), tagged with the call SetReportCall named.
void ReportDriversTo(std::vector<DriverReport>* reports);
void SetReportCall(size_t call);

// Points the process at Mesa's software drivers with no window system: lavapipe unless
// the environment chose a Vulkan driver, llvmpipe through surfaceless EGL. Call before
// Fuzzer::Open.
void UseHeadlessDrivers();

}  // namespace strova::fuzz
