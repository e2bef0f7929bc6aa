#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "strova/fuzz/generator.h"
#include "strova/fuzz/release_orders.h"
#include "strova/fuzz/runner.h"
#include "strova/fuzz/transfers.h"

namespace strova::fuzz {
namespace {

using ::testing::HasSubstr;

TEST(GenerateTest, SameSeedSameProgramAndEveryMisuseOnceAcrossACycle) {
  EXPECT_EQ(Format(Generate(11)), Format(Generate(11)));
  EXPECT_NE(Format(Generate(11)), Format(Generate(12)));
  // Consecutive seeds walk the misuse table, so any run of that many seeds injects each
  // misuse once; every program refers only to earlier calls.
  std::set<std::string> seen;
  const size_t cycle = Misuses().size() + 1;
  for (uint64_t seed = 0; seed < cycle; ++seed) {
    const Program p = Generate(seed, /*all=*/true);
    for (size_t i = 0; i < p.calls.size(); ++i) {
      for (int32_t r : p.calls[i].refs) ASSERT_TRUE(r >= 0 && static_cast<size_t>(r) < i) << Format(p);
      if (p.calls[i].expect != Expect::Any) seen.insert(p.calls[i].misuse);
    }
  }
  for (const Misuse& m : Misuses()) EXPECT_TRUE(seen.contains(std::string(m.name))) << m.name;
}

TEST(ProgramTest, WithoutDropsWhatUsedADroppedCall) {
  Program p;
  auto call = [](Op op, std::vector<int32_t> refs) {
    Call c;
    c.op = op;
    c.refs = std::move(refs);
    return c;
  };
  p.calls = {call(Op::CreateBuffer, {}), call(Op::CreateCommandEncoder, {}), call(Op::CreateBuffer, {}),
             call(Op::CopyBufferToBuffer, {1, 0, 2}), call(Op::Finish, {1}), call(Op::Submit, {4})};
  const Program q = Without(p, {false, false, true});
  ASSERT_EQ(q.calls.size(), 4u) << Format(q);
  EXPECT_EQ(q.calls[2].op, Op::Finish);
  EXPECT_EQ(q.calls[2].refs, std::vector<int32_t>{1});
  EXPECT_EQ(q.calls[3].refs, std::vector<int32_t>{2});
}

TEST(ProgramTest, ShrinkKeepsWhatTheFailureNeeds) {
  // Three flows; the failure needs the misuse in the second and the buffer it writes.
  Program p = Generate(Misuses().size());
  Call buffer;
  buffer.op = Op::CreateBuffer;
  Call write;
  write.op = Op::WriteBuffer;
  write.misuse = "m";
  p.calls.insert(p.calls.begin() + 3, buffer);
  for (size_t i = 4; i < p.calls.size(); ++i) {
    for (int32_t& r : p.calls[i].refs) r += r >= 3 ? 1 : 0;
  }
  write.refs = {3};
  p.calls.insert(p.calls.begin() + 10, write);
  for (size_t i = 11; i < p.calls.size(); ++i) {
    for (int32_t& r : p.calls[i].refs) r += r >= 10 ? 1 : 0;
  }
  int runs = 0;
  const Program small = Shrink(p, [&](const Program& q) {
    ++runs;
    return std::any_of(q.calls.begin(), q.calls.end(), [](const Call& c) { return c.misuse == "m"; });
  });
  ASSERT_EQ(small.calls.size(), 2u) << Format(small);
  EXPECT_EQ(small.calls[0].op, Op::CreateBuffer);
  EXPECT_EQ(small.calls[1].refs, std::vector<int32_t>{0});
  EXPECT_LT(runs, 40);
}

TEST(JudgeTest, FailsOnReportsDisagreementsAndMisjudgedMisuses) {
  Program p;
  p.calls.resize(2);
  p.calls[1].misuse = "m";
  p.calls[1].expect = Expect::Refused;
  const Step ok{Verdict::Accepted, {}}, no{Verdict::Refused, "strova: no"};
  const Step beyond{Verdict::Refused, "strova: failed to create: software: compute dispatches are not supported"};
  struct Row {
    std::string name;
    std::vector<Trace> traces;
    std::string want;  // failure kind, empty for none
  };
  const std::vector<Row> rows = {
      {"alike", {{"A", {ok, no}, {}, {}}, {"B", {ok, no}, {}, {}}}, ""},
      {"one refuses", {{"A", {ok, no}, {}, {}}, {"B", {no, no}, {}, {}}}, "disagreement"},
      {"misuse accepted", {{"A", {ok, ok}, {}, {}}, {"B", {ok, ok}, {}, {}}}, "misuse-accepted"},
      {"driver report", {{"A", {ok, no}, {}, {{1, "VUID-x: bad"}}}, {"B", {ok, no}, {}, {}}}, "validation"},
      {"GL error", {{"A", {ok, no}, {}, {{0, "gles: GL error after command"}}}}, "gl-error"},
      {"software beyond its forms", {{"A", {ok, no}, {}, {}}, {"S", {beyond, ok}, 0, {}}}, ""},
  };
  for (const Row& r : rows) {
    auto f = Judge(p, r.traces);
    EXPECT_EQ(f ? f->kind : "", r.want) << r.name << ": " << (f ? Format(*f) : "");
  }
}

// A program of a pattern written into a buffer, a texture written and copied over part
// of it, and the buffer read.
Program PatternProgram() {
  auto call = [](Op op, std::vector<int32_t> refs, std::vector<std::pair<std::string, double>> args) {
    Call c;
    c.op = op;
    c.refs = std::move(refs);
    c.args = std::move(args);
    return c;
  };
  const double rgba8 = static_cast<double>(proxel::TextureFormat::RGBA8Unorm);
  Program p;
  p.calls = {call(Op::CreateTexture, {}, {{"format", rgba8}, {"w", 2}, {"h", 2}}),
             call(Op::CreateBuffer, {}, {{"size", 24}}),
             call(Op::WriteBuffer, {1}, {{"offset", 0}, {"size", 24}}),
             call(Op::WriteTexture, {0}, {{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"offset", 3}, {"dataSize", 7}, {"dataSeed", 5}}),
             call(Op::CreateCommandEncoder, {}, {}),
             call(Op::CopyTextureToBuffer, {4, 0, 1}, {{"w", 2}, {"h", 2}, {"offset", 4}, {"bytesPerRow", 12}}),
             call(Op::Finish, {4}, {}),
             call(Op::Submit, {6}, {}),
             call(Op::ReadBuffer, {1}, {{"offset", 0}, {"size", 24}})};
  return p;
}

// The model: bytes outside the copy's footprint keep the pattern, the texel written
// reads back as written, the others as the texture's zeros; a refused write or copy
// changes nothing.
TEST(TransfersTest, ModelKeepsThePatternOutsideTheFootprint) {
  const Program p = PatternProgram();
  const std::vector<uint8_t> data = TransferData(p.calls[3], proxel::TextureFormat::RGBA8Unorm);
  ASSERT_EQ(data.size(), 7u);
  std::vector<uint8_t> want(24);
  for (size_t i = 0; i < want.size(); ++i) want[i] = PatternByte(i);
  for (size_t i : {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19}) want[i] = 0;    // texels (0, 0), (1, 0), (0, 1)
  for (size_t i = 0; i < 4; ++i) want[20 + i] = data[3 + i];              // texel (1, 1)
  auto reads = ExpectedReads(p);
  ASSERT_TRUE(reads.contains(8));
  EXPECT_EQ(reads[8].bytes, want);
  EXPECT_EQ(reads[8].from[20].writer, 3);
  EXPECT_EQ(Mismatch(reads[8], want), "");
  std::vector<uint8_t> off = want;
  off[13] ^= 1;  // row padding, which the copy must leave alone
  EXPECT_THAT(Mismatch(reads[8], off), HasSubstr("byte 13: got"));

  for (size_t refused : {3u, 5u}) {
    Program q = p;
    q.calls[refused].expect = Expect::Refused;
    std::vector<uint8_t> kept = want;
    if (refused == 3) std::fill_n(kept.begin() + 20, 4, 0);
    if (refused == 5) for (size_t i = 0; i < kept.size(); ++i) kept[i] = PatternByte(i);
    EXPECT_EQ(ExpectedReads(q)[8].bytes, kept) << "call " << refused << " refused";
  }
}

TEST(TransfersTest, SameSeedSameProgramAndEveryMisuseAcrossSeeds) {
  EXPECT_EQ(Format(GenerateTransfers(11)), Format(GenerateTransfers(11)));
  EXPECT_NE(Format(GenerateTransfers(11)), Format(GenerateTransfers(12)));
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 600; ++seed) {
    const Program p = GenerateTransfers(seed);
    for (size_t i = 0; i < p.calls.size(); ++i) {
      for (int32_t r : p.calls[i].refs) ASSERT_TRUE(r >= 0 && static_cast<size_t>(r) < i) << Format(p);
      if (p.calls[i].expect == Expect::Refused) seen.insert(p.calls[i].misuse);
    }
  }
  for (std::string_view m : {"write-region-past-mip", "write-mip-past-count", "write-bytes-per-row-under-row",
                             "write-rows-per-image-under-height", "write-data-too-small", "write-missing-usage",
                             "write-depth-format", "copy-region-past-mip", "copy-mip-past-count",
                             "copy-bytes-per-row-under-row", "copy-bytes-per-row-not-whole-texels",
                             "copy-rows-per-image-under-height", "copy-offset-not-whole-texel", "copy-buffer-too-small",
                             "copy-texture-missing-usage", "copy-buffer-missing-usage", "copy-aspect-not-copyable",
                             "write-region-inside-block", "write-size-inside-block", "copy-region-inside-block",
                             "copy-size-inside-block"}) {
    EXPECT_TRUE(seen.contains(std::string(m))) << m;
  }
}

// A read whose bytes differ from the model's fails on the backends compared there.
TEST(JudgeTest, ReadsMustGiveTheModelsBytes) {
  const Program p = PatternProgram();
  const std::vector<uint8_t> want = ExpectedReads(p)[8].bytes;
  std::vector<uint8_t> wrong = want;
  wrong[21] ^= 0x80;
  auto trace = [&](std::string name, const std::vector<uint8_t>& read, std::optional<size_t> beyond = {}) {
    std::vector<Step> steps(p.calls.size(), Step{Verdict::Accepted, {}});
    steps.back().bytes = read;
    return Trace{std::move(name), std::move(steps), beyond, {}};
  };
  struct Row {
    std::string name;
    std::vector<Trace> traces;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"alike", {trace("A", want), trace("B", want)}, ""},
      {"one texel byte off", {trace("A", want), trace("B", wrong)}, "wrong-bytes"},
      {"short read", {trace("A", std::vector<uint8_t>(want.begin(), want.end() - 1))}, "wrong-bytes"},
      {"off past the capability", {trace("A", want), trace("S", wrong, 3)}, ""},
  };
  for (const Row& r : rows) {
    auto f = Judge(p, r.traces);
    EXPECT_EQ(f ? f->kind : "", r.want) << r.name << ": " << (f ? Format(*f) : "");
  }
}

