// libFuzzer target: arbitrary compositor bytes through the Wayland wire client.
#include <cstddef>
#include <cstdint>

#include "orvane/internal/platform/wayland/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::platform::wayland::fuzz::FuzzOneInput(data, size);
  return 0;
}
