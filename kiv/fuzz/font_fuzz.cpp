// libFuzzer target: arbitrary bytes as a font file, loaded, measured and drawn on the CPU.
#include <cstddef>
#include <cstdint>

#include "kiv/fuzz/font_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::FuzzFontOneInput(data, size);
  return 0;
}
