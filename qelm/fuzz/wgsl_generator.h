// Input makers for the whole-compiler fuzz target. Bytes mutated at random are almost
// never well-typed WGSL, so the compiler refuses them early and its back ends go untested;
// these keep inputs near programs that it should accept.
//
//   std::string src = qelm::fuzz::GenerateModule(42);  // one random well-typed module
//   size = qelm::fuzz::MutateTokens(data, size, maxSize, seed);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelm::fuzz {

// A random WGSL module that follows the language's type rules: helper functions, private,
// workgroup, uniform, storage, texture and sampler variables, and vertex, fragment and
// compute entry points whose bodies are random statements (declarations, assignments,
// if, switch, for, while and loop) over expressions of known types (operators,
// constructors, conversions, swizzles, built-in functions and calls). The same seed
// gives the same text.
std::string GenerateModule(uint64_t seed);

// Mutates the WGSL text in data[0, size) in place at the token level: a literal becomes
// another of its kind, an identifier one used before it, an operator, type or built-in
// function one of the same shape, or a statement is deleted or repeated. Returns the new
// size (at most maxSize), or 0 when the text has nothing that this mutation can change.
size_t MutateTokens(uint8_t* data, size_t size, size_t maxSize, uint64_t seed);

}  // namespace qelm::fuzz
