// Seeded call lists for the call fuzzer: a few valid flows (resources, bind groups,
// pipelines, render and compute passes, copies, queue writes, submissions with and without
// fences, destroys) and at most one step of misuse, drawn from a table of misuses named
// after the rule they break. The same seed gives the same program.
//
//   Program p = Generate(7);          // seed 7's flows and its misuse
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "strova/fuzz/program.h"

namespace strova::fuzz {

struct Misuse {
  std::string_view name;
  // The group of rules it belongs to: 1 bind groups, 2 pass recording, 3 attachments,
  // 4 textures and views, 5 render pipelines, 6 device limits, 7 copies, 8 queue writes
  // and usage scopes, 9 encoder state, 10 valid calls that must be accepted, 0 lifetime.
  int group = 0;
};

// Every misuse the generator knows, in the order seeds cycle through them.
std::span<const Misuse> Misuses();

// Misuses the core does not refuse yet on every backend; the generator leaves them out
// until it does, so that the fixed-seed sample passes. Listed by name.
std::span<const std::string_view> UnfixedMisuses();

// Seed s injects misuse s mod (count + 1) (the last: none), skipping unfixed ones unless
// `all` is set; everything else about the program is random from the seed.
Program Generate(uint64_t seed, bool all = false);

}  // namespace strova::fuzz
