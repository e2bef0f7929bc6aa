// Frame time of the WebGPU interface on Vulkan against the same frames written directly
// against Vulkan with the backend's own declarations (strova/hal/vulkan/vk), both on
// lavapipe, validation off. Two frames: a textured quad, and 10,000 small draws. A frame
// is recorded, submitted and waited for; the shaders are the same WGSL compiled by the
// project's compiler. The ratio printed at the end is direct / strova (above 1: strova
// is faster); strova's overhead is 1 - ratio of the frame time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/raw_vulkan.h"
#include "qelm/compiler.h"
#include "strova/hal/vulkan/vk/commands.h"
#include "strova/strova.h"

namespace {

constexpr uint32_t kSize = 256;      // target width and height, pixels
constexpr uint32_t kSourceSize = 64;  // sampled texture width and height
// SmallTriangles lays these out on a grid of 100 columns, so 10,000 fills exactly 100 rows. With a
// larger count the row number i / 100 would reach 100 and the extra triangles would start at y =
// 1, the edge of clip space.
constexpr int kSmallDraws = 10'000;

// The fragment stage needs a sampler at binding 0 and a texture at binding 1 of group 0, and both
// constructors below build their layouts to those numbers. The uv formula flips y: the corner p =
// (-1, 1) gets uv (0, 0) and p = (1, -1) gets (1, 1). The entry names vs and fs are repeated as
// strings in both Pipeline methods.
constexpr const char* kQuadShader = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_2d<f32>;
struct VO { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs(@location(0) p: vec2<f32>) -> VO {
  var o: VO;
  o.pos = vec4<f32>(p, 0.0, 1.0);
  o.uv = vec2<f32>(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return textureSample(t, s, in.uv); }
)";

// Takes the same vertex input as the quad shader, one vec2 at location 0, so one vertex layout
// serves both pipelines. It declares no bindings, which is why the small-draw frames bind no group
// or descriptor set.
constexpr const char* kSolidShader = R"(
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  return vec4<f32>(p, 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(0.2, 0.4, 0.6, 1.0); }
)";

// Six x, y pairs forming two triangles that share the diagonal from (-1, 1) to (1, -1) and
// together cover all of clip space, so the textured frame shades every pixel of the target.
const std::vector<float> kQuad = {-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1};

// 10,000 triangles of about two pixels each, spread over the target.
std::vector<float> SmallTriangles() {
  std::vector<float> v;
  for (int i = 0; i < kSmallDraws; ++i) {
    // Column i % 100 and row i / 100 give the corner: i = 250 is column 50, row 2, so x = -1 + 1.0
    // = 0 and y = -1 + 0.04 = -0.96. Neighbouring corners are 0.02 apart, or 2.56 pixels on a 256
    // pixel target.
    const float x = -1.0f + 2.0f * static_cast<float>(i % 100) / 100.0f;
    const float y = -1.0f + 2.0f * static_cast<float>(i / 100) / 100.0f;
    // One pixel in clip units, since clip space is 2 wide: 2 / 256 = 0.0078125. The legs are 2 * d
    // = 0.015625 long, less than the 0.02 grid step, so triangles do not overlap, and the last
    // column ends at 0.98 + 0.015625, still inside the target.
    const float d = 2.0f / static_cast<float>(kSize);
    v.insert(v.end(), {x, y, x + 2 * d, y, x, y + 2 * d});
  }
  return v;
}

// Ends the process with status 1. std::exit does not unwind the stack, so destructors of locals,
// including the two frame objects in main, do not run on this path.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vulkan_frame_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program. Die does not return, so the dereference is reached only
// when r holds a value. The value is moved out, which lets calls nest, as where the target texture
// is created inside the call that makes its view. The overload below does the same for operations
// that yield only a status.
template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void Must(base::Status s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().Message());
}

// ---------------------------------------------------------------------------------------
// Through strova.

