// Test helpers of the qelm_spirv tests.
#pragma once

#include <cstdint>
#include <vector>

namespace qelm::spirv::testing {

// The little-endian words of a module's bytes.
inline std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> w(bytes.size() / 4);
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
           uint32_t{bytes[4 * i + 3]} << 24;
  }
  return w;
}

}  // namespace qelm::spirv::testing
