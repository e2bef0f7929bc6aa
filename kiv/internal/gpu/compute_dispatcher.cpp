/*
 * Runs the tile pipeline's compute stages over one scene's buffers and copies results back to the
 * host. Init builds the pipelines; AllocateBuffers then takes a kept buffer set and grows it to
 * the scene, DispatchAndRead records the stages and copies into one submission and waits, and
 * DestroyBuffers hands the set back for a later scene. Work whose fence wait fails moves to a
 * graveyard, which holds its objects until the fence signals. Init and Close hold mu_ exclusively,
 * allocation and dispatch share it; keptMu_ guards the kept sets and staging buffers, graveMu_ the
 * graveyard.
 */
#include "kiv/internal/gpu/compute_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kiv/internal/gpu/records.h"
#include "kiv/internal/gpu/shaders.h"
#include "kiv/internal/gpu/tilecompute/stages.h"

namespace kiv::internal::gpu {
namespace {

using proxel::BufferBindingType;
using Kind = BufferBindingType;

// Indexed by the stage's numeric value. The binding table, the shader sources and the element
// counts in DispatchAndRead follow the same order, so a stage added or moved here must move in
// each of them.
constexpr std::string_view kStageNames[TiloraStageCount] = {
    "pathtag_reduce", "pathtag_scan", "draw_reduce", "draw_leaf", "path_count",
    "backdrop",       "coarse",       "path_tiling", "fine"};

struct bufferSpec {
  std::string_view label;
  strova::BufferUsage usage;
  // Set for buffers that must start at zero. A kept buffer still holds the previous scene's
  // contents, so AllocateBuffers writes the zeros again for each scene.
  bool zeroFilled;
};

const strova::BufferUsage kStorage = strova::BufferUsageStorage;
const strova::BufferUsage kCopyDst = strova::BufferUsageCopyDst;
const strova::BufferUsage kCopySrc = strova::BufferUsageCopySrc;

// The position in this table is a buffer's index everywhere: in the enum below, in
// TiloraComputeBuffers::at, in the Size list of computeBufferSizes and in Bound. A change of order
// here has to be made in those places too.
const bufferSpec kBuffers[kTiloraBufferCount] = {
    {"tilora_config", strova::BufferUsageUniform | kCopyDst, false},
    {"tilora_scene", kStorage | kCopyDst | kCopySrc, false},
    {"tilora_reduced", kStorage, false},
    {"tilora_tag_monoids", kStorage, false},
    {"tilora_draw_reduced", kStorage, false},
    {"tilora_draw_monoids", kStorage | kCopySrc, false},
    {"tilora_info", kStorage, false},
    {"tilora_lines", kStorage | kCopyDst | kCopySrc, false},
    {"tilora_paths", kStorage | kCopyDst | kCopySrc, false},
    {"tilora_tiles", kStorage | kCopyDst | kCopySrc, true},
    {"tilora_seg_counts", kStorage, false},
    {"tilora_segments", kStorage | kCopySrc, false},
    {"tilora_ptcl", kStorage | kCopyDst | kCopySrc, false},  // coarse ends every list
    {"tilora_bump_alloc", kStorage | kCopyDst | kCopySrc, true},
    // Coarse stores every tile's offset before anything reads it.
    {"tilora_tile_ptcl_offsets", kStorage | kCopyDst | kCopySrc, false},  // read back
    {"tilora_path_styles", kStorage | kCopyDst, false},
    {"tilora_output", kStorage | kCopySrc, false},
};

// Buffer indices bound by each stage, binding by binding, and their binding kinds.
struct stageBinding {
  size_t buffer;
  Kind kind;
};
constexpr Kind U = Kind::Uniform, R = Kind::ReadOnlyStorage, W = Kind::Storage;
enum : size_t {
  bConfig, bScene, bReduced, bTagMonoids, bDrawReduced, bDrawMonoids, bInfo, bLines, bPaths,
  bTiles, bSegCounts, bSegments, bPTCL, bBumpAlloc, bTilePTCLOffsets, bPathStyles, bOutput
};
// A buffer's position in its row is its binding number, so path_count sees the tiles at binding 3.
// The bind group layouts and the bind groups are both derived from these rows, which keeps the two
// in step; the shaders' declarations have to agree with them.
const std::vector<stageBinding> kStageBindings[TiloraStageCount] = {
    {{bConfig, U}, {bScene, R}, {bReduced, W}},
    {{bConfig, U}, {bScene, R}, {bReduced, R}, {bTagMonoids, W}},
    {{bConfig, U}, {bScene, R}, {bDrawReduced, W}},
    {{bConfig, U}, {bScene, R}, {bDrawReduced, R}, {bDrawMonoids, W}, {bInfo, W}},
    {{bConfig, U}, {bLines, R}, {bPaths, R}, {bTiles, W}, {bSegCounts, W}, {bBumpAlloc, W}},
    {{bConfig, U}, {bPaths, R}, {bTiles, W}},
    {{bConfig, U}, {bScene, R}, {bDrawMonoids, R}, {bInfo, R}, {bPaths, R}, {bTiles, W},
     {bPTCL, W}, {bTilePTCLOffsets, W}, {bPathStyles, R}, {bBumpAlloc, W}},
    {{bConfig, U}, {bBumpAlloc, W}, {bSegCounts, R}, {bLines, R}, {bPaths, R}, {bTiles, R},
     {bSegments, W}},
    {{bConfig, U}, {bPTCL, R}, {bSegments, R}, {bInfo, R}, {bOutput, W}},
};

// Whether `stage` binds buffer `buffer`.
bool stageBinds(size_t stage, size_t buffer) {
  return std::ranges::any_of(kStageBindings[stage], [&](const stageBinding& b) { return b.buffer == buffer; });
}

// Room for a buffer that must grow to `need` bytes from `old`: half as much again as
// before, so that scenes growing a little at a time do not remake it each time, within
// `limit` (never below `need`).
uint64_t grownSize(uint64_t need, uint64_t old, uint64_t limit) {
  // For need 1000 and old 800, half as much again is 1200, which rounds up to 1280; a limit of
  // 1100 would cut that to 1100. With old 0 the result is just the need rounded up to a multiple
  // of 256.
  uint64_t room = std::max(need, old + old / 2);
  room = (room + 255) / 256 * 256;
  return std::max(need, std::min(room, limit));
}

// Kept staging buffers at most; the smallest goes first.
constexpr size_t kMaxKeptStaging = 4;
// Kept buffer sets at most: as many as scenes are expected in flight at once.
constexpr size_t kMaxKeptSets = 4;
// A kept buffer above this size goes when a scene uses under a quarter of it.
constexpr uint64_t kKeepLargeBytes = uint64_t{64} << 20;

// The sum is taken in 64 bits so that an x close to the 32-bit maximum does not wrap. 257 elements
// in groups of 256 give 2.
uint32_t ceilDiv(uint32_t x, uint32_t d) { return x == 0 ? 0 : static_cast<uint32_t>((uint64_t{x} + d - 1) / d); }

constexpr int64_t kTimeoutNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(tiloraFenceTimeout).count();

}  // namespace

// One scene's buffers at a time, kept with the bind groups made on them.
struct tiloraBufferSet {
  std::array<std::shared_ptr<strova::Buffer>, kTiloraBufferCount> buffers;
  // An entry is null until a dispatch first needs that stage, and again after one of its buffers
  // or its layout goes.
  std::array<std::shared_ptr<strova::BindGroup>, TiloraStageCount> groups;
  // The bound sizes each group was made with, in buffer table order.
  std::array<std::array<uint64_t, kTiloraBufferCount>, TiloraStageCount> groupBounds{};
  // Zero bytes for the buffers that a scene starts from zero.
  std::vector<uint8_t> zeros;