struct StrovaFrames {
  // Builds everything that lasts across frames, so that Frame is left with only encoding and
  // submission. The order follows the dependencies: device, then textures, then the bind group and
  // its layout, then the pipelines, then the vertex buffers. Pipeline and Vertices both use device
  // and can run only once it is set.
  StrovaFrames() {
    strova::InstanceDescriptor d{proxel::Backends::Vulkan};
    instance = Must(strova::CreateInstance(&d), "instance");
    adapter = Must(instance->RequestAdapter(nullptr), "adapter");
    // The null test comes first because a successful request may still carry no adapter. The name
    // test stops the run on any other driver, where the times would not be those of the software
    // rasteriser.
    if (adapter == nullptr || adapter->Info().Name.find("llvmpipe") == std::string::npos) Die("no lavapipe adapter");
    device = Must(adapter->RequestDevice(nullptr), "device");

    strova::TextureDescriptor td{"target", {kSize, kSize, 1}, 1, 1, strova::TextureDimension2D,
                                 strova::TextureFormatRGBA8Unorm, strova::TextureUsageRenderAttachment, {}};
    target = Must(device->CreateTextureView(Must(device->CreateTexture(&td), "target"), nullptr), "view");

    strova::TextureDescriptor sd{"source", {kSourceSize, kSourceSize, 1}, 1, 1, strova::TextureDimension2D,
                                 strova::TextureFormatRGBA8Unorm,
                                 strova::TextureUsageTextureBinding | strova::TextureUsageCopyDst, {}};
    source = Must(device->CreateTexture(&sd), "source");
    // 64 * 64 * 4 = 16,384 bytes of RGBA. The cast keeps the low eight bits of i * 13, so byte 20
    // is 260 - 256 = 4, which gives a varying pattern instead of a flat colour.
    std::vector<uint8_t> texels(kSourceSize * kSourceSize * 4);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint8_t>(i * 13);
    strova::ImageCopyTexture dst{source, 0, {}, {}};
    // Tightly packed rows: 64 texels of 4 bytes make 256 bytes per row, and 64 rows use up the
    // texels vector exactly.
    strova::ImageDataLayout layout{0, kSourceSize * 4, kSourceSize};
    strova::Extent3D extent{kSourceSize, kSourceSize, 1};
    Must(device->Queue()->WriteTexture(&dst, texels, &layout, &extent), "upload");

    // Each entry fills in just the one resource kind it describes, a sampler for se and a texture
    // for te. Binding numbers, fragment visibility and the filterable float type have to agree
    // with the declarations in kQuadShader.
    proxel::BindGroupLayoutEntry se;
    se.Binding = 0;
    se.Visibility = strova::ShaderStageFragment;
    se.Sampler = proxel::SamplerBindingLayout{proxel::SamplerBindingType::Filtering};
    proxel::BindGroupLayoutEntry te;
    te.Binding = 1;
    te.Visibility = strova::ShaderStageFragment;
    te.Texture = proxel::TextureBindingLayout{proxel::TextureSampleType::Float, proxel::TextureViewDimension::k2D, false};
    strova::BindGroupLayoutDescriptor ld{"l", {se, te}};
    auto group_layout = Must(device->CreateBindGroupLayout(&ld), "group layout");
    strova::SamplerDescriptor smd;
    // Linear filtering matches the direct side's sampler. The 64 texel source is stretched over
    // 256 pixels, so it is magnified four times and the magnification filter does the work.
    smd.MagFilter = proxel::FilterMode::Linear;
    smd.MinFilter = proxel::FilterMode::Linear;
    strova::BindGroupEntry sampler_entry;
    sampler_entry.Binding = 0;
    sampler = Must(device->CreateSampler(&smd), "sampler");
    sampler_entry.Sampler = sampler;
    strova::BindGroupEntry texture_entry;
    texture_entry.Binding = 1;
    source_view = Must(device->CreateTextureView(source, nullptr), "source view");
    texture_entry.TextureView = source_view;
    strova::BindGroupDescriptor gd{"g", group_layout, {sampler_entry, texture_entry}};
    group = Must(device->CreateBindGroup(&gd), "bind group");
    strova::PipelineLayoutDescriptor pld{"pl", {group_layout}};
    quad_layout = Must(device->CreatePipelineLayout(&pld), "pipeline layout");
    // The quad pipeline gets the layout made from the same group_layout as the bind group, so that
    // group is compatible with it in Frame. The solid shader has no bindings to describe and
    // passes no layout.
    quad_pipeline = Pipeline(kQuadShader, quad_layout);
    solid_pipeline = Pipeline(kSolidShader, nullptr);
    quad = Vertices(kQuad);
    triangles = Vertices(SmallTriangles());
  }

