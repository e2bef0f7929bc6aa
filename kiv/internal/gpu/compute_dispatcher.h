// The compute tile renderer's nine pipelines and one dispatch of them on a strova device.
//
//   TiloraComputeDispatcher d(device, device->Queue());
//   d.shaderSources = TiloraShaderSources();
//   if (auto s = d.Init(); !s) ...
//   auto bufs = d.AllocateBuffers(config, scene, lines, paths, numLines, totalPathTiles,
//                                 slices);
//   ... upload scene, lines, paths and styles ...
//   d.Dispatch(*bufs, config);  ... read bufs->Output back ...  d.DestroyBuffers(&*bufs);
//
// Pipelines, layouts and modules are made once per device. A scene's buffers and bind
// groups come from a kept set that DestroyBuffers hands back for the next scene: a buffer
// is made again only when a scene needs more room than it has, and a bind group only when
// its buffers or bound sizes change. Scenes in flight at once each hold a set of their
// own. Read-back staging buffers are kept the same way. A dispatch or read-back whose wait
// timed out keeps what it uses in a graveyard that later calls empty once the GPU is seen
// to be done; those objects never go back to a set or the staging pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kiv/internal/gpu/compute_config.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

enum class TiloraComputeStage : int32_t {
  PathtagReduce = 0,
  PathtagScan = 1,
  DrawReduce = 2,
  DrawLeaf = 3,
  PathCount = 4,
  Backdrop = 5,
  Coarse = 6,
  PathTiling = 7,
  Fine = 8,
};
inline constexpr int TiloraStageCount = 9;
// The display name ("pathtag_reduce" ... "fine"), "Unknown(n)" for another value.
std::string ToString(TiloraComputeStage stage);

// The nine embedded WGSL texts in stage order.
std::array<std::string, TiloraStageCount> TiloraShaderSources();

inline constexpr size_t kTiloraBufferCount = 17;
// Buffers and bind groups kept by a dispatcher between scenes.
struct tiloraBufferSet;

// The seventeen buffers of one dispatch, in table order.
struct TiloraComputeBuffers {
  std::shared_ptr<strova::Buffer> Config, Scene, Reduced, TagMonoids, DrawReduced, DrawMonoids,
      Info, Lines, Paths, Tiles, SegCounts, Segments, PTCL, BumpAlloc, TilePTCLOffsets,
      PathStyles, Output;
  // The line slices the host counted: the room of SegCounts and Segments, and the work
  // items of the path-tiling stage.
  uint32_t Slices = 0;
  // The bytes of each buffer that this scene uses: its computed size, at least 4. A buffer
  // kept from a larger scene is longer; the stages bind only these bytes, so one that
  // bounds its writes by a binding's length sees this scene's room, as with a new buffer.
  std::array<uint64_t, kTiloraBufferCount> Bound{};
  // The kept set the buffers belong to; DestroyBuffers hands it back.
  std::shared_ptr<tiloraBufferSet> set;

  // Field i in table order (0..16).
  std::shared_ptr<strova::Buffer>& at(size_t i);
};

// Byte sizes of the seventeen buffers before the 4-byte minimum, in table order.
struct tiloraBufSizes {
  std::array<uint64_t, kTiloraBufferCount> Size{};
};

// Work groups of a stage for `elements` items: one group per item for backdrop and fine,
// ⌈elements / 256⌉ otherwise, 0 for no items. Dispatch caps fine at 256 groups and the device's
// per-dimension limit; its groups then loop over the remaining tiles.
uint32_t ComputeWorkgroupCount(TiloraComputeStage stage, uint32_t elements);
std::vector<proxel::BindGroupLayoutEntry> stageBindGroupLayoutEntries(TiloraComputeStage stage);