// Mesa's drivers keep some allocations for the life of the process.
class CallSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseHeadlessDrivers();
    auto f = Fuzzer::Open();
    if (f) fuzzer_ = std::move(*f);
    else error_ = f.error().Message();
  }
  static void TearDownTestSuite() { fuzzer_.reset(); }

  static std::unique_ptr<Fuzzer> fuzzer_;
  static std::string error_;
};
std::unique_ptr<Fuzzer> CallSample::fuzzer_;
std::string CallSample::error_;

// The CI sample: one seed per misuse (and one without) on the three backends, no
// validation message, GL error or disagreement, and every misuse run and judged alike.
TEST_F(CallSample, FixedSeedsPass) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  const uint64_t count = Misuses().size() + 1;
  for (uint64_t seed = 0; seed < count; ++seed) {
    const Program program = Generate(seed);
    Outcome o = fuzzer_->Run(program);
    // The misuse reaches its call on a backend that is compared there, rather than being
    // skipped for want of an object it uses.
    for (size_t i = 0; i < program.calls.size(); ++i) {
      if (program.calls[i].expect == Expect::Any) continue;
      const bool judged = std::any_of(o.traces.begin(), o.traces.end(), [&](const Trace& t) {
        return i < t.steps.size() && t.steps[i].verdict != Verdict::Skipped &&
               !(t.beyondCapability && *t.beyondCapability <= i);
      });
      EXPECT_TRUE(judged) << program.calls[i].misuse << " never ran\n" << Format(program);
    }
    if (!o.failure) continue;
    const Program small = fuzzer_->Minimise(program, *o.failure);
    ADD_FAILURE() << Format(*o.failure) << "\n" << Format(small);
  }
}

