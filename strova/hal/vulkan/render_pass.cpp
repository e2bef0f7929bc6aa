/*
 * Turns descriptions of render passes and sets of image views into Vulkan render passes and
 * framebuffers, and keeps them for reuse. DescribeRenderPass lays out the attachments a key asks
 * for, CreateRenderPass wraps that layout in a single subpass, and CreateFramebuffer lists the
 * views in the same order. A caller gets the render pass first, since its handle is part of the
 * framebuffer's key. Both maps share one mutex: lookups take it shared, while inserts,
 * invalidation and teardown take it exclusively.
 */
#include "strova/hal/vulkan/render_pass.h"

#include <fmt/format.h>

#include <mutex>

#include "strova/hal/vulkan/conversions.h"

namespace strova::hal::vulkan {
namespace {

// Combines the hashes of the fields in order.
template <class... T>
size_t HashFields(T... fields) {
  // The shifts feed the running seed into each step, so field order counts: 800 by 600 and 600 by
  // 800 would collide under a plain XOR of the field hashes. A collision costs only an extra
  // comparison, as the maps settle equality with operator==.
  size_t seed = 0;
  ((seed ^= std::hash<uint64_t>{}(static_cast<uint64_t>(fields)) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)),
   ...);
  return seed;
}

// Every earlier command's writes (copies, compute, earlier passes, the presentation
// engine's read of a reused swapchain image) happen before the pass touches its
// attachments or reads anything its draws use.
constexpr vk::Flags kGraphicsStages =
    vk::PipelineStageDrawIndirectBit | vk::PipelineStageVertexInputBit | vk::PipelineStageVertexShaderBit |
    vk::PipelineStageFragmentShaderBit | vk::PipelineStageEarlyFragmentTestsBit |
    vk::PipelineStageLateFragmentTestsBit | vk::PipelineStageColorAttachmentOutputBit;
constexpr vk::Flags kGraphicsReads =
    vk::AccessIndirectCommandReadBit | vk::AccessIndexReadBit | vk::AccessVertexAttributeReadBit |
    vk::AccessUniformReadBit | vk::AccessShaderReadBit | vk::AccessColorAttachmentReadBit |
    vk::AccessDepthStencilAttachmentReadBit;
constexpr vk::Flags kGraphicsWrites =
    vk::AccessShaderWriteBit | vk::AccessColorAttachmentWriteBit | vk::AccessDepthStencilAttachmentWriteBit;

// Spelled out because Vulkan's implicit external dependencies do not cover earlier writes. The
// attachments' layout transitions fall between the two: leaving the initial layout comes after the
// first, reaching the final layout before the second.
constexpr vk::SubpassDependency kDependencies[2] = {
    {.SrcSubpass = vk::SubpassExternal,
     .DstSubpass = 0,
     .SrcStageMask = vk::PipelineStageAllCommandsBit,
     .DstStageMask = kGraphicsStages,
     .SrcAccessMask = vk::AccessMemoryWriteBit,
     .DstAccessMask = kGraphicsReads | kGraphicsWrites,
     .DependencyFlags = 0},
    {.SrcSubpass = 0,
     .DstSubpass = vk::SubpassExternal,
     .SrcStageMask = kGraphicsStages,
     .DstStageMask = vk::PipelineStageAllCommandsBit,
     .SrcAccessMask = kGraphicsWrites,
     .DstAccessMask = vk::AccessMemoryReadBit | vk::AccessMemoryWriteBit,
     .DependencyFlags = 0},
};

}  // namespace

// A field added to RenderPassKey belongs here too: operator== would still tell such keys apart,
// but those differing only in that field would share a hash.
size_t RenderPassKeyHash::operator()(const RenderPassKey& k) const {
  return HashFields(k.ColorFormat, k.ColorLoadOp, k.ColorStoreOp, k.DepthFormat, k.DepthLoadOp, k.DepthStoreOp,
                    k.StencilLoadOp, k.StencilStoreOp, k.DepthFinalLayout, k.SampleCount, k.ColorFinalLayout,
                    k.HasResolve);
}

size_t FramebufferKeyHash::operator()(const FramebufferKey& k) const {
  return HashFields(k.RenderPass, k.ColorView, k.ResolveView, k.DepthView, k.Width, k.Height);
}

