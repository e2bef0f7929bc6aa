// The process-wide record of the core: the hub of per-kind registries and the surface
// registry, a debug tracker of live objects and the GPU error record.
//
//   Hub& hub = GetGlobal().Hub();
//   ID<adapterMarker> id = hub.RegisterAdapter(record);
//
// Lock order: the hub's lock, then a registry's own locks. The tracker's mutex is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "strova/core/device.h"
#include "strova/core/id.h"

namespace strova::core {

class Surface;
class TextureView;
class CommandEncoder;
class CommandBuffer;

// Sixteen registries behind one lock; only adapters, devices and queues are used.
class Hub {
 public:
  ID<adapterMarker> RegisterAdapter(Adapter a);
  base::Result<Adapter> GetAdapter(ID<adapterMarker> id) const;
  base::Result<Adapter> UnregisterAdapter(ID<adapterMarker> id);

  ID<deviceMarker> RegisterDevice(Device d);
  base::Result<Device> GetDevice(ID<deviceMarker> id) const;
  base::Result<Device> UnregisterDevice(ID<deviceMarker> id);

  ID<queueMarker> RegisterQueue(Queue q);
  base::Result<Queue> GetQueue(ID<queueMarker> id) const;
  base::Result<Queue> UnregisterQueue(ID<queueMarker> id);
  // Replaces the stored record's Device and Label in place; nothing changes on failure.
  base::Status UpdateQueue(ID<queueMarker> id, const Queue& q);

 private:
  mutable std::shared_mutex mu_;
  Registry<Adapter, adapterMarker> adapters_;
  Registry<Device, deviceMarker> devices_;
  Registry<Queue, queueMarker> queues_;
  // Kept for every kind; nothing registers these.
  Registry<std::shared_ptr<Buffer>, bufferMarker> buffers_;
  Registry<std::shared_ptr<Texture>, textureMarker> textures_;
  Registry<std::shared_ptr<TextureView>, textureViewMarker> texture_views_;
  Registry<std::shared_ptr<Sampler>, samplerMarker> samplers_;
  Registry<std::shared_ptr<BindGroupLayout>, bindGroupLayoutMarker> bind_group_layouts_;
  Registry<std::shared_ptr<PipelineLayout>, pipelineLayoutMarker> pipeline_layouts_;
  Registry<std::shared_ptr<BindGroup>, bindGroupMarker> bind_groups_;
  Registry<std::shared_ptr<ShaderModule>, shaderModuleMarker> shader_modules_;
  Registry<std::shared_ptr<RenderPipeline>, renderPipelineMarker> render_pipelines_;
  Registry<std::shared_ptr<ComputePipeline>, computePipelineMarker> compute_pipelines_;
  Registry<std::shared_ptr<CommandEncoder>, commandEncoderMarker> command_encoders_;
  Registry<std::shared_ptr<CommandBuffer>, commandBufferMarker> command_buffers_;
  Registry<std::shared_ptr<QuerySet>, querySetMarker> query_sets_;
};

std::unique_ptr<Hub> NewHub();

class Global {
 public:
  Global();
  core::Hub& Hub();

 private:
  std::shared_mutex mu_;
  Registry<std::shared_ptr<Surface>, surfaceMarker> surfaces_;
  std::unique_ptr<core::Hub> hub_;
};

// Made on first use; the same record for the whole process.
Global& GetGlobal();

// Debug tracker of live objects by address. Off unless SetDebugMode turns it on.
void SetDebugMode(bool on);
void trackResource(uintptr_t address, std::string_view kind);
void untrackResource(uintptr_t address);
// A copy of the tracked map, address -> kind name.
std::map<uintptr_t, std::string> TrackedResources();

enum class ErrorFilter : int64_t {
  Validation = 0,
  OutOfMemory = 1,
  Internal = 2,
};
// "Validation", "OutOfMemory", "Internal", or "ErrorFilter(n)".
std::string ToString(ErrorFilter f);

class GPUError : public base::ErrorNode {
 public:
  GPUError(ErrorFilter type, std::string message)
      : Type(type), Text(std::move(message)) {}
  // "GPU <filter> error: <message>".
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.GPUError"; }

  ErrorFilter Type;
  std::string Text;  // the message without the prefix
};

}  // namespace strova::core