// A program the fuzzer judges must reach the drivers under test and stay comparable:
// the software backend runs the portable flows to the end.
TEST_F(CallSample, RunsPortableFlowsOnEveryBackend) {
  if (!fuzzer_) BASE_SKIP_OR_FAIL(error_);
  Program p = Generate(Misuses().size());  // the seed without a misuse
  Outcome o = fuzzer_->Run(p);
  ASSERT_EQ(o.traces.size(), 3u);
  EXPECT_EQ(o.traces[0].backend, "Vulkan");
  EXPECT_EQ(o.traces[1].backend, "GL");
  EXPECT_EQ(o.traces[2].backend, "Software");
  for (const Trace& t : o.traces) {
    ASSERT_EQ(t.steps.size(), p.calls.size()) << t.backend;
    const size_t accepted = std::count_if(t.steps.begin(), t.steps.end(), [](const Step& s) { return s.verdict == Verdict::Accepted; });
    EXPECT_GT(accepted, p.calls.size() / 2) << t.backend;
  }
}

// Release orders that once failed, run in this process. Seed 3 releases the instance
// while its device lives and then makes a sampler on the device: the instance used to
// destroy its backend instance at once, under the device, and Vulkan crashed in the
// driver's layer. Seed 6 leaves a compute pass open without a pipeline, whose dispatch
// every backend refuses by name.
TEST(ReleaseOrdersTest, PinnedSeedsPass) {
  UseHeadlessDrivers();
  auto hooks = DriverHooks::Install();
  if (!hooks) BASE_SKIP_OR_FAIL(hooks.error().Message());
  const std::vector<std::string> steps = ReleaseOrderSteps(3);
  auto at = [&](std::string_view step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
  ASSERT_LT(at("Release instance"), at("Release device")) << "seed 3 no longer releases the instance first";
  for (uint64_t seed : {3, 6}) {
    ReleaseRun run = RunReleaseOrder(seed);
    ASSERT_EQ(run.traces.size(), 3u);
    EXPECT_FALSE(run.failure) << *run.failure << "\n" << run.Describe();
  }
}

}  // namespace
}  // namespace strova::fuzz

extern "C" const char* __lsan_default_suppressions() { return base::testing::kDriverLeakSuppressions; }