RenderPassLayout DescribeRenderPass(const RenderPassKey& key) {
  RenderPassLayout out;
  // A resolve needs a multisampled source. With SampleCount 0 or 1 the request is ignored, the
  // colour image itself ends in ColorFinalLayout, and the framebuffer key must then leave
  // ResolveView at 0.
  const bool resolving = key.HasResolve && key.SampleCount > 1;
  // The flag's value equals the count, so 4 casts straight to the 4-sample bit; 0 counts as 1.
  const auto samples = static_cast<vk::SampleCountFlagBits>(key.SampleCount == 0 ? 1 : key.SampleCount);
  if (key.ColorFormat != vk::FormatUndefined) {
    // The multisampled colour keeps the caller's store operation: a later pass may load
    // it again.
    const vk::ImageLayout final_layout = resolving ? vk::ImageLayoutColorAttachmentOptimal : key.ColorFinalLayout;
    // Each index is taken just before its push_back. Colour, resolve and depth together get 0, 1
    // and 2; without a resolve depth gets 1, and alone it gets 0. CreateFramebuffer relies on this
    // order.
    out.ColorRef = static_cast<uint32_t>(out.Attachments.size());
    // A load must start from the layout the image was left in, here the pass's own final layout.
    // With any other load operation UNDEFINED lets the driver discard the old contents.
    out.Attachments.push_back({.Format = key.ColorFormat,
                               .Samples = samples,
                               .LoadOp = key.ColorLoadOp,
                               .StoreOp = key.ColorStoreOp,
                               .StencilLoadOp = vk::AttachmentLoadOpDontCare,
                               .StencilStoreOp = vk::AttachmentStoreOpDontCare,
                               .InitialLayout = key.ColorLoadOp == vk::AttachmentLoadOpLoad ? final_layout
                                                                                            : vk::ImageLayoutUndefined,
                               .FinalLayout = final_layout});
    if (resolving) {
      out.ResolveRef = static_cast<uint32_t>(out.Attachments.size());
      // The resolve at the end of the subpass fills this image, so nothing is loaded; it must be
      // stored, being the result the caller asked for.
      out.Attachments.push_back({.Format = key.ColorFormat,
                                 .Samples = vk::SampleCount1Bit,
                                 .LoadOp = vk::AttachmentLoadOpDontCare,
                                 .StoreOp = vk::AttachmentStoreOpStore,
                                 .StencilLoadOp = vk::AttachmentLoadOpDontCare,
                                 .StencilStoreOp = vk::AttachmentStoreOpDontCare,
                                 .InitialLayout = vk::ImageLayoutUndefined,
                                 .FinalLayout = key.ColorFinalLayout});
    }
  }
  if (key.DepthFormat != vk::FormatUndefined) {
    // Either aspect loaded keeps the contents: starting from UNDEFINED would drop both.
    const bool loads = key.DepthLoadOp == vk::AttachmentLoadOpLoad || key.StencilLoadOp == vk::AttachmentLoadOpLoad;
    out.DepthRef = static_cast<uint32_t>(out.Attachments.size());
    out.Attachments.push_back(
        {.Format = key.DepthFormat,
         .Samples = samples,
         .LoadOp = key.DepthLoadOp,
         .StoreOp = key.DepthStoreOp,
         .StencilLoadOp = key.StencilLoadOp,
         .StencilStoreOp = key.StencilStoreOp,
         .InitialLayout = loads ? key.DepthFinalLayout : vk::ImageLayoutUndefined,
         .FinalLayout = key.DepthFinalLayout});
  }
  return out;
}

// Looks up under the shared lock first, then again under the exclusive one, because another thread
// may have created the same pass between the two. Creation stays under the lock, so one key never
// yields two handles. A failure is not cached, and the next call tries again.
base::Result<vk::RenderPass> RenderPassCache::GetOrCreateRenderPass(const RenderPassKey& key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = render_passes_.find(key); it != render_passes_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  if (auto it = render_passes_.find(key); it != render_passes_.end()) return it->second;
  auto pass = CreateRenderPass(key);
  if (!pass) return pass.error();
  render_passes_.emplace(key, *pass);
  return *pass;
}

