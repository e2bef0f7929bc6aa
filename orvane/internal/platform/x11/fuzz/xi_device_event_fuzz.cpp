// libFuzzer target: arbitrary bytes through fuzz::XIDeviceEvent (see targets.h). scripts/fuzz builds
// and runs it as x11-xi-device-event.
#include "orvane/internal/platform/x11/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::platform::x11::fuzz::XIDeviceEvent(std::span<const uint8_t>(data, size));
  return 0;
}