  void dropGroup(size_t stage) {
    if (groups[stage]) groups[stage]->Release();
    groups[stage].reset();
  }
  // Releases buffer i and every group that binds it.
  void dropBuffer(size_t i) {
    // A bind group refers to the very buffers it was made on, so the groups must go when a buffer
    // is replaced; the next dispatch makes new ones. Every stage binds the config buffer, so
    // dropping buffer 0 drops all the groups.
    for (size_t stage = 0; stage < TiloraStageCount; ++stage) {
      if (stageBinds(stage, i)) dropGroup(stage);
    }
    if (buffers[i]) buffers[i]->Release();
    buffers[i].reset();
  }
  void releaseAll() {
    // Groups go before the buffers they refer to. Empty slots are skipped, so a partly filled set
    // can be released as well.
    for (size_t i = 0; i < TiloraStageCount; ++i) dropGroup(i);
    for (auto& b : buffers) {
      if (b) b->Release();
      b.reset();
    }
  }
};

std::string ToString(TiloraComputeStage stage) {
  const auto i = static_cast<int32_t>(stage);
  // A value outside the table is formatted as a number instead of indexing past the end, so
  // logging a bad stage does no harm.
  if (i >= 0 && i < TiloraStageCount) return std::string(kStageNames[i]);
  return fmt::format("Unknown({})", i);
}

std::array<std::string, TiloraStageCount> TiloraShaderSources() {
  return {std::string(shaders::kTilePathtagReduce), std::string(shaders::kTilePathtagScan),
          std::string(shaders::kTileDrawReduce),    std::string(shaders::kTileDrawLeaf),
          std::string(shaders::kTilePathCount),     std::string(shaders::kTileBackdrop),
          std::string(shaders::kTileCoarse),        std::string(shaders::kTilePathTiling),
          std::string(shaders::kTileFine)};
}

std::shared_ptr<strova::Buffer>& TiloraComputeBuffers::at(size_t i) {
  // Turns a buffer table index into the named member, so loops can treat the buffers as an array.
  // The order must match kBuffers, and i must be below kTiloraBufferCount because nothing checks
  // it here.
  std::shared_ptr<strova::Buffer>* fields[kTiloraBufferCount] = {
      &Config, &Scene, &Reduced, &TagMonoids, &DrawReduced, &DrawMonoids, &Info, &Lines, &Paths,
      &Tiles, &SegCounts, &Segments, &PTCL, &BumpAlloc, &TilePTCLOffsets, &PathStyles, &Output};
  return *fields[i];
}

uint32_t ComputeWorkgroupCount(TiloraComputeStage stage, uint32_t elements) {
  if (elements == 0) return 0;
  // These two take one group per element, the rest one per 256 elements rounded up. For 600 tiles,
  // fine gets 600 groups and coarse gets 3, since coarse's 64 threads take four tiles each.
  if (stage == TiloraComputeStage::Backdrop || stage == TiloraComputeStage::Fine) return elements;
  return ceilDiv(elements, tiloraWGSize);
}

std::vector<proxel::BindGroupLayoutEntry> stageBindGroupLayoutEntries(TiloraComputeStage stage) {
  std::vector<proxel::BindGroupLayoutEntry> out;
  const auto i = static_cast<size_t>(stage);
  if (i >= static_cast<size_t>(TiloraStageCount)) return out;
  for (size_t b = 0; b < kStageBindings[i].size(); ++b) {
    proxel::BindGroupLayoutEntry e;
    // DispatchAndRead numbers its bind group entries by the same row position, so layout and group
    // agree without a second table.
    e.Binding = static_cast<uint32_t>(b);
    e.Visibility = strova::ShaderStageCompute;
    e.Buffer = proxel::BufferBindingLayout{kStageBindings[i][b].kind, false, 0};
    out.push_back(e);
  }
  return out;
}

proxel::Limits TiloraDeviceLimits(const proxel::Limits& adapterLimits) {
  proxel::Limits l = proxel::DefaultLimits();
  // Coarse binds nine storage buffers, the most of the stages. The limit is raised towards what
  // the pipeline needs but not past what the adapter reports, and it does not fall below the
  // default.
  l.MaxStorageBuffersPerShaderStage =
      std::max(l.MaxStorageBuffersPerShaderStage,
               std::min(adapterLimits.MaxStorageBuffersPerShaderStage, kTiloraStorageBuffersPerStage));
  return l;
}

// Each object is made from the one before and stored in the result, so the caller holds the
// instance and adapter along with the device. The first failure ends the chain with a message
// naming its step.
base::Result<StandaloneDevice> RequestStandaloneDevice(std::string label) {
  StandaloneDevice out;
  const strova::InstanceDescriptor id{proxel::Backends::Vulkan};
  auto instance = strova::CreateInstance(&id);
  if (!instance) return base::Errorf("create instance: {}", instance.error());
  out.instance = *instance;
  strova::RequestAdapterOptions opts;
  opts.PowerPreference = proxel::PowerPreference::HighPerformance;
  auto adapter = out.instance->RequestAdapter(&opts);
  if (!adapter) return base::Errorf("request adapter: {}", adapter.error());
  out.adapter = *adapter;
  strova::DeviceDescriptor dd;
  dd.Label = std::move(label);
  dd.RequiredLimits = TiloraDeviceLimits(out.adapter->Limits());
  auto device = out.adapter->RequestDevice(&dd);
  if (!device) return base::Errorf("request device: {}", device.error());
  out.device = *device;
  return out;
}

// Adds up, on the host, the slices that WalkLine finds for each line. A line for which WalkLine
// returns false adds nothing. The total is what sizes the segment buffers and sets path_tiling's
// element count when passed as `slices` to AllocateBuffers.
uint64_t CountLineSlices(std::span<const uint32_t> lineWords, uint32_t numLines) {
  uint64_t total = 0;
  for (uint64_t l = 0; l < numLines && 5 * l + 4 < lineWords.size(); ++l) {
    tilecompute::LineSoup line;
    line.PathIx = lineWords[5 * l];
    float f[4];
    // The coordinates are stored as raw float bits in integer words; memcpy reinterprets them
    // without breaking the aliasing rules.
    std::memcpy(f, &lineWords[5 * l + 1], sizeof f);
    line.P0 = {f[0], f[1]};
    line.P1 = {f[2], f[3]};
    tilecompute::LineWalk walk;
    if (tilecompute::WalkLine(line, walk)) total += walk.count;
  }
  return total;
}

TiloraComputeDispatcher::TiloraComputeDispatcher(std::shared_ptr<strova::Device> device,
                                                 std::shared_ptr<strova::Queue> queue)
    : device_(std::move(device)), queue_(std::move(queue)), waitTimeoutNs_(kTimeoutNs) {}

TiloraComputeDispatcher::~TiloraComputeDispatcher() {
  Close();
  ReleaseKept();
  // Whatever timed out is given one last bounded wait; what is still running then is
  // left alive rather than freed under the GPU.
  std::lock_guard lock(graveMu_);
  for (pendingWork& w : graveyard_) {
    // A shortened wait time-out does not shorten this one, because the longer of the two is used.
    // Entries are waited for in turn, so teardown can take up to that long for each of them.
    auto done = device_->WaitForFence(w.fence, 1, std::max(waitTimeoutNs_.load(), kTimeoutNs));
    if (!done || !*done) {
      Logger()->Error("tilora compute: GPU work still running at teardown; its objects are kept");
      new pendingWork(std::move(w));  // deliberately leaked: the GPU may still write them
      continue;
    }
    device_->FreeCommandBuffer(w.commands);
    for (auto& b : w.buffers) b->Release();
  }
  graveyard_.clear();
}

size_t TiloraComputeDispatcher::KeptSets() const {
  std::lock_guard lock(keptMu_);
  return keptSets_.size();
}

size_t TiloraComputeDispatcher::KeptStaging() const {
  std::lock_guard lock(keptMu_);
  return keptStaging_.size();
}

void TiloraComputeDispatcher::ReleaseKept() {
  std::vector<std::shared_ptr<tiloraBufferSet>> sets;
  std::vector<std::shared_ptr<strova::Buffer>> staging;
  {
    // The lists are swapped out under the lock and released after it, so other threads are not
    // held up by the releases. Sets and staging buffers in use by a scene are not in these lists
    // and stay untouched.
    std::lock_guard lock(keptMu_);
    sets.swap(keptSets_);
    staging.swap(keptStaging_);
  }
  for (auto& set : sets) set->releaseAll();
  for (auto& b : staging) b->Release();
}

std::shared_ptr<tiloraBufferSet> TiloraComputeDispatcher::takeSet() {
  std::lock_guard lock(keptMu_);
  // Taking a set removes it from the list, so two scenes in flight do not share one. The most
  // recently returned set goes first; a new one starts with no buffers, and AllocateBuffers fills
  // it.
  if (keptSets_.empty()) return std::make_shared<tiloraBufferSet>();
  std::shared_ptr<tiloraBufferSet> set = std::move(keptSets_.back());
  keptSets_.pop_back();
  return set;
}

// The caller has the buffer to itself until it passes it to giveStaging or leaves it to the
// graveyard after a time-out.
base::Result<std::shared_ptr<strova::Buffer>> TiloraComputeDispatcher::takeStaging(uint64_t size) {
  {
    std::lock_guard lock(keptMu_);
    // The smallest kept buffer that holds `size` bytes.
    auto best = keptStaging_.end();
    for (auto it = keptStaging_.begin(); it != keptStaging_.end(); ++it) {
      // With 1024, 4096 and 65536 bytes kept, a request for 3000 picks 4096, which leaves the
      // large one for a request that needs it.
      if ((*it)->Size() >= size && (best == keptStaging_.end() || (*it)->Size() < (*best)->Size())) best = it;
    }
    if (best != keptStaging_.end()) {
      std::shared_ptr<strova::Buffer> b = std::move(*best);
      keptStaging_.erase(best);
      return b;
    }
  }
  // Nothing kept is large enough, so a new buffer is made outside the lock. The size is rounded up
  // to a multiple of 256 within the device's limit, which lets it serve slightly larger requests
  // later.
  strova::BufferDescriptor d{"tilora_staging_readback", grownSize(size, 0, device_->Limits().MaxBufferSize),
                             strova::BufferUsageMapRead | strova::BufferUsageCopyDst, false};
  return device_->CreateBuffer(&d);
}

// Call this only when the GPU is done with the buffer, since the next takeStaging may hand it out
// at once. Buffers above 64 MiB are released instead of kept.
void TiloraComputeDispatcher::giveStaging(std::shared_ptr<strova::Buffer> staging) {
  if (staging->Size() > kKeepLargeBytes) {
    staging->Release();
    return;
  }
  std::shared_ptr<strova::Buffer> dropped;
  {
    std::lock_guard lock(keptMu_);
    keptStaging_.push_back(std::move(staging));
    if (keptStaging_.size() > kMaxKeptStaging) {
      // The buffer just returned may itself be the smallest and go. It is moved out here and
      // released after the lock ends.
      auto smallest = std::ranges::min_element(keptStaging_, {}, [](const auto& b) { return b->Size(); });
      dropped = std::move(*smallest);
      keptStaging_.erase(smallest);
    }
  }
  if (dropped) dropped->Release();
}

size_t TiloraComputeDispatcher::Pending() const {
  std::lock_guard lock(graveMu_);
  return graveyard_.size();
}

void TiloraComputeDispatcher::collect() {
  std::lock_guard lock(graveMu_);
  // Polls without waiting, so allocation and read-back can call it each time at little cost.
  std::erase_if(graveyard_, [&](pendingWork& w) {
    auto done = device_->GetFenceStatus(w.fence);
    // A failed status query counts as still running: the entry stays and is asked about again by
    // the next call, because freeing its objects too early would pull them from under the GPU.
    if (!done || !*done) return false;
    device_->FreeCommandBuffer(w.commands);
    // These buffers may still be referenced by a scene's set that has not been destroyed yet,
    // which is why AllocateBuffers checks released() on the buffers it finds in a set.
    for (auto& b : w.buffers) b->Release();
    return true;
  });
}

// Compares by identity, not by contents. After submitAndWait fails, callers use this to tell a
// submission that may still be running from one that did not reach the GPU.
bool TiloraComputeDispatcher::buffersParked(const std::shared_ptr<strova::Buffer>& b) const {
  std::lock_guard lock(graveMu_);
  for (const pendingWork& w : graveyard_) {
    if (std::find(w.buffers.begin(), w.buffers.end(), b) != w.buffers.end()) return true;
  }
  return false;
}

// Releases stages 0 to upTo - 1, in each the pipeline first and then what it was built from.
// Missing objects are skipped, so a half-built stage is fine, and clearing the entry makes a
// second call harmless.
void TiloraComputeDispatcher::destroyPartialInit(int upTo) {
  for (int i = 0; i < upTo && i < TiloraStageCount; ++i) {
    stageObjects& s = stages_[static_cast<size_t>(i)];
    if (s.pipeline) s.pipeline->Release();
    if (s.pipelineLayout) s.pipelineLayout->Release();
    if (s.layout) s.layout->Release();
    if (s.module) s.module->Release();
    s = {};
  }
}

base::Status TiloraComputeDispatcher::Init() {
  std::unique_lock lock(mu_);
  if (initialized_) return base::Ok();
  for (int i = 0; i < TiloraStageCount; ++i) {
    const auto stage = static_cast<TiloraComputeStage>(i);
    const std::string name = ToString(stage);
    const std::string& source = shaderSources[static_cast<size_t>(i)];
    if (source.empty()) return base::Errorf("tilora compute: missing shader source for stage {}", name);
    const std::string label = "tilora_" + name;
    strova::ShaderModuleDescriptor md{label, source, {}};
    auto module = device_->CreateShaderModule(&md);
    if (!module) {
      // Stage i has stored nothing yet at this point, so only the stages before it are released.
      // The failures further down pass i + 1, because by then this stage holds at least its
      // module.
      destroyPartialInit(i);
      return base::Errorf("tilora compute: create shader module for {}: {}", name, module.error());
    }
    stageObjects& s = stages_[static_cast<size_t>(i)];
    s.module = *module;
    strova::BindGroupLayoutDescriptor ld{label + "_bgl", stageBindGroupLayoutEntries(stage)};
    auto layout = device_->CreateBindGroupLayout(&ld);
    if (!layout) {
      destroyPartialInit(i + 1);
      return base::Errorf("tilora compute: create bind group layout for {}: {}", name, layout.error());
    }
    s.layout = *layout;
    // One bind group layout per pipeline, at index 0, which is the index DispatchAndRead sets its
    // group on.
    strova::PipelineLayoutDescriptor pld{label + "_pl", {s.layout}};
    auto pl = device_->CreatePipelineLayout(&pld);
    if (!pl) {
      destroyPartialInit(i + 1);
      return base::Errorf("tilora compute: create pipeline layout for {}: {}", name, pl.error());
    }
    s.pipelineLayout = *pl;
    strova::ComputePipelineDescriptor cd{label, s.pipelineLayout, s.module, "main"};
    auto pipeline = device_->CreateComputePipeline(&cd);
    if (!pipeline) {
      destroyPartialInit(i + 1);
      return base::Errorf("tilora compute: create compute pipeline for {}: {}", name, pipeline.error());
    }
    s.pipeline = *pipeline;
    Logger()->Debug("tilora compute: pipeline created",
                    {{"stage", name},
                     {"bindings", static_cast<int64_t>(ld.Entries.size())},
                     {"shader_bytes", static_cast<int64_t>(source.size())}});
  }
  Logger()->Info("tilora compute: all pipelines initialized", {{"stages", int64_t{TiloraStageCount}}});
  // Set last, once each stage has its pipeline, so that allocation and dispatch refuse to run
  // after an Init that failed midway.
  initialized_ = true;
  return base::Ok();
}

void TiloraComputeDispatcher::Close() {
  // The exclusive lock waits for dispatches in progress, which hold mu_ shared while they use the
  // pipelines.
  std::unique_lock lock(mu_);
  destroyPartialInit(TiloraStageCount);
  initialized_ = false;
  // Kept bind groups were made with the layouts just released.
  std::lock_guard kept(keptMu_);
  // The buffers do not depend on the layouts, so they stay in the kept sets and can serve again
  // after another Init.
  for (auto& set : keptSets_) {
    for (size_t i = 0; i < TiloraStageCount; ++i) set->dropGroup(i);
  }
}

tiloraBufSizes TiloraComputeDispatcher::computeBufferSizes(const TiloraComputeConfig& config,
                                                           uint64_t sceneWords, uint64_t lineWords,
                                                           uint64_t pathWords,
                                                           uint32_t totalPathTiles,
                                                           uint32_t slices) const {
  // The number of scene words between the two bases, which is the element count of both path tag
  // stages. Bases of 10 and 74 give 64; bases in the wrong order give 0, where a plain subtraction
  // would wrap to a huge count.
  const uint32_t t =
      config.PathTagBase < config.DrawTagBase ? config.DrawTagBase - config.PathTagBase : 0;
  const uint64_t tiles = uint64_t{config.WidthInTiles} * config.HeightInTiles;
  tiloraBufSizes s;
  // Byte sizes in buffer table order, each an element size times a count, computed in 64 bits. A
  // 1920x1080 target has 120 x 68 = 8160 tiles, so the command lists take 4 x 1024 x 8160 =
  // 33423360 bytes, the tile offsets 32640 and the output 8294400. A size may be 0 here;
  // AllocateBuffers raises it to 4.
  s.Size = {60,
            4 * sceneWords,
            20 * uint64_t{ceilDiv(t, wgSize_)},
            20 * uint64_t{t},
            16 * uint64_t{ceilDiv(config.NumDrawObj, wgSize_)},
            16 * uint64_t{config.NumDrawObj},
            4 * uint64_t{config.NumDrawObj},
            4 * lineWords,
            4 * pathWords,
            8 * uint64_t{totalPathTiles},
            8 * uint64_t{slices},
            20 * uint64_t{slices},
            4 * uint64_t{tiloraPTCLMaxPerTile} * tiles,
            16,
            4 * tiles,
            4 * uint64_t{config.NumPaths},
            4 * uint64_t{config.TargetWidth} * config.TargetHeight};
  return s;
}

// On success the caller owns the result and gives it back through DestroyBuffers. Its set may
// carry buffers and bind groups from an earlier scene, and only what no longer fits is made again.
base::Result<TiloraComputeBuffers> TiloraComputeDispatcher::AllocateBuffers(
    const TiloraComputeConfig& config, std::span<const uint32_t> sceneData,
    std::span<const uint32_t> lines, std::span<const uint32_t> paths, uint32_t /*numLines*/,
    uint32_t totalPathTiles, uint32_t slices) {
  std::shared_lock lock(mu_);
  if (!initialized_) return base::NewError("tilora compute: dispatcher not initialized, call Init() first");
  // Finished work in the graveyard is freed first, so its memory is available to the buffers made
  // below.
  collect();
  const tiloraBufSizes sizes =
      computeBufferSizes(config, sceneData.size(), lines.size(), paths.size(), totalPathTiles, slices);
  const uint64_t maxBuffer = device_->Limits().MaxBufferSize;
  const uint64_t maxBinding = device_->Limits().MaxStorageBufferBindingSize;
  // A scene beyond the device's limits is refused before anything reaches the GPU.
  for (size_t i = 0; i < kTiloraBufferCount; ++i) {
    const uint64_t size = std::max<uint64_t>(sizes.Size[i], 4);
    // Buffer 0 is the uniform, so the storage binding limit does not apply to it.
    if (size > maxBuffer || (i != 0 && size > maxBinding)) {
      return base::Errorf("tilora compute: create {} buffer: {} bytes exceed the device's limits",
                          kBuffers[i].label, size);
    }
  }
  TiloraComputeBuffers bufs;
  bufs.Slices = slices;
  // Taken after the limit check, so refusing an oversized scene leaves the kept sets as they were.
  bufs.set = takeSet();
  tiloraBufferSet& set = *bufs.set;
  for (size_t i = 0; i < kTiloraBufferCount; ++i) {
    const bufferSpec& spec = kBuffers[i];
    const uint64_t size = std::max<uint64_t>(sizes.Size[i], 4);
    std::shared_ptr<strova::Buffer>& kept = set.buffers[i];
    // Having a buffer is not enough: one that was parked after a time-out may since have been
    // released by collect. A larger one is fine, because the bindings cover just the scene's
    // bytes.
    if (!kept || kept->released() || kept->Size() < size) {
      // Read before dropBuffer, which empties the slot that `kept` refers to. The old size is what
      // makes the replacement grow by half.
      const uint64_t old = kept ? kept->Size() : 0;
      set.dropBuffer(i);
      // The uniform keeps its size; the others grow with room to spare.
      const uint64_t room = i == 0 ? size : grownSize(size, old, std::min(maxBuffer, maxBinding));
      strova::BufferDescriptor d{std::string(spec.label), room, spec.usage, false};
      auto b = device_->CreateBuffer(&d);
      if (!b) {
        // Hands the set back with the buffers that fit so far. DestroyBuffers does not take mu_,
        // so calling it under the shared lock held here cannot deadlock.
        DestroyBuffers(&bufs);
        return base::Errorf("tilora compute: create {} buffer: {}", spec.label, b.error());
      }
      kept = *b;
    }
    bufs.at(i) = kept;
    // The scene's own size, not the buffer's capacity. It sets the range of each binding and later
    // tells DestroyBuffers how much of the buffer was used.
    bufs.Bound[i] = size;
    // Only the bytes this scene uses start from zero; the stages never read past them.
    if (spec.zeroFilled && sizes.Size[i] > 0) {
      // The block of zeros only grows and is not written to otherwise, so the tiles and the bump
      // allocator can both upload a prefix of it.
      if (set.zeros.size() < sizes.Size[i]) set.zeros.resize(sizes.Size[i], 0);
      if (auto s = queue_->WriteBuffer(kept, 0, std::span(set.zeros).first(sizes.Size[i])); !s) {
        DestroyBuffers(&bufs);
        return base::Errorf("tilora compute: zero-fill {}: {}", spec.label, s.error());
      }
    }
  }
  if (Logger()->Enabled(base::LogLevel::kDebug)) {
    Logger()->Debug("tilora compute: buffers allocated",
                    {{"target", fmt::format("{}x{}", config.TargetWidth, config.TargetHeight)},
                     {"tile_grid", fmt::format("{}x{}={}", config.WidthInTiles, config.HeightInTiles,
                                               config.WidthInTiles * config.HeightInTiles)},
                     {"total_path_tiles", int64_t{totalPathTiles}},
                     {"tiles_buf_bytes", static_cast<int64_t>(sizes.Size[bTiles])},
                     {"scene_bytes", static_cast<int64_t>(sizes.Size[bScene])},
                     {"output_bytes", static_cast<int64_t>(sizes.Size[bOutput])}});
  }
  return bufs;
}

// Accepts null, and a second call does nothing because the first moved the set out. Bound is
// copied before it is cleared, as the size check below needs it.
void TiloraComputeDispatcher::DestroyBuffers(TiloraComputeBuffers* bufs) {
  if (bufs == nullptr) return;
  std::shared_ptr<tiloraBufferSet> set = std::move(bufs->set);
  const std::array<uint64_t, kTiloraBufferCount> bound = bufs->Bound;
  for (size_t i = 0; i < kTiloraBufferCount; ++i) bufs->at(i).reset();
  bufs->Slices = 0;
  bufs->Bound = {};
  if (!set) return;
  // A set that a timed-out submission may still use is never handed to another scene:
  // what the graveyard holds is released with it later, the rest now.
  bool parked = false;
  for (size_t i = 0; i < kTiloraBufferCount; ++i) {
    std::shared_ptr<strova::Buffer>& b = set->buffers[i];
    if (b && buffersParked(b)) {
      parked = true;
      // Drops this reference without calling Release: the graveyard entry releases the buffer once
      // its fence has signalled, or the destructor deals with it.
      b.reset();
    }
  }
  if (!parked) {
    // A large buffer that this scene used little of was made for an exceptional scene
    // (a large target's window): it is not kept for the ordinary ones.
    for (size_t i = 0; i < kTiloraBufferCount; ++i) {
      std::shared_ptr<strova::Buffer>& b = set->buffers[i];
      // A 200 MiB buffer goes if the scene used 40 MiB, since a quarter is 50, and stays if it
      // used 60. Buffers of 64 MiB or less stay whatever their use.
      if (b && b->Size() > kKeepLargeBytes && b->Size() / 4 > bound[i]) set->dropBuffer(i);
    }
    std::lock_guard lock(keptMu_);
    // If the list is full, control falls through and the set is released below, after the lock has
    // ended.
    if (keptSets_.size() < kMaxKeptSets) {
      keptSets_.push_back(std::move(set));
      return;
    }
  }
  // Parked groups stay alive in the graveyard; dropping the set's references is enough.
  if (parked) set->groups = {};
  // Parked buffers have been taken out of the set by now, so this releases just those that no
  // pending work holds.
  set->releaseAll();
}

// `keep` lists what the GPU may touch during the submission. On success it is simply dropped; if
// the wait fails or times out it moves to the graveyard with the fence and commands. A failure
// before or at submission parks nothing, and callers rely on that difference.
base::Status TiloraComputeDispatcher::submitAndWait(
    const std::shared_ptr<strova::CommandBuffer>& commands, pendingWork keep,
    const waitMessages& m) {
  auto fence = device_->CreateFence();
  if (!fence) return base::Errorf(fmt::runtime(m.fence), fence.error());
  if (auto s = queue_->SubmitWithFence({commands}, *fence, 1); !s) {
    (*fence)->Release();
    return base::Errorf(fmt::runtime(m.submit), s.error());
  }
  const int64_t timeoutNs = waitTimeoutNs_.load();
  auto done = device_->WaitForFence(*fence, 1, timeoutNs);
  // An error from the wait says nothing about whether the GPU has finished, so it is treated like
  // a time-out and the objects are parked.
  if (!done || !*done) {
    keep.fence = *fence;
    keep.commands = commands;
    std::lock_guard lock(graveMu_);
    graveyard_.push_back(std::move(keep));
    if (!done) return base::Errorf(fmt::runtime(m.wait), done.error());
    // The default is reported in seconds, as 5s; any other value is reported in nanoseconds, so a
    // short time-out does not round to 0s.
    if (timeoutNs == kTimeoutNs) return base::Errorf(fmt::runtime(m.timeout), tiloraFenceTimeout);
    return base::Errorf(fmt::runtime(m.timeout), std::chrono::nanoseconds(timeoutNs));
  }
  device_->FreeCommandBuffer(commands);
  (*fence)->Release();
  return base::Ok();
}

base::Status TiloraComputeDispatcher::Dispatch(TiloraComputeBuffers* bufs,
                                               const TiloraComputeConfig& config) {
  // With no output vector, no staging buffer is taken and no copy is recorded.
  return DispatchAndRead(bufs, config, {}, nullptr);
}

// Each range at a 256-byte boundary of one staging buffer: the offsets, and the bytes in all.
uint64_t TiloraComputeDispatcher::stagingLayout(std::span<const readRange> ranges, std::vector<uint64_t>& offsets) {
  offsets.clear();
  uint64_t total = 0;
  for (const readRange& r : ranges) {
    offsets.push_back(total);
    // Sizes 100, 0 and 300 give offsets 0, 256 and 256 and a total of 768. An empty range takes no
    // room but still gets an offset, so the offsets line up with the ranges.
    total += (r.size + 255) / 256 * 256;
  }
  // Four bytes at least, so that a request made up of empty ranges still asks for a usable buffer.
  return std::max<uint64_t>(total, 4);
}

// Call this after the copies' fence has signalled. If a read fails, the ranges before it are
// already filled in, so the caller should not use `out` after an error.
base::Status TiloraComputeDispatcher::readStaging(const std::shared_ptr<strova::Buffer>& staging,
                                                  std::span<const readRange> ranges,
                                                  std::span<const uint64_t> offsets,
                                                  std::vector<std::vector<uint8_t>>& out) {
  out.resize(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // A vector kept by the caller keeps its memory: only growth is zeroed.
    out[i].resize(ranges[i].size);
    if (auto s = queue_->ReadBuffer(staging, offsets[i], out[i]); !s) {
      return base::Errorf("read staging buffer: {}", s.error());
    }
  }
  return base::Ok();
}

base::Status TiloraComputeDispatcher::DispatchAndRead(TiloraComputeBuffers* bufs,
                                                      const TiloraComputeConfig& config,
                                                      std::span<const readRange> reads,
                                                      std::vector<std::vector<uint8_t>>* out) {
  // Held shared to the end, including the GPU wait: scenes can dispatch side by side, while Init
  // and Close wait until the pipelines are no longer in use.
  std::shared_lock lock(mu_);
  if (!initialized_) return base::NewError("tilora compute: dispatcher not initialized, call Init() first");
  if (bufs == nullptr || !bufs->Config) return base::NewError("tilora compute: buffers must not be nil");
  const auto cfg = config.toBytes();
  if (auto s = queue_->WriteBuffer(bufs->Config, 0, cfg); !s) {
    return base::Errorf("tilora compute: write config: {}", s.error());
  }
  const uint32_t t =
      config.PathTagBase < config.DrawTagBase ? config.DrawTagBase - config.PathTagBase : 0;
  const uint32_t tiles = config.WidthInTiles * config.HeightInTiles;
  // Path tiling runs one item per slice that the host counted, so every slice path_count
  // records is tiled.
  const uint32_t elements[TiloraStageCount] = {
      t, t, config.NumDrawObj, config.NumDrawObj, config.NumLines, config.NumPaths, tiles,
      bufs->Slices, tiles};
  // Fine loops over its tiles, so its groups are capped. The tier splits scenes of more
  // paths than backdrop's groups can take; the other stages' counts stay far below it for any
  // scene whose buffers fit. A count beyond it is refused, never recorded.
  uint32_t maxPerDim = device_->Limits().MaxComputeWorkgroupsPerDimension;
  // Zero means no override. A nonzero value can lower the device's limit but not raise it.
  if (maxGroupsPerDim_ != 0) maxPerDim = std::min(maxPerDim, maxGroupsPerDim_);
  uint32_t groupCounts[TiloraStageCount];
  for (int i = 0; i < TiloraStageCount; ++i) {
    const auto stage = static_cast<TiloraComputeStage>(i);
    uint32_t g = ComputeWorkgroupCount(stage, elements[i]);
    // The cap has to come before the check below, which would otherwise refuse a large target.
    // With a limit of 65535, 100000 tiles run in 65535 groups, and fine loops to cover the rest.
    if (stage == TiloraComputeStage::Fine) g = std::min(g, maxPerDim);
    // Checked before an encoder exists, so a refusal has no recorded work to discard.
    if (g > maxPerDim) {
      return base::Errorf("tilora compute: {} needs {} work groups, above the device's {} per dimension",
                          ToString(stage), g, maxPerDim);
    }
    groupCounts[i] = g;
  }

  // The groups this dispatch uses; those made for it alone (buffers of no kept set) are
  // released after it.
  std::vector<std::shared_ptr<strova::BindGroup>> groups, temporary;
  tiloraBufferSet* set = bufs->set.get();
  // Releases the listed groups when its scope ends. It is declared at the exits where the GPU is
  // known not to need the groups, not once at the top, because after a time-out they must stay
  // alive.
  struct releaser {
    std::vector<std::shared_ptr<strova::BindGroup>>& groups;
    ~releaser() {
      for (auto& g : groups) g->Release();
    }
  };
  strova::CommandEncoderDescriptor ed;
  ed.Label = "tilora_compute";
  auto enc = device_->CreateCommandEncoder(&ed);
  if (!enc) return base::Errorf("tilora compute: create command encoder: {}", enc.error());
  // The order of recording matters, since stages read what earlier ones store: pathtag_scan reads
  // pathtag_reduce's output, and fine reads coarse's command lists and path_tiling's segments.
  for (int i = 0; i < TiloraStageCount; ++i) {
    const auto stage = static_cast<TiloraComputeStage>(i);
    const uint32_t groupsNeeded = groupCounts[i];
    // A stage without elements, such as path_count in a scene with no lines, gets neither a pass
    // nor a bind group.
    if (groupsNeeded == 0) continue;
    const std::string name = ToString(stage);
    const auto si = static_cast<size_t>(i);
    // Each binding covers the scene's bytes of its buffer (Bound 0: the whole buffer).
    std::array<uint64_t, kTiloraBufferCount> bounds{};
    // Buffers that this stage does not bind stay at 0, so a change in their size does not cost the
    // stage its kept group.
    for (const stageBinding& b : kStageBindings[i]) bounds[b.buffer] = bufs->Bound[b.buffer];
    std::shared_ptr<strova::BindGroup> group;
    // A group fixes the byte range of each binding, so it fits only if the sizes are the same as
    // when it was made. Replaced buffers need no check here, because dropBuffer has already
    // removed their groups.
    if (set != nullptr && set->groups[si] && set->groupBounds[si] == bounds) {
      group = set->groups[si];
    } else {
      strova::BindGroupDescriptor gd{"tilora_" + name + "_bg", stages_[si].layout, {}};
      for (size_t b = 0; b < kStageBindings[i].size(); ++b) {
        strova::BindGroupEntry e;
        e.Binding = static_cast<uint32_t>(b);
        e.Buffer = bufs->at(kStageBindings[i][b].buffer);
        e.Size = bufs->Bound[kStageBindings[i][b].buffer];
        gd.Entries.push_back(e);
      }
      auto made = device_->CreateBindGroup(&gd);
      if (!made) {
        (*enc)->DiscardEncoding();
        releaser r{temporary};
        return base::Errorf("tilora compute: create bind group for {}: {}", name, made.error());
      }
      group = *made;
      if (set != nullptr) {
        // The new group takes the place of one made for other sizes and stays with the set for
        // later dispatches. Without a set it goes on the temporary list instead.
        set->dropGroup(si);
        set->groups[si] = group;
        set->groupBounds[si] = bounds;
      } else {
        temporary.push_back(group);
      }
    }
    // This reference goes into the pending work below, which keeps the group alive if the wait
    // times out.
    groups.push_back(group);
    strova::ComputePassDescriptor pd;
    pd.Label = "tilora_" + name;
    auto pass = (*enc)->BeginComputePass(&pd);
    if (!pass) {
      (*enc)->DiscardEncoding();
      releaser r{temporary};
      return base::Errorf("tilora compute: begin compute pass for {}: {}", name, pass.error());
    }
    (*pass)->SetPipeline(stages_[static_cast<size_t>(i)].pipeline);
    (*pass)->SetBindGroup(0, group);
    (*pass)->Dispatch(groupsNeeded, 1, 1);
    (void)(*pass)->End();
    if (Logger()->Enabled(base::LogLevel::kDebug)) {
      Logger()->Debug("tilora compute: dispatched stage", {{"stage", name},
                                                           {"elements", int64_t{elements[i]}},
                                                           {"workgroups", int64_t{groupsNeeded}}});
    }
  }
  // The read-back's copies follow the stages in the same submission: one wait for both.
  std::shared_ptr<strova::Buffer> staging;
  std::vector<uint64_t> offsets;
  if (out != nullptr && !reads.empty()) {
    auto taken = takeStaging(stagingLayout(reads, offsets));
    if (!taken) {
      (*enc)->DiscardEncoding();
      releaser r{temporary};
      return base::Errorf("create staging buffer: {}", taken.error());
    }
    staging = *taken;
    for (size_t i = 0; i < reads.size(); ++i) {
      // Copies start at byte 0 of the source, which needs copy-source usage in the buffer table.
      // Empty ranges record no copy but still produce an empty vector in `out`.
      if (reads[i].size > 0) (*enc)->CopyBufferToBuffer(reads[i].buffer, 0, staging, offsets[i], reads[i].size);
    }
  }
  auto commands = (*enc)->Finish();
  if (!commands) {
    // Nothing has been submitted, so the staging buffer can go straight back to the kept list.
    if (staging) giveStaging(staging);
    releaser r{temporary};
    return base::Errorf("tilora compute: end encoding: {}", commands.error());
  }
  pendingWork keep;
  keep.groups = groups;
  // The scene's buffers are listed whole, whichever stages ran, so that DestroyBuffers finds them
  // parked after a time-out and does not pass the set to another scene.
  for (size_t i = 0; i < kTiloraBufferCount; ++i) {
    if (bufs->at(i)) keep.buffers.push_back(bufs->at(i));
  }
  if (staging) keep.buffers.push_back(staging);
  static const waitMessages kDispatch{"tilora compute: create fence: {}", "tilora compute: submit: {}",
                                      "tilora compute: wait for GPU: {}",
                                      "tilora compute: GPU timeout after {}"};
  auto s = submitAndWait(*commands, std::move(keep), kDispatch);
  // Two kinds of failure meet here. The config buffer is parked together with the rest of the
  // submission, so finding it in the graveyard means the GPU may still be at work.
  if (!s) {
    // After a time-out the graveyard holds the groups and the staging buffer; releasing
    // them now is deferred too.
    if (!buffersParked(bufs->Config)) {
      releaser r{temporary};
      if (staging) giveStaging(staging);
    }
    return s;
  }
  releaser r{temporary};
  if (staging) {
    s = readStaging(staging, reads, offsets, *out);
    // The GPU has finished with the staging buffer, so it goes back whether or not the read
    // succeeded.
    giveStaging(staging);
    if (!s) return s;
  }
  Logger()->Debug("tilora compute: all stages dispatched successfully", {{"stages", int64_t{TiloraStageCount}}});
  return base::Ok();
}

base::Result<std::vector<uint8_t>> TiloraComputeDispatcher::readbackBuffer(
    const std::shared_ptr<strova::Buffer>& buffer, uint64_t size) {
  const readRange range{buffer, size};
  auto out = readbackBuffers(std::span(&range, 1));
  if (!out) return out.error();
  return std::move(out->front());
}

// Makes a submission of its own for the copies and waits for it. It uses no pipeline, so it
// neither takes mu_ nor needs Init.
base::Result<std::vector<std::vector<uint8_t>>> TiloraComputeDispatcher::readbackBuffers(
    std::span<const readRange> ranges) {
  collect();
  std::vector<uint64_t> offsets;
  auto staging = takeStaging(stagingLayout(ranges, offsets));
  if (!staging) return base::Errorf("create staging buffer: {}", staging.error());
  strova::CommandEncoderDescriptor ed;
  ed.Label = "tilora_readback";
  auto enc = device_->CreateCommandEncoder(&ed);
  if (!enc) {
    giveStaging(*staging);
    return base::Errorf("create readback encoder: {}", enc.error());
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].size > 0) (*enc)->CopyBufferToBuffer(ranges[i].buffer, 0, *staging, offsets[i], ranges[i].size);
  }
  auto commands = (*enc)->Finish();
  if (!commands) {
    giveStaging(*staging);
    return base::Errorf("end readback encoding: {}", commands.error());
  }
  // A copy that timed out may still read its sources and write the staging buffer: all
  // of them wait in the graveyard and none is used again.
  pendingWork keep;
  keep.buffers = {*staging};
  for (const readRange& r : ranges) {
    // Two ranges may name the same buffer. It is listed once, because collect calls Release for
    // each entry and would otherwise release it twice.
    if (r.buffer && std::ranges::find(keep.buffers, r.buffer) == keep.buffers.end()) keep.buffers.push_back(r.buffer);
  }
  static const waitMessages kReadback{"create readback fence: {}", "submit readback: {}",
                                      "wait for readback: {}", "readback timeout after {}"};
  if (auto s = submitAndWait(*commands, std::move(keep), kReadback); !s) {
    // A staging buffer missing from the graveyard was not left with unfinished work, so it can be
    // kept for the next read.
    if (!buffersParked(*staging)) giveStaging(*staging);
    return s.error();
  }
  std::vector<std::vector<uint8_t>> out;
  auto s = readStaging(*staging, ranges, offsets, out);
  // Returned before the result is checked, so that a failed read does not lose the buffer.
  giveStaging(*staging);
  if (!s) return s.error();
  return out;
}

}  // namespace kiv::internal::gpu
