// Render passes and framebuffers by value keys, made once per distinct key.
//
// WebGPU describes a render pass anew each time one begins; Vulkan wants a VkRenderPass
// and a VkFramebuffer. The cache hands back the same handles for equal keys, so a frame
// that repeats the last frame's passes creates no Vulkan objects. Hits take only the
// shared lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "strova/hal/vulkan/vk/commands.h"

namespace strova::hal::vulkan {

struct RenderPassKey {
  vk::Format ColorFormat = vk::FormatUndefined;  // 0: no colour attachment
  vk::AttachmentLoadOp ColorLoadOp = vk::AttachmentLoadOpLoad;
  vk::AttachmentStoreOp ColorStoreOp = vk::AttachmentStoreOpStore;
  vk::Format DepthFormat = vk::FormatUndefined;  // 0: no depth/stencil attachment
  vk::AttachmentLoadOp DepthLoadOp = vk::AttachmentLoadOpLoad;
  vk::AttachmentStoreOp DepthStoreOp = vk::AttachmentStoreOpStore;
  vk::AttachmentLoadOp StencilLoadOp = vk::AttachmentLoadOpLoad;
  vk::AttachmentStoreOp StencilStoreOp = vk::AttachmentStoreOpStore;
  // Layout the pass leaves the depth/stencil image in, and loads it from.
  vk::ImageLayout DepthFinalLayout = vk::ImageLayoutDepthStencilAttachmentOptimal;
  uint32_t SampleCount = 1;
  // Layout the pass leaves the image that receives the final colour in.
  vk::ImageLayout ColorFinalLayout = vk::ImageLayoutColorAttachmentOptimal;
  bool HasResolve = false;

  bool operator==(const RenderPassKey&) const = default;
};

struct FramebufferKey {
  vk::RenderPass RenderPass = 0;
  vk::ImageView ColorView = 0;
  vk::ImageView ResolveView = 0;
  vk::ImageView DepthView = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;

  bool operator==(const FramebufferKey&) const = default;
};

struct RenderPassKeyHash {
  size_t operator()(const RenderPassKey& k) const;
};
struct FramebufferKeyHash {
  size_t operator()(const FramebufferKey& k) const;
};

// The attachment descriptions and subpass a key gives, in attachment order; exposed so
// tests can check them without reading driver state.
struct RenderPassLayout {
  std::vector<vk::AttachmentDescription> Attachments;
  std::optional<uint32_t> ColorRef, ResolveRef, DepthRef;
};
RenderPassLayout DescribeRenderPass(const RenderPassKey& key);

class RenderPassCache {
 public:
  // `retire` runs a destruction once submitted work can no longer use the object.
  RenderPassCache(vk::Device device, const vk::Commands* cmds, std::function<void(std::function<void()>)> retire)
      : device_(device), cmds_(cmds), retire_(std::move(retire)) {}
  RenderPassCache(const RenderPassCache&) = delete;
  RenderPassCache& operator=(const RenderPassCache&) = delete;
  ~RenderPassCache() { Destroy(); }

  base::Result<vk::RenderPass> GetOrCreateRenderPass(const RenderPassKey& key);
  // The key's render pass must come from GetOrCreateRenderPass with attachments that
  // match the key's non-zero views in number and order.
  base::Result<vk::Framebuffer> GetOrCreateFramebuffer(const FramebufferKey& key);
  // Drops every framebuffer that names `view`; their destruction waits for submitted work.
  void InvalidateFramebuffer(vk::ImageView view);
  // Destroys everything now; the device is idle by then.
  void Destroy();

  size_t RenderPassCount() const;
  size_t FramebufferCount() const;

 private:
  base::Result<vk::RenderPass> CreateRenderPass(const RenderPassKey& key);
  base::Result<vk::Framebuffer> CreateFramebuffer(const FramebufferKey& key);

  vk::Device device_;
  const vk::Commands* cmds_;
  std::function<void(std::function<void()>)> retire_;
  mutable std::shared_mutex mu_;
  std::unordered_map<RenderPassKey, vk::RenderPass, RenderPassKeyHash> render_passes_;
  std::unordered_map<FramebufferKey, vk::Framebuffer, FramebufferKeyHash> framebuffers_;
};

}  // namespace strova::hal::vulkan
