// Seeded host-shareable layouts: programs that declare random struct, array, matrix,
// vector, scalar and atomic types, bind them as a uniform, a read-only storage and a
// read-write storage buffer at random offsets of patterned buffers, and run one compute
// shader that reads every leaf of the first two (through constant and dynamic indices,
// pointers, whole loads and copies into variables) into an output buffer and stores
// leaves and whole composites into the third. Beside the program, a CPU model of WGSL's
// layout rules (alignments, sizes, strides, @align and @size, arrayLength) predicts each
// output word and every byte of the written buffer: bytes nothing stores to keep their
// pattern, and padding inside a whole composite that is stored may take any value. Each
// program also compiles a type that WGSL refuses in a host-shareable buffer (uniform
// strides and offsets, alignments below a type's own), which every backend must refuse
// when the module or pipeline is made. Programs run through the call fuzzer's runner
// (runner.h); its judge checks each read against the expectation that the ReadBuffer call
// carries (see ExpectedBytes).
//
//   Program p = GenerateLayouts(7);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "strova/fuzz/program.h"

namespace strova::fuzz {

// Seed `seed`'s program; the same seed gives the same program.
Program GenerateLayouts(uint64_t seed);

// The expectation a ReadBuffer call carries in its data: the bytes the read must give
// followed by as many mask bytes, 0 where any value is right (padding that a whole
// composite store may change).
std::string ExpectBytes(std::span<const uint8_t> want, std::span<const uint8_t> mask);

// Against the expectation `data` of a ReadBuffer call, the bytes of `got` that differ,
// the first few by offset; empty when every byte is right.
std::string ExpectedMismatch(const std::string& data, std::span<const uint8_t> got);

}  // namespace strova::fuzz