base::Result<vk::Framebuffer> RenderPassCache::GetOrCreateFramebuffer(const FramebufferKey& key) {
  {
    std::shared_lock lock(mu_);
    if (auto it = framebuffers_.find(key); it != framebuffers_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  if (auto it = framebuffers_.find(key); it != framebuffers_.end()) return it->second;
  auto fb = CreateFramebuffer(key);
  if (!fb) return fb.error();
  framebuffers_.emplace(key, *fb);
  return *fb;
}

base::Result<vk::RenderPass> RenderPassCache::CreateRenderPass(const RenderPassKey& key) {
  const RenderPassLayout layout = DescribeRenderPass(key);
  vk::AttachmentReference color, resolve, depth;
  vk::SubpassDescription subpass;
  // Tests for presence, not value: index 0 is a valid reference.
  if (layout.ColorRef) {
    color = {*layout.ColorRef, vk::ImageLayoutColorAttachmentOptimal};
    subpass.ColorAttachmentCount = 1;
    subpass.PColorAttachments = &color;
  }
  if (layout.ResolveRef) {
    // Vulkan gives the resolve array no count of its own and sizes it by ColorAttachmentCount.
    // That holds here, as DescribeRenderPass sets ResolveRef only along with ColorRef.
    resolve = {*layout.ResolveRef, vk::ImageLayoutColorAttachmentOptimal};
    subpass.PResolveAttachments = &resolve;
  }
  if (layout.DepthRef) {
    depth = {*layout.DepthRef, vk::ImageLayoutDepthStencilAttachmentOptimal};
    subpass.PDepthStencilAttachment = &depth;
  }
  vk::RenderPassCreateInfo info;
  info.AttachmentCount = static_cast<uint32_t>(layout.Attachments.size());
  info.PAttachments = layout.Attachments.empty() ? nullptr : layout.Attachments.data();
  info.SubpassCount = 1;
  // The create info points at locals of this function, which must stay alive until the call below.
  info.PSubpasses = &subpass;
  info.DependencyCount = 2;
  info.PDependencies = kDependencies;
  vk::RenderPass pass = 0;
  if (vk::Result r = cmds_->CreateRenderPass(device_, &info, nullptr, &pass); r != vk::Success) {
    return base::MakeError<VkError>(r, "vkCreateRenderPass");
  }
  // A null handle reported as success becomes an error, so the cache never stores 0.
  if (pass == 0) return base::MakeError<VkError>(-1, "vkCreateRenderPass returned NULL handle");
  return pass;
}

base::Result<vk::Framebuffer> RenderPassCache::CreateFramebuffer(const FramebufferKey& key) {
  vk::ImageView views[3];
  uint32_t count = 0;
  // Absent views are skipped without leaving a gap: colour and depth alone fill slots 0 and 1,
  // matching the indices from DescribeRenderPass.
  for (vk::ImageView v : {key.ColorView, key.ResolveView, key.DepthView}) {
    if (v != 0) views[count++] = v;
  }
  vk::FramebufferCreateInfo info;
  info.RenderPass = key.RenderPass;
  info.AttachmentCount = count;
  info.PAttachments = count == 0 ? nullptr : views;
  info.Width = key.Width;
  info.Height = key.Height;
  info.Layers = 1;
  vk::Framebuffer fb = 0;
  if (vk::Result r = cmds_->CreateFramebuffer(device_, &info, nullptr, &fb); r != vk::Success) {
    return base::MakeError<VkError>(r, "vkCreateFramebuffer");
  }
  if (fb == 0) return base::MakeError<VkError>(-1, "vkCreateFramebuffer returned NULL handle");
  return fb;
}

// Must run before the view's handle is destroyed: the driver may give a new view the same value,
// and its key would then match a framebuffer made for the old one.
void RenderPassCache::InvalidateFramebuffer(vk::ImageView view) {
  if (view == 0) return;
  // Collected under the lock but retired after it, so that whatever retire_ does, even calling
  // back into this cache, runs without mu_ held.
  std::vector<vk::Framebuffer> dropped;
  {
    std::unique_lock lock(mu_);
    for (auto it = framebuffers_.begin(); it != framebuffers_.end();) {
      const FramebufferKey& k = it->first;
      if (k.ColorView == view || k.ResolveView == view || k.DepthView == view) {
        dropped.push_back(it->second);
        it = framebuffers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Submitted work may still render through them.
  for (vk::Framebuffer fb : dropped) {
    // Captures plain values instead of this, so the destruction does not depend on the cache still
    // existing.
    retire_([device = device_, cmds = cmds_, fb] { cmds->DestroyFramebuffer(device, fb, nullptr); });
  }
}

void RenderPassCache::Destroy() {
  std::unique_lock lock(mu_);
  // Bypasses retire_ and destroys at once. Clearing the maps makes a second call, such as the
  // destructor's, do nothing.
  for (const auto& [key, fb] : framebuffers_) cmds_->DestroyFramebuffer(device_, fb, nullptr);
  for (const auto& [key, pass] : render_passes_) cmds_->DestroyRenderPass(device_, pass, nullptr);
  framebuffers_.clear();
  render_passes_.clear();
}

size_t RenderPassCache::RenderPassCount() const {
  std::shared_lock lock(mu_);
  return render_passes_.size();
}

size_t RenderPassCache::FramebufferCount() const {
  std::shared_lock lock(mu_);
  return framebuffers_.size();
}

}  // namespace strova::hal::vulkan