  std::shared_ptr<strova::RenderPipeline> Pipeline(const char* wgsl, std::shared_ptr<strova::PipelineLayout> layout) {
    strova::ShaderModuleDescriptor md{"m", wgsl, {}};
    auto module = Must(device->CreateShaderModule(&md), "shader module");
    strova::RenderPipelineDescriptor d;
    d.Layout = std::move(layout);
    // One vertex buffer with a stride of 8 bytes, two 4-byte floats, read as a Float32x2 at offset
    // 0 for shader location 0. Vertices uploads data packed in just this way.
    d.Vertex = {module, "vs", {{8, proxel::VertexStepMode::Vertex, {{proxel::VertexFormat::Float32x2, 0, 0}}}}};
    d.Multisample.Count = 1;
    d.Fragment = strova::FragmentState{
        module, "fs", {{strova::TextureFormatRGBA8Unorm, std::nullopt, proxel::ColorWriteMask::All}}};
    return Must(device->CreateRenderPipeline(&d), "pipeline");
  }
  std::shared_ptr<strova::Buffer> Vertices(const std::vector<float>& v) {
    // WriteBuffer copies into the buffer, so the usage needs CopyDst beside Vertex. Sizes are in
    // bytes: the quad's 12 floats give 48, the small triangles' 60,000 floats give 240,000.
    strova::BufferDescriptor d{"v", v.size() * 4, strova::BufferUsageVertex | strova::BufferUsageCopyDst, false};
    auto b = Must(device->CreateBuffer(&d), "vertices");
    Must(device->Queue()->WriteBuffer(b, 0, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}), "write");
    return b;
  }

  // Records, submits and waits for one frame.
  void Frame(bool textured) {
    auto enc = Must(device->CreateCommandEncoder(nullptr), "encoder");
    strova::RenderPassDescriptor rp;
    // Clearing on load makes each frame independent of the one before, and storing keeps the
    // result as the direct render pass does. The clear colour is opaque black on both sides.
    rp.ColorAttachments.push_back({target, nullptr, proxel::LoadOp::Clear, proxel::StoreOp::Store, {0, 0, 0, 1}});
    auto pass = Must(enc->BeginRenderPass(&rp), "pass");
    if (textured) {
      pass->SetPipeline(quad_pipeline);
      pass->SetBindGroup(0, group);
      pass->SetVertexBuffer(0, quad, 0);
      pass->Draw(6, 1, 0, 0);
    } else {
      pass->SetPipeline(solid_pipeline);
      pass->SetVertexBuffer(0, triangles, 0);
      // State is set once and only the first vertex changes, so this frame measures the cost per
      // draw call. Draw 2 starts at vertex 6, and the last starts at 29,997 and uses the final
      // three of 30,000 vertices.
      for (uint32_t i = 0; i < kSmallDraws; ++i) pass->Draw(3, 1, i * 3, 0);
    }
    // The pass has to end before the encoder can finish, and only the finished command buffer can
    // be submitted. Encoder and pass are made anew for each frame, so their creation is part of
    // the measured time.
    Must(pass->End(), "end pass");
    auto cb = Must(enc->Finish(), "finish");
    Must(device->Queue()->Submit({cb}), "submit");
  }

  std::shared_ptr<strova::Instance> instance;
  std::shared_ptr<strova::Adapter> adapter;
  std::shared_ptr<strova::Device> device;
  std::shared_ptr<strova::TextureView> target;
  std::shared_ptr<strova::BindGroup> group;
  // Kept: releasing what a bind group or pipeline names destroys it under them.
  std::shared_ptr<strova::PipelineLayout> quad_layout;
  std::shared_ptr<strova::Texture> source;
  std::shared_ptr<strova::TextureView> source_view;
  std::shared_ptr<strova::Sampler> sampler;
  std::shared_ptr<strova::RenderPipeline> quad_pipeline, solid_pipeline;
  std::shared_ptr<strova::Buffer> quad, triangles;
};

// ---------------------------------------------------------------------------------------
// Directly against Vulkan.

namespace vk = strova::hal::vulkan::vk;

void Check(vk::Result r, const char* what) {
  if (r != vk::Success) Die(std::string(what) + " failed: " + std::to_string(int{r}));
}