// The most storage buffers one stage binds (coarse: nine). Above the default per-stage
// limit of eight, so a device meant for the compute tier is requested with
// TiloraDeviceLimits.
inline constexpr uint32_t kTiloraStorageBuffersPerStage = 9;
// The default limits with the storage buffers per stage that the tier needs, when the
// adapter's limits allow them.
proxel::Limits TiloraDeviceLimits(const proxel::Limits& adapterLimits);

// The standalone set-up of the accelerators: a Vulkan instance, its high-performance
// adapter and a device labelled `label` on it, with TiloraDeviceLimits so that the compute
// tier can run on it too.
struct StandaloneDevice {
  std::shared_ptr<strova::Instance> instance;
  std::shared_ptr<strova::Adapter> adapter;
  std::shared_ptr<strova::Device> device;
};
base::Result<StandaloneDevice> RequestStandaloneDevice(std::string label);

// Line slices (tiles each line's walk visits) of the line words' lines; the exact room
// the segment-count stage needs.
uint64_t CountLineSlices(std::span<const uint32_t> lineWords, uint32_t numLines);

class TiloraComputeDispatcher {
 public:
  TiloraComputeDispatcher(std::shared_ptr<strova::Device> device,
                          std::shared_ptr<strova::Queue> queue);
  ~TiloraComputeDispatcher();
  TiloraComputeDispatcher(const TiloraComputeDispatcher&) = delete;
  TiloraComputeDispatcher& operator=(const TiloraComputeDispatcher&) = delete;

  base::Status Init();
  void Close();
  bool initialized() const { return initialized_.load(); }

  // `slices`: CountLineSlices of the lines.
  base::Result<TiloraComputeBuffers> AllocateBuffers(const TiloraComputeConfig& config,
                                                     std::span<const uint32_t> sceneData,
                                                     std::span<const uint32_t> lines,
                                                     std::span<const uint32_t> paths,
                                                     uint32_t numLines, uint32_t totalPathTiles,
                                                     uint32_t slices);
  // Hands the buffers back for the next scene, or destroys them once the GPU is done with
  // them when a timed-out submission may still use them; clears the record.
  void DestroyBuffers(TiloraComputeBuffers* bufs);
  base::Status Dispatch(TiloraComputeBuffers* bufs, const TiloraComputeConfig& config);

  // Copies `size` bytes from offset 0 of `buffer` into new bytes, through a kept staging
  // buffer, a submission and a wait of at most tiloraFenceTimeout. Errors as the compute
  // tier's read-back names them. After a wait that failed or timed out, the staging buffer
  // and `buffer` wait in the graveyard and are released once the GPU is done with them.
  base::Result<std::vector<uint8_t>> readbackBuffer(const std::shared_ptr<strova::Buffer>& buffer,
                                                    uint64_t size);
  // The first `size` bytes of each buffer, copied in one submission into one kept staging
  // buffer; errors as readbackBuffer's.
  struct readRange {
    std::shared_ptr<strova::Buffer> buffer;
    uint64_t size = 0;
  };
  base::Result<std::vector<std::vector<uint8_t>>> readbackBuffers(std::span<const readRange> ranges);
  // Dispatch, with the first `size` bytes of each of `reads` copied out in the same
  // submission and read into `out` (one vector per range). Vectors that the caller keeps
  // between scenes keep their memory. Errors as Dispatch's; after a wait that timed out
  // the staging buffer waits in the graveyard with the scene's buffers.
  base::Status DispatchAndRead(TiloraComputeBuffers* bufs, const TiloraComputeConfig& config,
                               std::span<const readRange> reads, std::vector<std::vector<uint8_t>>* out);

  tiloraBufSizes computeBufferSizes(const TiloraComputeConfig& config, uint64_t sceneWords,
                                    uint64_t lineWords, uint64_t pathWords,
                                    uint32_t totalPathTiles, uint32_t slices) const;

