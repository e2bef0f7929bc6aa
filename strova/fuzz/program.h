// Call lists for the random call-sequence fuzzer: a program is a list of public-interface
// calls, each naming by index the earlier calls whose objects it uses, with its scalar
// arguments by name. Programs are plain data so that a failing one can be printed, cut
// down and replayed.
//
//   Program p = Generate(42);
//   fmt::print("{}", Format(p));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strova::fuzz {

enum class Op : uint8_t {
  CreateBuffer,
  CreateTexture,
  CreateView,
  CreateSampler,
  CreateShaderModule,
  CreateBindGroupLayout,
  CreatePipelineLayout,
  CreateBindGroup,
  CreateRenderPipeline,
  CreateComputePipeline,
  CreateCommandEncoder,
  BeginRenderPass,
  BeginComputePass,
  SetPipeline,
  SetBindGroup,
  SetVertexBuffer,
  SetIndexBuffer,
  SetViewport,
  SetScissorRect,
  Draw,
  DrawIndexed,
  Dispatch,
  End,
  CopyBufferToBuffer,
  CopyTextureToBuffer,
  Finish,
  Submit,
  WriteBuffer,
  WriteTexture,
  CreateFence,
  SubmitWithFence,
  WaitForFence,
  FreeCommandBuffer,
  DestroyBuffer,
  DestroyTexture,
  ReadBuffer,
  SetStencilReference,
};

std::string_view ToString(Op op);

// What a step of a program is expected to do on every backend. Only the steps the
// generator made invalid (or made valid where a backend once refused) carry one.
enum class Expect : uint8_t { Any, Refused, Accepted };

struct Call {
  Op op{};
  // Indices of the earlier calls whose results this call uses, in the op's order.
  std::vector<int32_t> refs;
  // Scalar arguments by name; doubles hold every integer the calls take exactly.
  std::vector<std::pair<std::string, double>> args;
  // The misuse this step injects, or empty.
  std::string misuse;
  Expect expect = Expect::Any;
  // What the call hands over beside its scalars, when not empty: the WGSL a
  // CreateShaderModule compiles, the bytes a WriteBuffer writes, what a ReadBuffer must read
  // (see ExpectBytes in layouts.h).
  std::string data;

  // The argument `key`, or `fallback` when absent.
  double Arg(std::string_view key, double fallback = 0) const;
  uint64_t U(std::string_view key, uint64_t fallback = 0) const;
  Call& Set(std::string key, double value);
};

// A call of `op` on the results of the calls `refs`, with the scalar arguments `args`.
Call MakeCall(Op op, std::vector<int32_t> refs, std::vector<std::pair<std::string, double>> args = {},
              Expect expect = Expect::Any);

// An enumeration value or bit set as a call's scalar argument.
template <class E>
double Num(E e) {
  return static_cast<double>(static_cast<uint64_t>(e));
}

struct Program {
  uint64_t seed = 0;
  std::vector<Call> calls;
};

// One line per call: "#7 CreateBindGroup(#5, #2) offset=0 size=16  <- misuse".
std::string Format(const Program& program);
std::string Format(const Call& call, size_t index);

// `program` without the calls `drop` marks and without every call that uses the result of
// a dropped one, directly or not; indices are renumbered.
Program Without(const Program& program, const std::vector<bool>& drop);

// The smallest program found that `fails` still holds for, `program` included: first one
// flow alone (the calls up to and including a submission), then chunks of calls dropped,
// halving the chunk down to one call.
Program Shrink(const Program& program, const std::function<bool(const Program&)>& fails);

// The float16 bits of v, made by dropping the low mantissa bits: exact for the values the
// generators make (a few significant bits, in float16's normal range, or zero).
uint16_t Half(float v);

}  // namespace strova::fuzz