// Draws the same two frames with plain Vulkan calls. The constructor makes all lasting objects
// once; Frame then reuses a single command pool, command buffer and fence through Begin and
// SubmitAndWait. Having one of each works because a frame is finished on the device before the
// next is recorded. Calls that return a result go through Check, which ends the program on
// failure.
struct DirectFrames {
  DirectFrames() {
    // Must come first: cmds, device, queue and family are references into d, and every call below
    // goes through them.
    if (base::Status s = d.Open(/*validate=*/false); !s) Die("raw Vulkan device: " + s.error().Message());

    // Target and source images.
    target = Image(kSize, vk::ImageUsageColorAttachmentBit);
    target_view = View(target);
    source = Image(kSourceSize, vk::ImageUsageSampledBit | vk::ImageUsageTransferDstBit);
    source_view = View(source);

    vk::AttachmentDescription colour;
    colour.Format = vk::FormatR8g8b8a8Unorm;
    colour.Samples = vk::SampleCount1Bit;
    colour.LoadOp = vk::AttachmentLoadOpClear;
    colour.StoreOp = vk::AttachmentStoreOpStore;
    colour.StencilLoadOp = vk::AttachmentLoadOpDontCare;
    colour.StencilStoreOp = vk::AttachmentStoreOpDontCare;
    // Undefined lets the pass start from whatever layout the image is in, both on the first frame
    // and on later ones. The old contents may be discarded, which costs nothing because the load
    // operation clears them. The final layout equals the subpass layout, so no further transition
    // follows the draws.
    colour.InitialLayout = vk::ImageLayoutUndefined;
    colour.FinalLayout = vk::ImageLayoutColorAttachmentOptimal;
    vk::AttachmentReference ref{0, vk::ImageLayoutColorAttachmentOptimal};
    vk::SubpassDescription subpass;
    subpass.ColorAttachmentCount = 1;
    subpass.PColorAttachments = &ref;
    vk::RenderPassCreateInfo rpi;
    rpi.AttachmentCount = 1;
    rpi.PAttachments = &colour;
    rpi.SubpassCount = 1;
    rpi.PSubpasses = &subpass;
    Check(cmds.CreateRenderPass(device, &rpi, nullptr, &render_pass), "vkCreateRenderPass");
    vk::FramebufferCreateInfo fi;
    // A framebuffer is tied to a compatible render pass and to the view it draws into, so both
    // exist by now. One framebuffer serves every frame because the target never changes.
    fi.RenderPass = render_pass;
    fi.AttachmentCount = 1;
    fi.PAttachments = &target_view;
    fi.Width = kSize;
    fi.Height = kSize;
    fi.Layers = 1;
    Check(cmds.CreateFramebuffer(device, &fi, nullptr, &framebuffer), "vkCreateFramebuffer");

    // Group 0: sampler at 0, texture at 1.
    vk::DescriptorSetLayoutBinding bindings[2];
    bindings[0].Binding = 0;
    bindings[0].DescriptorType = vk::DescriptorTypeSampler;
    bindings[0].DescriptorCount = 1;
    bindings[0].StageFlags = vk::ShaderStageFragmentBit;
    bindings[1].Binding = 1;
    bindings[1].DescriptorType = vk::DescriptorTypeSampledImage;
    bindings[1].DescriptorCount = 1;
    bindings[1].StageFlags = vk::ShaderStageFragmentBit;
    vk::DescriptorSetLayoutCreateInfo dli;
    dli.BindingCount = 2;
    dli.PBindings = bindings;
    Check(cmds.CreateDescriptorSetLayout(device, &dli, nullptr, &set_layout), "vkCreateDescriptorSetLayout");
    vk::PipelineLayoutCreateInfo pli;
    pli.SetLayoutCount = 1;
    pli.PSetLayouts = &set_layout;
    Check(cmds.CreatePipelineLayout(device, &pli, nullptr, &quad_layout), "vkCreatePipelineLayout");
    // Vulkan wants a valid layout for a graphics pipeline even when its shaders use no
    // descriptors, so the solid pipeline gets one with no sets.
    vk::PipelineLayoutCreateInfo empty;
    Check(cmds.CreatePipelineLayout(device, &empty, nullptr, &solid_layout), "vkCreatePipelineLayout");
    // Pipeline reads render_pass, so these calls have to stay after its creation.
    quad_pipeline = Pipeline(kQuadShader, quad_layout);
    solid_pipeline = Pipeline(kSolidShader, solid_layout);

    vk::SamplerCreateInfo si;
    si.MagFilter = vk::FilterLinear;
    si.MinFilter = vk::FilterLinear;
    si.AddressModeU = si.AddressModeV = si.AddressModeW = vk::SamplerAddressModeClampToEdge;
    // 1000 is Vulkan's value for no upper clamp on the level of detail. Clamping to the edge is
    // also WebGPU's default address mode.
    si.MaxLod = 1000.0f;
    Check(cmds.CreateSampler(device, &si, nullptr, &sampler), "vkCreateSampler");
    // The pool holds exactly one set with one descriptor of each kind. A second set would need
    // MaxSets and these counts raised.
    vk::DescriptorPoolSize sizes[2] = {{vk::DescriptorTypeSampler, 1}, {vk::DescriptorTypeSampledImage, 1}};
    vk::DescriptorPoolCreateInfo dpi;
    dpi.MaxSets = 1;
    dpi.PoolSizeCount = 2;
    dpi.PPoolSizes = sizes;
    Check(cmds.CreateDescriptorPool(device, &dpi, nullptr, &descriptor_pool), "vkCreateDescriptorPool");
    vk::DescriptorSetAllocateInfo dai;
    dai.DescriptorPool = descriptor_pool;
    dai.DescriptorSetCount = 1;
    dai.PSetLayouts = &set_layout;
    Check(cmds.AllocateDescriptorSets(device, &dai, &set), "vkAllocateDescriptorSets");
    vk::DescriptorImageInfo sampler_info{sampler, 0, vk::ImageLayoutUndefined};
    // The layout named here is the one the image must have when a shader reads it, not when the
    // descriptor is written. UploadSource puts the image into that layout at the end of the
    // constructor, before any frame samples it.
    vk::DescriptorImageInfo image_info{0, source_view, vk::ImageLayoutShaderReadOnlyOptimal};
    vk::WriteDescriptorSet writes[2];
    writes[0].DstSet = set;
    writes[0].DstBinding = 0;
    writes[0].DescriptorCount = 1;
    writes[0].DescriptorType = vk::DescriptorTypeSampler;
    writes[0].PImageInfo = &sampler_info;
    writes[1].DstSet = set;
    writes[1].DstBinding = 1;
    writes[1].DescriptorCount = 1;
    writes[1].DescriptorType = vk::DescriptorTypeSampledImage;
    writes[1].PImageInfo = &image_info;
    cmds.UpdateDescriptorSets(device, 2, writes, 0, nullptr);

    quad = Vertices(kQuad);
    triangles = Vertices(SmallTriangles());

    vk::CommandPoolCreateInfo cpi;
    // Transient says that the buffers are short-lived. The pool is not created with the flag for
    // resetting buffers singly, so Begin resets the pool as a whole.
    cpi.Flags = vk::CommandPoolCreateTransientBit;
    cpi.QueueFamilyIndex = family;
    Check(cmds.CreateCommandPool(device, &cpi, nullptr, &pool), "vkCreateCommandPool");
    vk::CommandBufferAllocateInfo cai;
    cai.CommandPool = pool;
    cai.Level = vk::CommandBufferLevelPrimary;
    cai.CommandBufferCount = 1;
    Check(cmds.AllocateCommandBuffers(device, &cai, &cb), "vkAllocateCommandBuffers");
    // Without flags the fence starts unsignalled, as vkQueueSubmit requires. SubmitAndWait returns
    // it to that state after each use.
    vk::FenceCreateInfo fci;
    Check(cmds.CreateFence(device, &fci, nullptr, &fence), "vkCreateFence");
    // Goes last because it records into cb and waits on fence, which have just been made.
    UploadSource();
  }

