// Bind-group layouts, pipeline layouts, descriptor pools and bind groups of a Device.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/device.h"

namespace strova::hal::vulkan {

// The layout refers to its device weakly, so a layout that outlives the device does nothing here.
// A second call does nothing either, since DestroyBindGroupLayout resets device_.
void BindGroupLayout::Destroy() {
  if (auto device = device_.lock()) device->DestroyBindGroupLayout(shared_from_this());
}
void PipelineLayout::Destroy() {
  if (auto device = device_.lock()) device->DestroyPipelineLayout(shared_from_this());
}
void BindGroup::Destroy() {
  if (auto device = device_.lock()) device->DestroyBindGroup(shared_from_this());
}

// Besides the Vulkan layout this gathers two records that CreateBindGroup needs later: counts_,
// the descriptors per kind, which sizes and picks pools in DescriptorAllocator, and
// binding_types_, the descriptor type per binding number, against which UpdateDescriptorSet checks
// the entries. One uniform buffer and two textures give UniformBuffers 1 and SampledImages 2.
base::Result<std::shared_ptr<hal::BindGroupLayout>> Device::CreateBindGroupLayout(
    const BindGroupLayoutDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("bind group layout descriptor", "Vulkan", "CreateBindGroupLayout");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  auto layout = std::make_shared<BindGroupLayout>();
  std::vector<vk::DescriptorSetLayoutBinding> bindings;
  for (const proxel::BindGroupLayoutEntry& e : desc->Entries) {
    vk::DescriptorSetLayoutBinding b;
    b.Binding = e.Binding;
    b.DescriptorCount = 1;
    b.StageFlags = ShaderStagesToVk(e.Visibility);
    if (e.Buffer) {
      const bool uniform = e.Buffer->Type == proxel::BufferBindingType::Uniform;
      const bool storage = e.Buffer->Type == proxel::BufferBindingType::Storage ||
                           e.Buffer->Type == proxel::BufferBindingType::ReadOnlyStorage;
      // A binding with a dynamic offset takes the offset at each SetBindGroup.
      if (e.Buffer->HasDynamicOffset) {
        b.DescriptorType = storage ? vk::DescriptorTypeStorageBufferDynamic : vk::DescriptorTypeUniformBufferDynamic;
        ++(storage ? layout->counts_.StorageBuffersDynamic : layout->counts_.UniformBuffersDynamic);
      } else {
        b.DescriptorType = storage ? vk::DescriptorTypeStorageBuffer : vk::DescriptorTypeUniformBuffer;
        ++(uniform ? layout->counts_.UniformBuffers : layout->counts_.StorageBuffers);
      }
    } else if (e.Sampler) {
      b.DescriptorType = vk::DescriptorTypeSampler;
      ++layout->counts_.Samplers;
    } else if (e.Texture) {
      b.DescriptorType = vk::DescriptorTypeSampledImage;
      ++layout->counts_.SampledImages;
    } else if (e.StorageTexture) {
      b.DescriptorType = vk::DescriptorTypeStorageImage;
      ++layout->counts_.StorageImages;
    } else {
      b.DescriptorType = vk::DescriptorTypeSampler;
    }
    // emplace leaves an existing key alone and reports false, which is how a repeated number is
    // caught. UpdateDescriptorSet looks types up by number, so a number may have just one type.
    if (!layout->binding_types_.emplace(e.Binding, b.DescriptorType).second) {
      return base::Errorf("vulkan: binding {} appears twice in the layout", e.Binding);
    }
    bindings.push_back(b);
  }
  vk::DescriptorSetLayoutCreateInfo info;
  info.BindingCount = static_cast<uint32_t>(bindings.size());
  info.PBindings = bindings.empty() ? nullptr : bindings.data();
  if (vk::Result r = cmds_.CreateDescriptorSetLayout(handle_, &info, nullptr, &layout->handle_); r != vk::Success) {
    return base::Errorf("vulkan: vkCreateDescriptorSetLayout failed: {}", int{r});
  }
  layout->device_ = weak_from_this();
  SetObjectName(vk::ObjectTypeDescriptorSetLayout, layout->handle_, NameOr(desc->Label, "BindGroupLayout"));
  return std::shared_ptr<hal::BindGroupLayout>(layout);
}

// The handle goes at once instead of through Retire. Vulkan lets a set layout be destroyed while
// sets allocated with it are in use, provided those sets are not updated afterwards, and
// CreateBindGroup does its updates before it returns.
void Device::DestroyBindGroupLayout(const std::shared_ptr<hal::BindGroupLayout>& layout) {
  auto l = Owned<BindGroupLayout>(layout);
  if (l == nullptr) return;
  l->device_.reset();
  if (l->handle_ != 0) cmds_.DestroyDescriptorSetLayout(handle_, l->handle_, nullptr);
  l->handle_ = 0;
}

base::Result<std::shared_ptr<hal::PipelineLayout>> Device::CreatePipelineLayout(const PipelineLayoutDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("pipeline layout descriptor", "Vulkan", "CreatePipelineLayout");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  std::vector<vk::DescriptorSetLayout> sets;
  // The position in the list becomes the set number in shaders: the first layout describes set 0,
  // the second set 1. An invalid layout fails the whole call, as skipping it would shift the sets
  // after it.
  for (const auto& l : desc->BindGroupLayouts) {
    auto layout = Owned<BindGroupLayout>(l);
    if (layout == nullptr || layout->handle_ == 0) {
      return base::NewError("vulkan: invalid bind group layout");
    }
    sets.push_back(layout->handle_);
  }
  std::vector<vk::PushConstantRange> ranges;
  for (const PushConstantRange& r : desc->PushConstantRanges) {
    // Ranges arrive as start and end, Vulkan wants offset and size: Start 16 and End 80 become
    // Offset 16 and Size 64. Without this check an End below Start would wrap the unsigned
    // subtraction into a huge size.
    if (r.Range.End < r.Range.Start) return base::NewError("vulkan: push constant range ends before it starts");
    ranges.push_back({.StageFlags = ShaderStagesToVk(r.Stages), .Offset = r.Range.Start, .Size = r.Range.End - r.Range.Start});
  }
  vk::PipelineLayoutCreateInfo info;
  info.SetLayoutCount = static_cast<uint32_t>(sets.size());
  info.PSetLayouts = sets.empty() ? nullptr : sets.data();
  info.PushConstantRangeCount = static_cast<uint32_t>(ranges.size());
  info.PPushConstantRanges = ranges.empty() ? nullptr : ranges.data();
  auto layout = std::make_shared<PipelineLayout>();
  if (vk::Result r = cmds_.CreatePipelineLayout(handle_, &info, nullptr, &layout->handle_); r != vk::Success) {
    return base::Errorf("vulkan: vkCreatePipelineLayout failed: {}", int{r});
  }
  layout->set_count_ = info.SetLayoutCount;
  // The handle is held through a shared object, because pipelines created with the layout may
  // outlive it. DestroyPipelineLayout therefore makes no Vulkan call itself and just gives up this
  // object's share.
  layout->shared_ = std::make_shared<PipelineLayoutHandle>(layout->handle_, weak_from_this());
  layout->device_ = weak_from_this();
  SetObjectName(vk::ObjectTypePipelineLayout, layout->handle_, NameOr(desc->Label, "PipelineLayout"));
  return std::shared_ptr<hal::PipelineLayout>(layout);
}

void Device::DestroyPipelineLayout(const std::shared_ptr<hal::PipelineLayout>& layout) {
  auto l = Owned<PipelineLayout>(layout);
  if (l == nullptr) return;
  l->device_.reset();
  // Pipelines made with the layout keep it until they go.
  l->shared_.reset();
  l->handle_ = 0;
}

// ---------------------------------------------------------------------------------------
// Descriptor pools.

base::Result<std::unique_ptr<DescriptorPool>> DescriptorAllocator::CreatePool(
    const DescriptorCounts& c, std::vector<vk::DescriptorPoolSize>* sizes) {
  // The size grows geometrically with the number of pools already made. With an initial size of
  // 64, a factor of 2 and a maximum of 512, successive pools hold 64, 128, 256, 512 and then 512
  // sets again.
  uint32_t n = config_.InitialPoolSize;
  for (size_t i = 0; i < pools_.size(); ++i) {
    // Multiplied in 64 bits, since a 32-bit product could wrap round and pass the comparison.
    if (uint64_t{n} * config_.GrowthFactor > config_.MaxPoolSize) {
      n = config_.MaxPoolSize;
      break;
    }
    n *= config_.GrowthFactor;
  }
  // Descriptors for n sets shaped like the one that caused the pool. Kinds that set lacks still
  // get a share, so that other layouts can use the pool too. For n = 64 and a set of 2 samplers
  // and 1 storage buffer: 128 samplers, 64 sampled images, 16 storage images (64 / 4) and 64
  // storage buffers, the larger of 64 and 64 / 2.
  const auto per_set = [n](uint32_t count) { return count == 0 ? n : n * count; };
  *sizes = {{vk::DescriptorTypeSampler, per_set(c.Samplers)},
            {vk::DescriptorTypeSampledImage, per_set(c.SampledImages)},
            {vk::DescriptorTypeStorageImage, std::max(n * c.StorageImages, n / 4)},
            {vk::DescriptorTypeUniformBuffer, per_set(c.UniformBuffers)},
            {vk::DescriptorTypeStorageBuffer, std::max(n * c.StorageBuffers, n / 2)},
            {vk::DescriptorTypeCombinedImageSampler, per_set(c.Samplers)},
            {vk::DescriptorTypeUniformBufferDynamic, per_set(c.UniformBuffersDynamic)},
            {vk::DescriptorTypeStorageBufferDynamic, per_set(c.StorageBuffersDynamic)}};
  vk::DescriptorPoolCreateInfo info;
  // Free returns single sets with vkFreeDescriptorSets, which Vulkan permits only for pools
  // created with this flag.
  info.Flags = vk::DescriptorPoolCreateFreeDescriptorSetBit;
  info.MaxSets = n;
  info.PoolSizeCount = static_cast<uint32_t>(sizes->size());
  info.PPoolSizes = sizes->data();
  auto pool = std::make_unique<DescriptorPool>();
  if (vk::Result r = cmds_->CreateDescriptorPool(device_, &info, nullptr, &pool->handle); r != vk::Success) {
    return base::Errorf("vkCreateDescriptorPool failed: {}", int{r});
  }
  pool->maxSets = n;
  if (cmds_->HasDebugUtils()) {
    const std::string name = fmt::format("DescriptorPool({})", pools_.size());
    vk::DebugUtilsObjectNameInfoEXT name_info;
    name_info.ObjectType = vk::ObjectTypeDescriptorPool;
    name_info.ObjectHandle = pool->handle;
    name_info.PObjectName = name.c_str();
    (void)cmds_->SetDebugUtilsObjectNameEXT(device_, &name_info);
  }
  return pool;
}

// The caller holds mu_, because Vulkan requires that no two threads use one pool at a time.
vk::Result DescriptorAllocator::AllocateFromPool(const DescriptorPool& pool, vk::DescriptorSetLayout layout,
                                                 vk::DescriptorSet* set) {
  vk::DescriptorSetAllocateInfo info;
  info.DescriptorPool = pool.handle;
  info.DescriptorSetCount = 1;
  info.PSetLayouts = &layout;
  *set = 0;
  return cmds_->AllocateDescriptorSets(device_, &info, set);
}

namespace {

// Whether a set of counts `a` needs at least as many descriptors of every kind as `b`.
bool AtLeast(const DescriptorCounts& a, const DescriptorCounts& b) {
  // A partial order: 2 samplers and no uniform buffer against 1 sampler and 1 uniform buffer is
  // false both ways round. Allocate then learns nothing from the earlier refusal and tries the
  // pool.
  return a.Samplers >= b.Samplers && a.SampledImages >= b.SampledImages && a.StorageImages >= b.StorageImages &&
         a.UniformBuffers >= b.UniformBuffers && a.StorageBuffers >= b.StorageBuffers &&
         a.UniformBuffersDynamic >= b.UniformBuffersDynamic && a.StorageBuffersDynamic >= b.StorageBuffersDynamic &&
         a.UniformTexelBuffer >= b.UniformTexelBuffer && a.StorageTexelBuffer >= b.StorageTexelBuffer &&
         a.InputAttachments >= b.InputAttachments;
}

}  // namespace

// Nothing is formatted unless every pool, a fresh one too, fails.
base::Result<DescriptorAllocator::Allocation> DescriptorAllocator::Allocate(vk::DescriptorSetLayout layout,
                                                                            const DescriptorCounts& counts) {
  // Tries the existing pools from oldest to newest and adds one when none takes the set. The lock
  // spans the whole search, so the counters, the refusals and the Vulkan pools change together.
  std::lock_guard lock(mu_);
  vk::DescriptorSet set = 0;
  for (auto& pool : pools_) {
    // Skips a pool without asking the driver when it is full or has refused a request no larger
    // than this one. After refusing a set of 4 uniform buffers, it is skipped for 4 or more and
    // still tried for 2.
    if (pool->allocatedSets >= pool->maxSets || (pool->refused && AtLeast(counts, *pool->refused))) continue;
    if (AllocateFromPool(*pool, layout, &set) == vk::Success) {
      ++pool->allocatedSets;
      ++total_allocated_;
      return Allocation{set, pool.get()};
    }
    // Just the latest refusal is kept. Further allocations can only shrink the pool's room, so the
    // refusal holds until Free gives something back.
    pool->refused = counts;
  }
  std::vector<vk::DescriptorPoolSize> sizes;
  auto pool = CreatePool(counts, &sizes);
  if (!pool) return base::Errorf("failed to create descriptor pool: {}", pool.error());
  // pools_ and pool_sizes_ grow in step, as Pools pairs them by index. The pools sit behind
  // unique_ptr, so the raw pointers handed out in Allocation survive the growth of the vector.
  pools_.push_back(std::move(*pool));
  pool_sizes_.push_back(std::move(sizes));
  DescriptorPool* fresh = pools_.back().get();
  if (vk::Result r = AllocateFromPool(*fresh, layout, &set); r != vk::Success) {
    return base::Errorf("failed to allocate from new pool: vkAllocateDescriptorSets failed: {}", int{r});
  }
  ++fresh->allocatedSets;
  ++total_allocated_;
  return Allocation{set, fresh};
}

// pool must be the one Allocate returned with the set. The counters change after the driver has
// accepted the free, so a failure leaves them as they were.
base::Status DescriptorAllocator::Free(DescriptorPool* pool, vk::DescriptorSet set) {
  std::lock_guard lock(mu_);
  if (vk::Result r = cmds_->FreeDescriptorSets(device_, pool->handle, 1, &set); r != vk::Success) {
    return base::Errorf("vkFreeDescriptorSets failed: {}", int{r});
  }
  --pool->allocatedSets;
  // The pool has room again, so the remembered refusal may no longer hold; keeping it would make
  // Allocate pass over usable space.
  pool->refused.reset();
  ++total_freed_;
  return base::Ok();
}

// Destroying a Vulkan pool frees the sets in it, so outstanding ones need no Free of their own.
// Allocations handed out before are dead afterwards, their pool pointers included.
void DescriptorAllocator::Destroy() {
  std::lock_guard lock(mu_);
  for (auto& pool : pools_) cmds_->DestroyDescriptorPool(device_, pool->handle, nullptr);
  pools_.clear();
  pool_sizes_.clear();
}

std::vector<DescriptorAllocator::PoolInfo> DescriptorAllocator::Pools() const {
  std::lock_guard lock(mu_);
  std::vector<PoolInfo> out;
  for (size_t i = 0; i < pools_.size(); ++i) {
    out.push_back({pools_[i]->maxSets, pools_[i]->allocatedSets, pool_sizes_[i]});
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Bind groups.

namespace {

// Room for n records of T: up to N on the stack, more on the heap. A record is made only
// when placed, so that the unused room costs nothing.
template <class T, size_t N>
class Scratch {
 public:
  // No destructor is run for placed records, so T must not need one.
  static_assert(std::is_trivially_destructible_v<T>);
  explicit Scratch(size_t n) {
    if (n > N) {
      heap_ = std::make_unique<std::byte[]>(n * sizeof(T));
      data_ = heap_.get();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T* Place(size_t i, const T& value) { return new (data_ + i * sizeof(T)) T(value); }
  // The records placed at 0 .. n-1.
  const T* data() const { return std::launder(reinterpret_cast<const T*>(data_)); }

 private:
  alignas(T) std::byte store_[N * sizeof(T)];
  std::unique_ptr<std::byte[]> heap_;
  std::byte* data_ = store_;
};

}  // namespace

// Checks each entry against the layout and the device's live objects, then writes the set in one
// call. An error returns before that call, so the set is left unwritten rather than half filled.
// twins, when given, is raised to true if a sampler has a twin and is otherwise not touched, so
// the caller starts it at false.
base::Status Device::UpdateDescriptorSet(vk::DescriptorSet set, const std::vector<proxel::BindGroupEntry>& entries,
                                         const BindGroupLayout& layout, bool isotropic, bool* twins) {
  if (entries.empty()) return base::Ok();
  // Info records stay in place until the update call returns: on the stack for groups of
  // up to 16 entries (nearly all), on the heap beyond; each made only as it is filled.
  const size_t n = entries.size();
  Scratch<vk::DescriptorImageInfo, 16> images(n);
  Scratch<vk::DescriptorBufferInfo, 16> buffers(n);
  Scratch<vk::WriteDescriptorSet, 16> writes(n);
  // Held from the first lookup until vkUpdateDescriptorSets returns, so a handle found live stays
  // listed while the driver reads it.
  std::lock_guard lock(live_mu_);
  for (size_t i = 0; i < entries.size(); ++i) {
    const proxel::BindGroupEntry& e = entries[i];
    auto type_it = layout.binding_types_.find(e.Binding);
    if (type_it == layout.binding_types_.end()) {
      return base::Errorf("binding {} is not in the layout", e.Binding);
    }
    const vk::DescriptorType type = type_it->second;
    vk::WriteDescriptorSet w;
    w.DstSet = set;
    w.DstBinding = e.Binding;
    w.DescriptorCount = 1;
    w.DescriptorType = type;
    if (const auto* b = std::get_if<proxel::BufferBinding>(&e.Resource)) {
      if (type != vk::DescriptorTypeUniformBuffer && type != vk::DescriptorTypeStorageBuffer &&
          type != vk::DescriptorTypeUniformBufferDynamic && type != vk::DescriptorTypeStorageBufferDynamic) {
        return base::Errorf("binding {} takes no buffer", e.Binding);
      }
      auto live = live_buffers_.find(b->Buffer);
      if (b->Buffer == 0 || live == live_buffers_.end()) {
        return base::Errorf("binding {}: buffer {} is not a live buffer of this device", e.Binding, b->Buffer);
      }
      // The first test keeps the subtraction from wrapping, and comparing with the remainder
      // avoids a sum that could overflow. In a buffer of 256 bytes, offset 192 with size 64
      // passes, size 65 fails, and offset 256 fails even with size 0.
      if (b->Offset >= live->second || (b->Size != 0 && b->Size > live->second - b->Offset)) {
        return base::Errorf("binding {}: range offset {} size {} exceeds the buffer's {} bytes", e.Binding,
                            b->Offset, b->Size, live->second);
      }
      w.PBufferInfo = buffers.Place(
          i, {.Buffer = b->Buffer, .Offset = b->Offset, .Range = b->Size == 0 ? vk::WholeSize : b->Size});
    } else if (const auto* s = std::get_if<proxel::SamplerBinding>(&e.Resource)) {
      if (type != vk::DescriptorTypeSampler) return base::Errorf("binding {} takes no sampler", e.Binding);
      const auto live = s->Sampler == 0 ? live_samplers_.end() : live_samplers_.find(s->Sampler);
      if (live == live_samplers_.end()) {
        return base::Errorf("binding {}: sampler {} is not a live sampler of this device", e.Binding, s->Sampler);
      }
      if (twins != nullptr && live->second != 0) *twins = true;
      // The map holds, for each live sampler, its twin without anisotropy, or 0 when it has none.
      // A sampler without a twin goes into both sets unchanged.
      const vk::Sampler sampler = isotropic && live->second != 0 ? live->second : s->Sampler;
      w.PImageInfo = images.Place(i, {.Sampler = sampler, .ImageView = 0, .ImageLayout = vk::ImageLayoutUndefined});
    } else if (const auto* v = std::get_if<proxel::TextureViewBinding>(&e.Resource)) {
      if (type != vk::DescriptorTypeSampledImage && type != vk::DescriptorTypeStorageImage) {
        return base::Errorf("binding {} takes no texture view", e.Binding);
      }
      const auto live = v->TextureView == 0 ? live_views_.end() : live_views_.find(v->TextureView);
      if (live == live_views_.end()) {
        return base::Errorf("binding {}: texture view {} is not a live view of this device", e.Binding,
                            v->TextureView);
      }
      // Images rest where their descriptors expect them: a storage-capable image in
      // GENERAL, for its sampled descriptors as well.
      const bool general = type == vk::DescriptorTypeStorageImage || live->second == vk::ImageLayoutGeneral;
      w.PImageInfo = images.Place(i, {.Sampler = 0,
                                      .ImageView = v->TextureView,
                                      .ImageLayout = general ? vk::ImageLayoutGeneral : vk::ImageLayoutShaderReadOnlyOptimal});
    }
    // images and buffers get a record only at the indexes of their own kind. The gaps are not
    // read, because w points straight at the record it uses.
    writes.Place(i, w);
  }
  cmds_.UpdateDescriptorSets(handle_, static_cast<uint32_t>(n), writes.data(), 0, nullptr);
  return base::Ok();
}

// Allocates a set, fills it, and makes a second one if a sampler has a twin. Errors on the way
// free the sets directly instead of through Retire, as no command buffer has seen them yet.
base::Result<std::shared_ptr<hal::BindGroup>> Device::CreateBindGroup(const BindGroupDescriptor* desc) {
  if (desc == nullptr) return NilDescriptorError("bind group descriptor", "Vulkan", "CreateBindGroup");
  if (handle_ == 0) return base::NewError("vulkan: device destroyed");
  auto layout = Owned<BindGroupLayout>(desc->Layout);
  if (layout == nullptr || layout->handle_ == 0) {
    return base::NewError("vulkan: invalid bind group layout");
  }
  if (descriptor_allocator_ == nullptr) {
    descriptor_allocator_ = std::make_unique<DescriptorAllocator>(handle_, &cmds_, DescriptorAllocator::Config{});
  }
  auto allocation = descriptor_allocator_->Allocate(layout->handle_, layout->counts_);
  if (!allocation) return base::Errorf("vulkan: failed to allocate descriptor set: {}", allocation.error());
  bool twins = false;
  if (auto s = UpdateDescriptorSet(allocation->set, desc->Entries, *layout, false, &twins); !s) {
    (void)descriptor_allocator_->Free(allocation->pool, allocation->set);
    return base::Errorf("vulkan: failed to update descriptor set: {}", s.error());
  }
  auto group = base::MakePooled<BindGroup>();
  group->handle_ = allocation->set;
  group->pool_ = allocation->pool;
  group->device_ = weak_from_this();
  // The second set holds the same buffers and views but the twin samplers, for shaders that sample
  // 1D textures. Without twins the group costs one set.
  if (twins) {
    auto isotropic = descriptor_allocator_->Allocate(layout->handle_, layout->counts_);
    base::Status s = isotropic ? UpdateDescriptorSet(isotropic->set, desc->Entries, *layout, true)
                               : base::Status(isotropic.error());
    if (!s) {
      if (isotropic) (void)descriptor_allocator_->Free(isotropic->pool, isotropic->set);
      (void)descriptor_allocator_->Free(allocation->pool, allocation->set);
      return base::Errorf("vulkan: failed to make the bind group's set for 1D textures: {}", s.error());
    }
    group->isotropic_ = isotropic->set;
    group->isotropic_pool_ = isotropic->pool;
  }
  return std::shared_ptr<hal::BindGroup>(group);
}

void Device::DestroyBindGroup(const std::shared_ptr<hal::BindGroup>& group) {
  auto g = Owned<BindGroup>(group);
  if (g == nullptr) return;
  g->device_.reset();
  const std::pair<vk::DescriptorSet, DescriptorPool*> sets[] = {{g->handle_, g->pool_},
                                                                {g->isotropic_, g->isotropic_pool_}};
  g->handle_ = g->isotropic_ = 0;
  g->pool_ = g->isotropic_pool_ = nullptr;
  for (const auto& [set, pool] : sets) {
    if (set == 0 || pool == nullptr) continue;
    // The set goes back when the device is done with work that may read it. The callback holds a
    // bare this, which works because Device::Destroy runs the outstanding callbacks before it
    // drops the descriptor allocator.
    Retire([this, set, pool] {
      if (descriptor_allocator_ != nullptr) (void)descriptor_allocator_->Free(pool, set);
    });
  }
}

}  // namespace strova::hal::vulkan
