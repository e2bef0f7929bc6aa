// Seeded texture transfers: programs that make one texture of a random format, dimension,
// size and mip count, fill parts of it with queue writes of random regions and data
// layouts (colour formats, compressed ones in whole blocks) or render-pass clears of
// single levels and layers (depth and stencil formats), copy random regions of it into a
// buffer filled with a pattern, and read the buffer back; a few steps are made invalid on
// purpose. Beside them, the CPU model that says what every read must give, byte for byte,
// the bytes outside the copies' footprints included. Programs run through the call
// fuzzer's runner (runner.h), whose judge checks each read against the model.
//
//   Program p = GenerateTransfers(7);
//   std::map<size_t, ExpectedRead> want = ExpectedReads(p);  // by ReadBuffer call
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "proxel/types.h"
#include "strova/fuzz/program.h"

namespace strova::fuzz {

// Seed `seed`'s program; the same seed gives the same program.
Program GenerateTransfers(uint64_t seed);

// One region of a WriteTexture or CopyTextureToBuffer call as its arguments give it: the
// texture's side ("mip", "x", "y", "z", "w", "h", "d", "aspect") and the buffer's or
// data's ("offset", "bytesPerRow", "rowsPerImage"). A copy's later regions take the same
// keys prefixed "r1.", "r2.", and so on; "regions" counts them.
struct TransferRegion {
  uint32_t mip = 0;
  uint32_t x = 0, y = 0, z = 0;
  uint32_t w = 0, h = 0, d = 1;
  uint32_t aspect = 0;  // proxel::TextureAspect
  uint64_t offset = 0;
  uint32_t bytesPerRow = 0, rowsPerImage = 0;
};

TransferRegion RegionOf(const Call& call, size_t index);

// Byte `i` of what a WriteBuffer call writes: a pattern that copies must leave alone
// outside their footprints.
uint8_t PatternByte(uint64_t i);

// The bytes the WriteTexture call `write` of a transfer program hands the queue for a
// texture of `format`: random, but for the texels the layout reads, which hold only values
// that every backend must keep exactly (see Sanitize in transfers.cpp).
std::vector<uint8_t> TransferData(const Call& write, proxel::TextureFormat format);

// Where an expected byte of a read comes from.
struct ByteSource {
  // The copy, or the buffer write, that left the byte; -1: the buffer's zero start.
  int32_t call = -1;
  // For a byte copied out of the texture: the write or clear that gave its texel (-1: the
  // texture's zero start), and where the texel is (in blocks, of a compressed format).
  bool texel = false;
  int32_t writer = -1;
  uint8_t aspect = 0;  // 0 colour, 1 depth, 2 stencil
  uint8_t mip = 0;
  uint8_t byte = 0;  // within the texel
  uint16_t x = 0, y = 0, z = 0;
};

struct ExpectedRead {
  std::vector<uint8_t> bytes;
  std::vector<ByteSource> from;
};

// What each ReadBuffer call of `program` must read, by call index; calls marked
// Expect::Refused change nothing (nor does an encoder that recorded one).
std::map<size_t, ExpectedRead> ExpectedReads(const Program& program);

// The bytes of `got` that differ from `want`, the first few with where each should have
// come from; empty when they are equal.
std::string Mismatch(const ExpectedRead& want, std::span<const uint8_t> got);

}  // namespace strova::fuzz