  uint32_t MemoryType(uint32_t bits, vk::Flags props) const {
    const uint32_t type = d.MemoryType(bits, props);
    // All bits set is the answer for no match. Stopping here keeps that value from being used as
    // an index into the memory types.
    if (type == ~0u) Die("no memory type");
    return type;
  }
  // Makes one allocation for one resource, with the size and the permitted memory types taken from
  // req. Callers bind at offset 0, which meets any alignment.
  vk::DeviceMemory Allocate(const vk::MemoryRequirements& req, vk::Flags props) {
    vk::MemoryAllocateInfo ai;
    ai.AllocationSize = req.Size;
    ai.MemoryTypeIndex = MemoryType(req.MemoryTypeBits, props);
    vk::DeviceMemory mem = 0;
    Check(cmds.AllocateMemory(device, &ai, nullptr, &mem), "vkAllocateMemory");
    return mem;
  }
  vk::Image Image(uint32_t size, vk::Flags usage) {
    vk::Image image = 0;
    Check(d.CreateImage2D(size, usage, &image), "vkCreateImage");
    vk::MemoryRequirements req;
    cmds.GetImageMemoryRequirements(device, image, &req);
    // Memory must be bound before a view of the image is created, so callers run Image first and
    // then View. Device-local memory is enough because the CPU does not map these images.
    Check(cmds.BindImageMemory(device, image, Allocate(req, vk::MemoryPropertyDeviceLocalBit), 0),
          "vkBindImageMemory");
    return image;
  }
  vk::ImageView View(vk::Image image) {
    vk::ImageView view = 0;
    Check(d.CreateView2D(image, &view), "vkCreateImageView");
    return view;
  }
  vk::Buffer Vertices(const std::vector<float>& v) {
    vk::BufferCreateInfo bi;
    bi.Size = v.size() * 4;
    bi.Usage = vk::BufferUsageVertexBufferBit;
    bi.SharingMode = vk::SharingModeExclusive;
    vk::Buffer buffer = 0;
    Check(cmds.CreateBuffer(device, &bi, nullptr, &buffer), "vkCreateBuffer");
    vk::MemoryRequirements req;
    cmds.GetBufferMemoryRequirements(device, buffer, &req);
    // Host visible allows the mapping below, and host coherent makes the written bytes available
    // to later submissions without an explicit flush. The data is copied in directly, so no
    // transfer usage or staging buffer is needed.
    vk::DeviceMemory mem = Allocate(req, vk::MemoryPropertyHostVisibleBit | vk::MemoryPropertyHostCoherentBit);
    Check(cmds.BindBufferMemory(device, buffer, mem, 0), "vkBindBufferMemory");
    void* mapped = nullptr;
    Check(cmds.MapMemory(device, mem, 0, vk::WholeSize, 0, &mapped), "vkMapMemory");
    std::memcpy(mapped, v.data(), v.size() * 4);
    return buffer;
  }
  // Compiles one WGSL source and uses the single resulting module for both stages, picking the
  // entry point by name. The fixed state mirrors the strova pipeline: one 8-byte vertex binding,
  // one sample, one colour attachment with all channels written.
  vk::Pipeline Pipeline(const char* wgsl, vk::PipelineLayout layout) {
    const std::vector<uint8_t> spirv = Must(qelm::Compile(wgsl), "compile");
    vk::ShaderModuleCreateInfo mi;
    // CodeSize counts bytes although PCode points to 32-bit words, so the vector's size is passed
    // without dividing by four.
    mi.CodeSize = spirv.size();
    mi.PCode = reinterpret_cast<const uint32_t*>(spirv.data());
    vk::ShaderModule module = 0;
    Check(cmds.CreateShaderModule(device, &mi, nullptr, &module), "vkCreateShaderModule");
    vk::PipelineShaderStageCreateInfo stages[2];
    stages[0].Stage = vk::ShaderStageVertexBit;
    stages[0].Module = module;
    stages[0].PName = "vs";
    stages[1].Stage = vk::ShaderStageFragmentBit;
    stages[1].Module = module;
    stages[1].PName = "fs";
    vk::VertexInputBindingDescription binding{0, 8, vk::VertexInputRateVertex};
    vk::VertexInputAttributeDescription attribute{0, 0, vk::FormatR32g32Sfloat, 0};
    vk::PipelineVertexInputStateCreateInfo vertex;
    vertex.VertexBindingDescriptionCount = 1;
    vertex.PVertexBindingDescriptions = &binding;
    vertex.VertexAttributeDescriptionCount = 1;
    vertex.PVertexAttributeDescriptions = &attribute;
    vk::PipelineInputAssemblyStateCreateInfo assembly;
    assembly.Topology = vk::PrimitiveTopologyTriangleList;
    vk::PipelineViewportStateCreateInfo viewport;
    // Only the counts are given. The rectangles are dynamic state, so Frame has to set both in
    // each command buffer before it draws.
    viewport.ViewportCount = 1;
    viewport.ScissorCount = 1;
    vk::PipelineRasterizationStateCreateInfo raster;
    raster.PolygonMode = vk::PolygonModeFill;
    // With culling off the winding of the triangles has no effect on what is drawn.
    raster.CullMode = vk::CullModeNone;
    raster.FrontFace = vk::FrontFaceCounterClockwise;
    raster.LineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample;
    multisample.RasterizationSamples = vk::SampleCount1Bit;
    vk::PipelineColorBlendAttachmentState blend_attachment;
    blend_attachment.ColorWriteMask = 0xF;
    vk::PipelineColorBlendStateCreateInfo blend;
    blend.AttachmentCount = 1;
    blend.PAttachments = &blend_attachment;
    const vk::DynamicState dynamic_states[2] = {vk::DynamicStateViewport, vk::DynamicStateScissor};
    vk::PipelineDynamicStateCreateInfo dynamic;
    dynamic.DynamicStateCount = 2;
    dynamic.PDynamicStates = dynamic_states;
    vk::GraphicsPipelineCreateInfo pi;
    pi.StageCount = 2;
    pi.PStages = stages;
    pi.PVertexInputState = &vertex;
    pi.PInputAssemblyState = &assembly;
    pi.PViewportState = &viewport;
    pi.PRasterizationState = &raster;
    pi.PMultisampleState = &multisample;
    pi.PColorBlendState = &blend;
    pi.PDynamicState = &dynamic;
    pi.Layout = layout;
    pi.RenderPass = render_pass;
    vk::Pipeline pipeline = 0;
    Check(cmds.CreateGraphicsPipelines(device, 0, 1, &pi, nullptr, &pipeline), "vkCreateGraphicsPipelines");
    return pipeline;
  }
  // Moves the source image to SHADER_READ_ONLY_OPTIMAL once (its contents do not
  // matter to the timing).
  void UploadSource() {
    Begin();
    // The source stage is top of pipe with no source access, as no earlier work touches the image.
    // Fragment shader reads are made to wait for the layout change. The range covers the image's
    // one mip level and one layer.
    vk::ImageMemoryBarrier barrier;
    barrier.DstAccessMask = vk::AccessShaderReadBit;
    barrier.OldLayout = vk::ImageLayoutUndefined;
    barrier.NewLayout = vk::ImageLayoutShaderReadOnlyOptimal;
    barrier.Image = source;
    barrier.SubresourceRange = {vk::ImageAspectColorBit, 0, 1, 0, 1};
    cmds.CmdPipelineBarrier(cb, vk::PipelineStageTopOfPipeBit, vk::PipelineStageFragmentShaderBit, 0, 0, nullptr, 0,
                            nullptr, 1, &barrier);
    SubmitAndWait();
  }
  // Starts recording in the one shared command buffer. Resetting the pool is allowed only while
  // the device is not using any of its buffers, which holds because SubmitAndWait returns after
  // the fence has signalled.
  void Begin() {
    Check(cmds.ResetCommandPool(device, pool, 0), "vkResetCommandPool");
    vk::CommandBufferBeginInfo bi;
    bi.Flags = vk::CommandBufferUsageOneTimeSubmitBit;
    Check(cmds.BeginCommandBuffer(cb, &bi), "vkBeginCommandBuffer");
  }
  void SubmitAndWait() {
    Check(cmds.EndCommandBuffer(cb), "vkEndCommandBuffer");
    vk::SubmitInfo si;
    si.CommandBufferCount = 1;
    si.PCommandBuffers = &cb;
    Check(cmds.QueueSubmit(queue, 1, &si, fence), "vkQueueSubmit");
    // The largest 64-bit timeout amounts to waiting without limit. Once the fence signals, the
    // next Begin may reset the pool; resetting the fence afterwards makes it usable for the next
    // submission.
    Check(cmds.WaitForFences(device, 1, &fence, vk::True, ~uint64_t{0}), "vkWaitForFences");
    Check(cmds.ResetFences(device, 1, &fence), "vkResetFences");
  }

