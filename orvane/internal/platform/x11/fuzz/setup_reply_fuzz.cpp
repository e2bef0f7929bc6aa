// libFuzzer target: arbitrary bytes through fuzz::SetupReply (see targets.h). scripts/fuzz builds
// and runs it as x11-setup-reply.
#include "orvane/internal/platform/x11/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::platform::x11::fuzz::SetupReply(std::span<const uint8_t>(data, size));
  return 0;
}
