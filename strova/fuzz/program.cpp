/*
 * Prints call lists as text and cuts a failing list down while a caller's predicate still holds.
 * Calls name one another by index, so Shrink removes calls through Without alone, which drops the
 * dependants and renumbers the references in one forward pass. A candidate replaces the best
 * program only when it is shorter and still fails, which is what ends the loops. Format walks the
 * same lists and picks the spelling of an argument from its key, since arguments are stored as
 * plain doubles.
 */
#include "strova/fuzz/program.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "proxel/types.h"
#include "strova/fuzz/shaders.h"

namespace strova::fuzz {

std::string_view ToString(Op op) {
  // The names follow the order of Op's enumerators, so a new enumerator needs its name at the same
  // position; a value past the end prints as "?".
  static constexpr std::array<std::string_view, 37> kNames = {
      "CreateBuffer",       "CreateTexture",       "CreateView",           "CreateSampler",
      "CreateShaderModule", "CreateBindGroupLayout", "CreatePipelineLayout", "CreateBindGroup",
      "CreateRenderPipeline", "CreateComputePipeline", "CreateCommandEncoder", "BeginRenderPass",
      "BeginComputePass",   "SetPipeline",         "SetBindGroup",         "SetVertexBuffer",
      "SetIndexBuffer",     "SetViewport",         "SetScissorRect",       "Draw",
      "DrawIndexed",        "Dispatch",            "End",                  "CopyBufferToBuffer",
      "CopyTextureToBuffer", "Finish",             "Submit",               "WriteBuffer",
      "WriteTexture",       "CreateFence",         "SubmitWithFence",      "WaitForFence",
      "FreeCommandBuffer",  "DestroyBuffer",       "DestroyTexture",       "ReadBuffer",
      "SetStencilReference",
  };
  const auto i = static_cast<size_t>(op);
  return i < kNames.size() ? kNames[i] : "?";
}

double Call::Arg(std::string_view key, double fallback) const {
  for (const auto& [k, v] : args) {
    if (k == key) return v;
  }
  return fallback;
}

uint64_t Call::U(std::string_view key, uint64_t fallback) const {
  const double v = Arg(key, static_cast<double>(fallback));
  // Casting NaN, an infinity or -1 to uint64_t is undefined, so these take the fallback. A
  // fraction is cut off: 2.9 gives 2.
  return std::isfinite(v) && v >= 0 ? static_cast<uint64_t>(v) : fallback;
}

Call MakeCall(Op op, std::vector<int32_t> refs, std::vector<std::pair<std::string, double>> args,
              Expect expect) {
  Call c;
  c.op = op;
  c.refs = std::move(refs);
  c.args = std::move(args);
  c.expect = expect;
  return c;
}

Call& Call::Set(std::string key, double value) {
  // A key already present keeps its place and takes the new value, so setting it twice adds no
  // second entry for Arg to miss.
  for (auto& [k, v] : args) {
    if (k == key) {
      v = value;
      return *this;
    }
  }
  args.emplace_back(std::move(key), value);
  return *this;
}

namespace {

// Enumerations print by name so that a call list reads without the enum tables.
std::string Value(std::string_view key, double v) {
  // Fractions and non-finite values leave before the cast to int64_t, which is undefined for NaN
  // and infinities.
  if (!std::isfinite(v) || v != std::floor(v)) return fmt::format("{}", v);
  const auto n = static_cast<int64_t>(v);
  if (key.ends_with("format") || key == "target") {
    return std::string(proxel::ToString(static_cast<proxel::TextureFormat>(n)));
  }
  if (key.ends_with("aspect")) return std::string(proxel::ToString(static_cast<proxel::TextureAspect>(n)));
  if (key.ends_with("vertex")) return std::string(proxel::ToString(static_cast<proxel::VertexFormat>(n)));
  if (key == "shader") {
    const auto shaders = Shaders();
    return n >= 0 && static_cast<size_t>(n) < shaders.size() ? std::string(shaders[n].name) : fmt::format("{}", n);
  }
  if (key.ends_with("usage")) return fmt::format("{:#x}", n);
  return fmt::format("{}", n);
}

}  // namespace

std::string Format(const Call& call, size_t index) {
  std::string out = fmt::format("#{} {}(", index, ToString(call.op));
  for (size_t i = 0; i < call.refs.size(); ++i) out += fmt::format("{}#{}", i ? ", " : "", call.refs[i]);
  out += ")";
  for (const auto& [k, v] : call.args) out += fmt::format(" {}={}", k, Value(k, v));
  if (!call.data.empty()) {
    if (call.op == Op::CreateShaderModule) {
      out += "\n" + call.data;
    } else {
      // Texel data runs to kilobytes: its first bytes say enough.
      out += " data=";
      for (size_t i = 0; i < std::min<size_t>(call.data.size(), 32); ++i) {
        out += fmt::format("{:02x}", static_cast<unsigned char>(call.data[i]));
      }
      if (call.data.size() > 32) out += fmt::format("... ({} bytes)", call.data.size());
    }
  }
  if (!call.misuse.empty()) {
    out += fmt::format("  <- {} ({})", call.misuse, call.expect == Expect::Accepted ? "valid" : "invalid");
  }
  return out;
}

std::string Format(const Program& program) {
  std::string out = fmt::format("seed {}: {} calls\n", program.seed, program.calls.size());
  for (size_t i = 0; i < program.calls.size(); ++i) out += "  " + Format(program.calls[i], i) + "\n";
  return out;
}

Program Without(const Program& program, const std::vector<bool>& drop) {
  Program out{program.seed, {}};
  // The new index of each kept call, -1 for one left out. One forward pass is enough because
  // references point at earlier calls.
  std::vector<int32_t> renumbered(program.calls.size(), -1);
  for (size_t i = 0; i < program.calls.size(); ++i) {
    if (i < drop.size() && drop[i]) continue;
    Call c = program.calls[i];
    bool kept = true;
    for (int32_t& r : c.refs) {
      // Loss spreads through the -1 entries: dropping #2 removes #5 that uses it, and then #7 that
      // uses #5. A reference to the call itself or a later one also removes the call.
      if (r < 0 || static_cast<size_t>(r) >= i || renumbered[r] < 0) {
        kept = false;
        break;
      }
      r = renumbered[r];
    }
    if (!kept) continue;
    renumbered[i] = static_cast<int32_t>(out.calls.size());
    out.calls.push_back(std::move(c));
  }
  return out;
}

Program Shrink(const Program& program, const std::function<bool(const Program&)>& fails) {
  Program best = program;
  // Flows make their own objects and end in a submission, so a failure inside one
  // usually needs that flow alone.
  auto endsFlow = [](Op op) { return op == Op::Submit || op == Op::FreeCommandBuffer; };
  // Windows end just past a Submit or FreeCommandBuffer: with ten calls and a Submit at #4 they
  // are #0 to #4 and #5 to #9. The first window that fails alone is taken.
  for (size_t start = 0; start < best.calls.size();) {
    size_t end = start;
    while (end < best.calls.size() && !endsFlow(best.calls[end].op)) ++end;
    end = std::min(end + 1, best.calls.size());
    std::vector<bool> drop(best.calls.size(), true);
    for (size_t i = start; i < end; ++i) drop[i] = false;
    Program candidate = Without(best, drop);
    if (!candidate.calls.empty() && candidate.calls.size() < best.calls.size() && fails(candidate)) {
      best = std::move(candidate);
      break;
    }
    start = end;
  }
  // Nine calls give chunks of 4, 2 and 1. The lower bound of 1 keeps the step from being zero for
  // a program of one call.
  for (size_t chunk = std::max<size_t>(best.calls.size() / 2, 1);; chunk /= 2) {
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t start = 0; start < best.calls.size(); start += chunk) {
        std::vector<bool> drop(best.calls.size(), false);
        for (size_t i = start; i < std::min(start + chunk, best.calls.size()); ++i) drop[i] = true;
        Program candidate = Without(best, drop);
        if (candidate.calls.empty() || candidate.calls.size() == best.calls.size()) continue;
        if (fails(candidate)) {
          // The scan starts again from the front with the same chunk, as this removal may have
          // made an earlier range droppable.
          best = std::move(candidate);
          progress = true;
          break;
        }
      }
    }
    if (chunk == 1) return best;
  }
}

uint16_t Half(float v) {
  // Zero has an exponent field of 0, which the shift of bias below would make negative. The sign
  // is kept, so -0 gives 0x8000.
  if (v == 0) return std::signbit(v) ? 0x8000 : 0;
  const uint32_t b = std::bit_cast<uint32_t>(v);
  const uint32_t sign = (b >> 16) & 0x8000;
  // Moves the exponent from bias 127 to bias 15: for 1.5 the field 127 becomes 15, giving 0x3c00,
  // and the mantissa adds 0x200, so the result is 0x3e00.
  const int32_t exp = static_cast<int32_t>((b >> 23) & 0xff) - 127 + 15;
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exp) << 10) | ((b >> 13) & 0x3ff));
}

}  // namespace strova::fuzz