  void Frame(bool textured) {
    Begin();
    const vk::ClearValue clear = vk::ClearValueColor(0, 0, 0, 1);
    vk::RenderPassBeginInfo rb;
    rb.RenderPass = render_pass;
    rb.Framebuffer = framebuffer;
    rb.RenderArea = {{0, 0}, {kSize, kSize}};
    rb.ClearValueCount = 1;
    rb.PClearValues = &clear;
    cmds.CmdBeginRenderPass(cb, &rb, vk::SubpassContentsInline);
    const vk::Viewport vp{0, 0, float{kSize}, float{kSize}, 0, 1};
    const vk::Rect2D scissor{{0, 0}, {kSize, kSize}};
    // Each recording starts with no dynamic state, so viewport and scissor are set again in every
    // frame, here to the full 256 by 256 target.
    cmds.CmdSetViewport(cb, 0, 1, &vp);
    cmds.CmdSetScissor(cb, 0, 1, &scissor);
    const vk::DeviceSize offset = 0;
    if (textured) {
      cmds.CmdBindPipeline(cb, vk::PipelineBindPointGraphics, quad_pipeline);
      // The set is bound through quad_layout, the layout quad_pipeline was built with, so it stays
      // valid for that pipeline. The solid branch has nothing to bind.
      cmds.CmdBindDescriptorSets(cb, vk::PipelineBindPointGraphics, quad_layout, 0, 1, &set, 0, nullptr);
      cmds.CmdBindVertexBuffers(cb, 0, 1, &quad, &offset);
      cmds.CmdDraw(cb, 6, 1, 0, 0);
    } else {
      cmds.CmdBindPipeline(cb, vk::PipelineBindPointGraphics, solid_pipeline);
      cmds.CmdBindVertexBuffers(cb, 0, 1, &triangles, &offset);
      // Same counts and first vertices as the strova loop, so both sides issue identical draws
      // from identical vertex data.
      for (uint32_t i = 0; i < kSmallDraws; ++i) cmds.CmdDraw(cb, 3, 1, i * 3, 0);
    }
    cmds.CmdEndRenderPass(cb);
    SubmitAndWait();
  }