  std::array<std::string, TiloraStageCount> shaderSources;
  const std::shared_ptr<strova::Device>& device() const { return device_; }
  // Objects kept alive after a timed-out wait, until their fence is seen signalled.
  size_t Pending() const;
  // Dispatches at most n work groups a dimension (0: the device's limit), as a device with
  // a smaller limit would; lets tests reach the fine stage's loop with small scenes.
  void limitWorkgroupsPerDimension(uint32_t n) { maxGroupsPerDim_ = n; }
  // Kept buffer sets waiting for a scene, and kept staging buffers.
  size_t KeptSets() const;
  size_t KeptStaging() const;
  // Destroys the kept sets and staging buffers; later scenes make new ones.
  void ReleaseKept();
  // Waits for a submission at most `t` (tiloraFenceTimeout unless changed); lets tests
  // see a wait time out.
  void setWaitTimeout(std::chrono::nanoseconds t) { waitTimeoutNs_ = t.count(); }

 private:
  struct stageObjects {
    std::shared_ptr<strova::ShaderModule> module;
    std::shared_ptr<strova::BindGroupLayout> layout;
    std::shared_ptr<strova::PipelineLayout> pipelineLayout;
    std::shared_ptr<strova::ComputePipeline> pipeline;
  };
  // A submission whose wait timed out: what it uses stays alive until its fence is seen.
  struct pendingWork {
    std::shared_ptr<strova::Fence> fence;
    std::shared_ptr<strova::CommandBuffer> commands;
    std::vector<std::shared_ptr<strova::BindGroup>> groups;
    std::vector<std::shared_ptr<strova::Buffer>> buffers;
  };

  // The formats of submitAndWait's errors; each takes one argument.
  struct waitMessages {
    std::string_view fence, submit, wait, timeout;
  };

  void destroyPartialInit(int upTo);
  // Submits `commands` with a fresh fence and waits; when the wait fails or times out,
  // parks `keep` (and the fence and commands) in the graveyard and returns the error.
  base::Status submitAndWait(const std::shared_ptr<strova::CommandBuffer>& commands,
                             pendingWork keep, const waitMessages& messages);
  // Frees what finished submissions kept.
  void collect();
  // The staging offsets of `ranges` (256-byte aligned) and the bytes they take.
  static uint64_t stagingLayout(std::span<const readRange> ranges, std::vector<uint64_t>& offsets);
  // Reads each range's bytes, copied to `offsets`, out of `staging` into `out`.
  base::Status readStaging(const std::shared_ptr<strova::Buffer>& staging, std::span<const readRange> ranges,
                           std::span<const uint64_t> offsets, std::vector<std::vector<uint8_t>>& out);
  // A kept set, or a new empty one.
  std::shared_ptr<tiloraBufferSet> takeSet();
  // A kept staging buffer of at least `size` bytes, or a new one; hands one back.
  base::Result<std::shared_ptr<strova::Buffer>> takeStaging(uint64_t size);
  void giveStaging(std::shared_ptr<strova::Buffer> staging);

  std::shared_mutex mu_;
  std::shared_ptr<strova::Device> device_;
  std::shared_ptr<strova::Queue> queue_;
  std::array<stageObjects, TiloraStageCount> stages_;
  std::atomic<bool> initialized_{false};
  uint32_t wgSize_ = tiloraWGSize;
  uint32_t maxGroupsPerDim_ = 0;

  std::atomic<int64_t> waitTimeoutNs_;

  mutable std::mutex graveMu_;
  std::vector<pendingWork> graveyard_;
  // Buffers whose DestroyBuffers came while a parked submission may use them.
  bool buffersParked(const std::shared_ptr<strova::Buffer>& b) const;

  // What DestroyBuffers and read-backs handed back, for the next scenes. A set or staging
  // buffer is in here or with one caller, never both.
  mutable std::mutex keptMu_;
  std::vector<std::shared_ptr<tiloraBufferSet>> keptSets_;
  std::vector<std::shared_ptr<strova::Buffer>> keptStaging_;
};

}  // namespace kiv::internal::gpu