  // The device goes last: the objects below are its own.
  bench::RawVulkanDevice d;
  // These four are references, not copies, so they show the handles that Open stores in d after
  // they are bound. They have to be declared after d.
  const vk::Commands& cmds = d.cmds;
  const uint32_t& family = d.family;
  const vk::Device& device = d.device;
  const vk::Queue& queue = d.queue;
  vk::Image target = 0, source = 0;
  vk::ImageView target_view = 0, source_view = 0;
  vk::RenderPass render_pass = 0;
  vk::Framebuffer framebuffer = 0;
  vk::DescriptorSetLayout set_layout = 0;
  vk::PipelineLayout quad_layout = 0, solid_layout = 0;
  vk::Pipeline quad_pipeline = 0, solid_pipeline = 0;
  vk::Sampler sampler = 0;
  vk::DescriptorPool descriptor_pool = 0;
  vk::DescriptorSet set = 0;
  vk::Buffer quad = 0, triangles = 0;
  vk::CommandPool pool = 0;
  vk::CommandBuffer cb = 0;
  vk::Fence fence = 0;
};

// The benchmark functions reach the frame objects through these. They stay null until main sets
// them, which has to happen before the benchmarks run, and they point to locals of main.
StrovaFrames* g_strova = nullptr;
DirectFrames* g_direct = nullptr;

// The flag comes from the extra argument at registration: true draws the quad, false the small
// triangles. Setup is done before the run starts, so the timed loop holds nothing but Frame.
void BM_Strova(benchmark::State& state, bool textured) {
  for (auto _ : state) g_strova->Frame(textured);
}
void BM_Direct(benchmark::State& state, bool textured) {
  for (auto _ : state) g_direct->Frame(textured);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  // The Vulkan loader reads this variable to choose its drivers, so it must be set before either
  // frame object creates an instance. A value already in the environment is kept, and if the file
  // does not exist the loader searches as usual.
  if (std::getenv("VK_DRIVER_FILES") == nullptr && std::filesystem::exists(kLavapipe)) {
    setenv("VK_DRIVER_FILES", kLavapipe, 0);
  }
  // Takes the benchmark library's own flags, such as a filter, out of argc and argv before the
  // slow setup begins.
  benchmark::Initialize(&argc, argv);
  // Both objects live through the whole run, so neither side's setup or teardown falls between
  // measurements. At the end they are destroyed in reverse order, direct first.
  StrovaFrames strova_frames;
  DirectFrames direct_frames;
  g_strova = &strova_frames;
  g_direct = &direct_frames;
  // Real time: the frame's cost is mostly the driver's threads, not this one's CPU.
  benchmark::RegisterBenchmark("strova/textured_quad", BM_Strova, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("direct/textured_quad", BM_Direct, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("strova/small_draws_10000", BM_Strova, false)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("direct/small_draws_10000", BM_Direct, false)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  bench::RatioReporter reporter(/*real_time=*/true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The strings repeat the two halves of the registered names, side before the slash and frame
  // after it. Renaming a benchmark means changing them here too.
  reporter.PrintRatios({"textured_quad", "small_draws_10000"}, "strova", "direct", "us/frame");
  benchmark::Shutdown();
  return 0;
}
