// Swapchains and presentation on real windows: an Xvfb window through an xlib surface
// (frames checked by screenshot) and a weston headless window through a Wayland surface
// (frames checked by read-back; its own CTest entry). Lavapipe with validation on.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/must.h"
#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"
#include "orvane/internal/platform/platform.h"
#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/queue.h"
#include "strova/hal/vulkan/swapchain.h"
#include "strova/hal/vulkan/testing/vulkan_fixture.h"

namespace strova::hal::vulkan {
namespace {

using base::testing::ScopedEnv;

// The defaulted comparison includes alpha, so an expected colour must use alpha 255: screenshots
// fill that value in and the clear helper writes opaque pixels.
struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// Driver slots replaced by tests; each fake forwards to the real command it replaced.
struct Fakes {
  // Saved driver entry points, kept type-erased as the command table holds them. The forwarding
  // fakes cast and call them without a null check, so a test must save the real pointer here
  // before it installs the fake.
  vk::VoidFunction caps = nullptr, support = nullptr, modes = nullptr, acquire = nullptr, wait_fences = nullptr,
                   counter = nullptr;
  // A nonzero min_images switches on both overrides. max_images has no effect by itself.
  uint32_t min_images = 0, max_images = 0;  // 0: as the driver says
  // ANDed into the usage flags the driver reports, so it can take flags away but not add them. All
  // ones leaves the report unchanged.
  vk::Flags usage_mask = ~vk::Flags{0};
  bool drop_mailbox = false;
  bool cannot_present = false;
  int acquire_calls = 0;
};
// Global because the driver commands are plain function pointers with no room for a context
// argument. SetUp resets it, so settings and counts do not leak from one test into the next.
Fakes g_fakes;

// Asks the driver first and then edits its answer, so the fields that are not overridden stay
// real. The driver's result code is passed through.
vk::Result FakeCaps(vk::PhysicalDevice pd, vk::SurfaceKHR s, vk::SurfaceCapabilitiesKHR* caps) {
  auto real = reinterpret_cast<vk::Result (*)(vk::PhysicalDevice, vk::SurfaceKHR, vk::SurfaceCapabilitiesKHR*)>(
      g_fakes.caps);
  const vk::Result r = real(pd, s, caps);
  if (g_fakes.min_images != 0) caps->MinImageCount = g_fakes.min_images;
  // Tested against min_images rather than max_images because a maximum of 0 is a meaningful answer
  // in Vulkan: it says there is no upper limit. The "min 2, no max" case depends on this.
  if (g_fakes.min_images != 0) caps->MaxImageCount = g_fakes.max_images;
  caps->SupportedUsageFlags &= g_fakes.usage_mask;
  return r;
}
vk::Result FakeSupport(vk::PhysicalDevice pd, uint32_t family, vk::SurfaceKHR s, vk::Bool32* supported) {
  auto real =
      reinterpret_cast<vk::Result (*)(vk::PhysicalDevice, uint32_t, vk::SurfaceKHR, vk::Bool32*)>(g_fakes.support);
  const vk::Result r = real(pd, family, s, supported);
  // Changes the answer but not the result code: the query still succeeds and reports that the
  // queue family cannot present.
  if (g_fakes.cannot_present) *supported = vk::False;
  return r;
}
vk::Result FakeModes(vk::PhysicalDevice pd, vk::SurfaceKHR s, uint32_t* count, vk::PresentModeKHR* modes) {
  auto real =
      reinterpret_cast<vk::Result (*)(vk::PhysicalDevice, vk::SurfaceKHR, uint32_t*, vk::PresentModeKHR*)>(g_fakes.modes);
  // Vulkan enumerations are called twice, first with a null array for the count and then to fill
  // it. The count query goes through unfiltered, so it may report one mode more than the second
  // call delivers, which is fine because the count only sizes the array.
  if (modes == nullptr || !g_fakes.drop_mailbox) return real(pd, s, count, modes);
  // The driver fills the array, then mailbox is squeezed out in place and the count is lowered.
  // With four modes including mailbox, the caller gets three valid entries and a count of 3.
  const vk::Result r = real(pd, s, count, modes);
  *count = static_cast<uint32_t>(std::remove(modes, modes + *count, vk::PresentModeMailboxKhr) - modes);
  return r;
}
vk::Result CountingAcquire(vk::Device d, vk::SwapchainKHR sc, uint64_t timeout, vk::Semaphore sem, vk::Fence fence,
                           uint32_t* index) {
  // Counted before forwarding, so acquisitions that the driver refuses count too.
  ++g_fakes.acquire_calls;
  auto real = reinterpret_cast<vk::Result (*)(vk::Device, vk::SwapchainKHR, uint64_t, vk::Semaphore, vk::Fence,
                                              uint32_t*)>(g_fakes.acquire);
  return real(d, sc, timeout, sem, fence, index);
}
// Returns without asking the driver, so the real fence is left alone and a later wait through the
// real command can still succeed.
vk::Result TimedOutFenceWait(vk::Device, uint32_t, const vk::Fence*, vk::Bool32, uint64_t) { return vk::Timeout; }
vk::Result TimedOutSemaphoreWait(vk::Device, const void*, uint64_t) { return vk::Timeout; }
// Reports a timeline that has made no progress. Any submission with a value above 0 then looks
// unfinished, however far the GPU really is.
vk::Result NothingCompleted(vk::Device, vk::Semaphore, uint64_t* value) {
  *value = 0;
  return vk::Success;
}
// Nothing reaches the driver, so the command buffer and semaphores named in the batch stay unused
// and can be submitted again.
vk::Result FailingSubmit(vk::Queue, uint32_t, const vk::SubmitInfo*, vk::Fence) { return vk::ErrorOutOfHostMemory; }
vk::Result FailingCreateSwapchain(vk::Device, const vk::SwapchainCreateInfoKHR*, const vk::AllocationCallbacks*,
                                  vk::SwapchainKHR*) {
  return vk::ErrorOutOfDeviceMemory;
}

using base::testing::Must;

// A window from the framework's platform layer (X11 or Wayland, by the environment).
struct Window {
  // Owns the window. The two raw handles below are valid only while it lives, so the surface made
  // from them has to be destroyed first.
  std::unique_ptr<orvane::platform::Platform> platform;
  uintptr_t display = 0;
  uintptr_t window = 0;
};

// A device with a surface over a fresh window, on the window system the subclass starts.
class PresentTest : public testing::VulkanTest {
 protected:
  // Starts the server and points the environment at it before the instance is made
  // (the instance picks its surface extension then).
  // An empty text on success, else why the server could not start.
  virtual std::string StartServer() = 0;

  // Builds from the outside in: server, instance, window, surface, device, queue. A skip or fatal
  // failure inside a called function ends only that function, so the state is checked again after
  // each stage before going on.
  void SetUp() override {
    g_fakes = Fakes{};
    if (const std::string why = StartServer(); !why.empty()) BASE_SKIP_OR_FAIL(why);
    if (IsSkipped() || HasFatalFailure()) return;
    VulkanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window_.platform = orvane::platform::New();
    auto s = window_.platform->Init({.Title = "present", .Width = kWidth, .Height = kHeight});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::tie(window_.display, window_.window) = window_.platform->GetHandle();
    ASSERT_NE(window_.window, 0u);
    auto surface = instance_->CreateSurface(window_.display, window_.window);
    ASSERT_TRUE(surface.has_value()) << surface.error().Message();
    // Cast to the Vulkan type because the tests look at its swapchain, ring values and semaphore
    // counts, which go beyond what the configure and acquire helpers need.
    surface_ = std::dynamic_pointer_cast<vulkan::Surface>(*surface);
    open_ = OpenDevice();
    device_ = AsDevice(open_);
    ASSERT_NE(device_, nullptr);
    queue_ = std::dynamic_pointer_cast<vulkan::Queue>(open_.Queue);
  }

  // Takes things down in dependency order: the surface before the device, both before the window,
  // and the base fixture last. The null checks matter because SetUp can stop halfway and this
  // still runs.
  void TearDown() override {
    if (surface_ != nullptr) surface_->Destroy();
    surface_.reset();
    queue_.reset();
    if (device_ != nullptr) device_->Destroy();
    device_.reset();
    open_ = {};
    if (window_.platform != nullptr) window_.platform->Destroy();
    window_ = {};
    VulkanTest::TearDown();
  }

  // The defaults are chosen so that most tests need only a size. Fifo is the one present mode
  // Vulkan requires for every surface, and the BGRA format is what the read-back check assumes
  // when it decodes bytes.
  base::Status Configure(uint32_t width, uint32_t height,
                         proxel::PresentMode mode = proxel::PresentMode::Fifo,
                         proxel::TextureFormat format = proxel::TextureFormat::BGRA8Unorm) {
    // CopySrc is requested for the read-back path. It is a wish rather than a demand: when the
    // surface lacks it, configuring still succeeds without it, as the capabilities test checks.
    const SurfaceConfiguration config{.Width = width,
                                      .Height = height,
                                      .Format = format,
                                      .Usage = proxel::TextureUsage::RenderAttachment | proxel::TextureUsage::CopySrc,
                                      .PresentMode = mode,
                                      .AlphaMode = proxel::CompositeAlphaMode::Opaque};
    return surface_->Configure(device_, &config);
  }

  // A finished command buffer that clears `texture` to `colour` (and, with `readback`,
  // copies it there, rows of 256-byte multiples).
  std::shared_ptr<hal::CommandBuffer> ClearCommands(const std::shared_ptr<SwapchainTexture>& texture, Rgba colour,
                                                    const std::shared_ptr<hal::Buffer>& readback = nullptr) {
    // The temporary descriptor lives until the end of this full expression, so the raw pointer is
    // good for the call and must not be kept beyond it.
    auto enc = Must(device_->CreateCommandEncoder(std::make_unique<CommandEncoderDescriptor>().get()));
    if (enc == nullptr) return nullptr;
    EXPECT_TRUE(enc->BeginEncoding("clear").has_value());
    auto view = Must(device_->CreateTextureView(texture, nullptr));
    RenderPassDescriptor rp;
    RenderPassColorAttachment attachment;
    attachment.View = view;
    attachment.LoadOp = proxel::LoadOp::Clear;
    attachment.StoreOp = proxel::StoreOp::Store;
    // Scales 8-bit channels to the 0 to 1 range of a clear value. 128 becomes about 0.502, which
    // an 8-bit unorm target stores as 128 again, so exact comparison works. Alpha is fixed at 1.0
    // whatever colour.a says.
    attachment.ClearValue = {colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
    rp.ColorAttachments.push_back(attachment);
    auto pass = enc->BeginRenderPass(&rp);
    // The pass draws nothing. Its Clear load op writes the colour and its Store op keeps it, so
    // beginning and ending the pass is enough.
    if (pass != nullptr) pass->End();
    if (readback != nullptr) {
      BufferTextureCopy copy;
      // Must match the pitch used to size and decode the read-back buffer, so both sides take it
      // from the same helper.
      copy.BufferLayout.BytesPerRow = Pitch(texture->Size().Width);
      copy.TextureBase.Texture = texture;
      copy.Size = {texture->Size().Width, texture->Size().Height, 1};
      enc->CopyTextureToBuffer(texture, readback, {&copy, 1});
    }
    auto cb = Must(enc->EndEncoding());
    device_->DestroyTextureView(view);
    return cb;
  }
  // Bytes per row at 4 bytes a pixel, rounded up to a multiple of 256. Width 160 needs 640 bytes
  // and gets 768; width 200 needs 800 and gets 1024.
  static uint32_t Pitch(uint32_t width) { return (width * 4 + 255) / 256 * 256; }

  // Submits and waits for `cb`, then frees it.
  void SubmitAndWait(const std::shared_ptr<hal::CommandBuffer>& cb) {
    // A fresh fence is used per submission, so the value 1 is new to it. The command buffer and
    // fence are released after the wait because the GPU may still be using them until then. A
    // refused submission returns early and leaves them unreleased.
    auto fence = Must(device_->CreateFence());
    const std::shared_ptr<hal::CommandBuffer> cbs[] = {cb};
    ASSERT_TRUE(queue_->Submit(cbs, fence, 1).has_value());
    EXPECT_TRUE(Must(device_->Wait(fence, 1, std::chrono::seconds(10))));
    device_->FreeCommandBuffer(cb);
    device_->DestroyFence(fence);
  }

  // Acquires, clears to `colour` and presents one frame.
  base::Status Frame(Rgba colour, bool* suboptimal = nullptr) {
    // Driver errors are returned instead of asserted, so a caller such as the resize test can tell
    // an outdated surface from a real failure.
    auto acquired = surface_->AcquireTexture(nullptr);
    if (!acquired) return acquired.error();
    // Written before the clear and the present, so the caller can read the flag even when
    // presenting fails afterwards.
    if (suboptimal != nullptr) *suboptimal = acquired->Suboptimal;
    auto texture = std::dynamic_pointer_cast<SwapchainTexture>(acquired->Texture);
    if (texture == nullptr) return base::NewError("not a swapchain texture");
    SubmitAndWait(ClearCommands(texture, colour));
    return queue_->Present(surface_, acquired->Texture);
  }

  // 160 pixels take 640 bytes, which is not a multiple of 256, so the read-back frames have padded
  // rows and a wrong pitch would show up as wrong pixels.
  static constexpr uint32_t kWidth = 160;
  static constexpr uint32_t kHeight = 120;

  Window window_;
  std::shared_ptr<vulkan::Surface> surface_;
  // Keeps the device and queue as they were opened. The fence-pool test switches device_ and
  // queue_ to another device and takes its original queue back from here.
  hal::OpenDevice open_;
  std::shared_ptr<vulkan::Device> device_;
  std::shared_ptr<vulkan::Queue> queue_;
};

// ---------------------------------------------------------------------------------------
// X11.

class XlibPresentTest : public PresentTest {
 protected:
  // Checks the helper programs first: import takes the screenshots and xdotool resizes the window.
  // A missing one is reported as text, which SetUp turns into a skip or a failure.
  std::string StartServer() override {
    for (const char* tool : {"Xvfb", "import", "xdotool"}) {
      if (!base::testing::FindProgram(tool)) return std::string(tool) + " is not installed";
    }
    // A 24-bit screen has 8 bits per channel, so screenshots can be compared exactly. 640x480
    // leaves room for the largest window used, 240x180.
    auto x = base::testing::Xvfb::Start({"-screen", "0", "640x480x24"});
    if (!x) return x.error().Message();
    xvfb_ = std::move(*x);
    // Overridden along with the X variables, because the window system is picked from the
    // environment and a Wayland session around the test run could otherwise decide it.
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
    display_.emplace("DISPLAY", xvfb_->Display().c_str());
    authority_.emplace("XAUTHORITY", xvfb_->Authority().c_str());
    return {};
  }
  // The base teardown still talks to the X server through the window and surface, so it runs
  // first. The environment is restored in reverse order, and the server goes last.
  void TearDown() override {
    PresentTest::TearDown();
    authority_.reset();
    display_.reset();
    wayland_.reset();
    xvfb_.reset();
  }

  // The window's pixels as the X server shows them.
  struct Shot {
    uint32_t width = 0, height = 0;
    std::vector<Rgba> pixels;
  };
  std::optional<Shot> Screenshot() {
    // Runs with the environment of the test server so that import finds the right display. The
    // image comes back on standard output, and depth 8 gives one byte per channel.
    auto r = base::testing::RunProcess({"import", "-window", std::to_string(window_.window), "-depth", "8", "ppm:-"}, {},
                                       std::chrono::seconds(30), xvfb_->Env());
    if (!r || r->ExitCode != 0) {
      ADD_FAILURE() << "import failed: " << (r ? r->Stderr : r.error().Message());
      return std::nullopt;
    }
    // Binary PPM: "P6", width, height, maxval 255, then RGB triples.
    const std::string& ppm = r->Stdout;
    size_t pos = 0;
    std::vector<uint32_t> fields;
    // Reads four fields separated by whitespace. A header of "P6", "160 120" and "255" gives 6,
    // 160, 120, 255 and leaves pos on the whitespace byte after 255.
    while (fields.size() < 4 && pos < ppm.size()) {
      while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
      size_t end = pos;
      while (end < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[end]))) ++end;
      // The magic is recorded as 6 when it is "P6" and as 0 otherwise, so it can sit in the same
      // list as the numbers and be checked with them below.
      fields.push_back(fields.empty() ? (ppm.compare(pos, 2, "P6") == 0 ? 6 : 0)
                                      : static_cast<uint32_t>(std::stoul(ppm.substr(pos, end - pos))));
      pos = end;
    }
    // Exactly one whitespace byte ends the header. Skipping a run of them here would eat pixel
    // data, since a channel value of 10 or 32 looks like whitespace.
    ++pos;
    // The product is computed in size_t so large dimensions do not wrap at 32 bits. A 160x120 shot
    // needs 57600 bytes after the header.
    if (fields.size() != 4 || fields[0] != 6 || fields[3] != 255 ||
        ppm.size() - pos < size_t{fields[1]} * fields[2] * 3) {
      ADD_FAILURE() << "unexpected screenshot format";
      return std::nullopt;
    }
    Shot shot{fields[1], fields[2], {}};
    for (size_t i = 0; i < size_t{shot.width} * shot.height; ++i) {
      // Read through an unsigned type because plain char may be signed, which would turn channels
      // above 127 negative.
      const auto* p = reinterpret_cast<const uint8_t*>(ppm.data() + pos + i * 3);
      shot.pixels.push_back({p[0], p[1], p[2], 255});
    }
    return shot;
  }

  void ExpectWindowShows(uint32_t width, uint32_t height, Rgba colour) {
    // The X server shows a presented image shortly after the present call returns.
    std::optional<Shot> shot;
    // Takes up to 20 shots with 50 ms between them, so it allows at least a second before giving
    // up. A shot matches only if the size is right and every pixel has the colour.
    for (int attempt = 0; attempt < 20; ++attempt) {
      shot = Screenshot();
      // Screenshot has already recorded the failure, so trying again would only repeat it.
      if (!shot) return;
      if (shot->width == width && shot->height == height &&
          std::all_of(shot->pixels.begin(), shot->pixels.end(), [&](Rgba p) { return p == colour; })) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shot->width, width);
    ASSERT_EQ(shot->height, height);
    // Reached after the last shot failed to match, with the size known to be right. The pixel
    // shown is a sample and may even equal the wanted colour, because one wrong pixel anywhere
    // also ends up here.
    const Rgba got = shot->pixels[shot->pixels.size() / 2];
    ADD_FAILURE() << "centre pixel " << int{got.r} << "," << int{got.g} << "," << int{got.b};
  }

  std::unique_ptr<base::testing::Xvfb> xvfb_;
  // Optional so that they can be set once the server's display and authority are known, and be
  // undone in a chosen order before the server stops.
  std::optional<ScopedEnv> wayland_, display_, authority_;
};

TEST_F(XlibPresentTest, ClearedFramesReachTheWindow) {
  EXPECT_EQ(surface_->Kind(), "xlib");
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  const auto& sc = surface_->Swapchain();
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->Extent().Width, kWidth);
  EXPECT_EQ(sc->AcquireSemaphoreCount(), sc->Textures().size() > 0 ? sc->AcquireSemaphoreCount() : 0);
  // Presentation has one semaphore per swapchain image, unlike acquisition, which has its own ring
  // because the image index is not known until the driver returns it.
  EXPECT_EQ(sc->PresentSemaphoreCount(), sc->ImageCount());
  // Red would come out blue if the channels were swapped, and 128 checks that a middle value
  // survives the conversion to a clear value and back. Two frames also show that the second
  // replaces the first.
  for (Rgba colour : {Rgba{255, 0, 0, 255}, Rgba{0, 128, 255, 255}}) {
    ASSERT_TRUE(Frame(colour).has_value());
    ExpectWindowShows(kWidth, kHeight, colour);
  }
}

// A frame with no submission, and a frame with two: the present batch covers both
// cases, so validation sees no unsignalled wait and no hazard.
TEST_F(XlibPresentTest, FramesWithoutAndWithSeveralSubmissions) {
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  const auto sc = surface_->Swapchain();

  auto empty = Must(surface_->AcquireTexture(nullptr));
  ASSERT_NE(empty.Texture, nullptr);
  // Acquiring makes the swapchain the queue's active one and presenting clears it again.
  // Submissions in between are the ones that may have to wait for the image.
  EXPECT_EQ(queue_->ActiveSwapchain(), sc);
  ASSERT_TRUE(queue_->Present(surface_, empty.Texture).has_value());
  EXPECT_EQ(queue_->ActiveSwapchain(), nullptr);
  // The present batch waited on the acquire semaphore; its value marks the ring slot.
  EXPECT_EQ(sc->AcquireFenceValues()[0], device_->Tracker()->LastSignaled());

  auto frame = Must(surface_->AcquireTexture(nullptr));
  auto texture = std::dynamic_pointer_cast<SwapchainTexture>(frame.Texture);
  ASSERT_NE(texture, nullptr);
  // Work that does not touch the image leaves the acquire semaphore alone.
  BufferDescriptor bd{.Label = "other", .Size = 256, .Usage = proxel::BufferUsage::CopyDst | proxel::BufferUsage::CopySrc};
  auto other = Must(device_->CreateBuffer(&bd));
  auto enc = Must(device_->CreateCommandEncoder(std::make_unique<CommandEncoderDescriptor>().get()));
  ASSERT_TRUE(enc->BeginEncoding("unrelated").has_value());
  // Copies bytes 0 to 127 onto 128 to 255 of the same buffer. The halves must not overlap, as
  // Vulkan forbids overlapping regions in a copy.
  const BufferCopy half{.SrcOffset = 0, .DstOffset = 128, .Size = 128};
  enc->CopyBufferToBuffer(other, other, {&half, 1});
  SubmitAndWait(Must(enc->EndEncoding()));
  EXPECT_FALSE(sc->AcquireWaited());

  // The first submission that touches the image takes the wait on the acquire semaphore, and its
  // submission value is stored in the ring slot.
  SubmitAndWait(ClearCommands(texture, {0, 255, 0, 255}));
  EXPECT_TRUE(sc->AcquireWaited());
  const uint64_t first = device_->Tracker()->LastSignaled();
  EXPECT_EQ(sc->AcquireFenceValues()[sc->CurrentAcquireIndex()], first);
  // The second submission must not wait again, because a binary semaphore gives one wait per
  // signal. The slot therefore keeps the first value.
  SubmitAndWait(ClearCommands(texture, {0, 0, 255, 255}));
  EXPECT_EQ(sc->AcquireFenceValues()[sc->CurrentAcquireIndex()], first);
  ASSERT_TRUE(queue_->Present(surface_, frame.Texture).has_value());
  // Blue is the second clear, so seeing it proves that the two submissions and the present ran in
  // order.
  ExpectWindowShows(kWidth, kHeight, {0, 0, 255, 255});
  device_->DestroyBuffer(other);
}

TEST_F(XlibPresentTest, DiscardedImageComesBackWithoutAnotherAcquisition) {
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  // If an assertion returns before the restore at the end, the fake still works: it forwards
  // through this pointer, which stays set until the next SetUp.
  g_fakes.acquire = device_->Commands().vkAcquireNextImageKHR;
  device_->MutableCommandsForTesting().vkAcquireNextImageKHR = reinterpret_cast<vk::VoidFunction>(&CountingAcquire);

  auto first = Must(surface_->AcquireTexture(nullptr));
  ASSERT_NE(first.Texture, nullptr);
  // One image can be held at a time. The refusal comes without a driver call, as the count of 1
  // below confirms.
  auto again = surface_->AcquireTexture(nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "vulkan: image already acquired");
  // Discarding does not give the image back to the driver. The surface keeps it and hands out the
  // same texture next time, so the acquire count stays at 1 until a present really uses the image
  // up.
  surface_->DiscardTexture(first.Texture);
  auto second = Must(surface_->AcquireTexture(nullptr));
  EXPECT_EQ(second.Texture, first.Texture);
  EXPECT_EQ(g_fakes.acquire_calls, 1);
  ASSERT_TRUE(queue_->Present(surface_, second.Texture).has_value());
  ASSERT_TRUE(Frame({10, 20, 30, 255}).has_value());
  EXPECT_EQ(g_fakes.acquire_calls, 2);
  device_->MutableCommandsForTesting().vkAcquireNextImageKHR = g_fakes.acquire;
}

TEST_F(XlibPresentTest, ResizedWindowIsReconfigured) {
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  ASSERT_TRUE(Frame({255, 255, 0, 255}).has_value());
  ExpectWindowShows(kWidth, kHeight, {255, 255, 0, 255});

  auto r = base::testing::RunProcess({"xdotool", "windowsize", std::to_string(window_.window), "240", "180"}, {},
                                     std::chrono::seconds(30), xvfb_->Env());
  ASSERT_TRUE(r.has_value() && r->ExitCode == 0) << (r ? r->Stderr : r.error().Message());
  // The driver notices at the next acquisition or presentation.
  bool told = false;
  // The report may come as a suboptimal flag or as an outdated error from acquiring or presenting,
  // and not necessarily on the first frame. Ten frames are allowed, and an error of another kind
  // fails at once.
  for (int i = 0; i < 10 && !told; ++i) {
    bool suboptimal = false;
    auto s = Frame({255, 255, 0, 255}, &suboptimal);
    told = suboptimal || (!s && base::Is(s.error(), ErrSurfaceOutdated));
    if (!s && !told) FAIL() << s.error().Message();
  }
  ASSERT_TRUE(told) << "no out-of-date or suboptimal report after the resize";
  ASSERT_TRUE(Configure(240, 180).has_value());
  EXPECT_EQ(surface_->Swapchain()->Extent().Width, 240u);
  EXPECT_EQ(surface_->Swapchain()->Textures()[0]->Size().Height, 180u);
  // A new colour, so a leftover yellow frame from before the resize cannot pass for this one.
  ASSERT_TRUE(Frame({255, 0, 255, 255}).has_value());
  ExpectWindowShows(240, 180, {255, 0, 255, 255});
}

// What the surface allows wins over the configuration, except where the configuration
// cannot be met at all.
TEST_F(XlibPresentTest, SwapchainFollowsSurfaceCapabilities) {
  // Surface queries take a physical device, so they live in the instance's command table and not
  // in the device's.
  vk::Commands& icmds = instance_->MutableCommandsForTesting();
  g_fakes.caps = icmds.vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
  g_fakes.support = icmds.vkGetPhysicalDeviceSurfaceSupportKHR;
  g_fakes.modes = icmds.vkGetPhysicalDeviceSurfacePresentModesKHR;
  icmds.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = reinterpret_cast<vk::VoidFunction>(&FakeCaps);
  icmds.vkGetPhysicalDeviceSurfaceSupportKHR = reinterpret_cast<vk::VoidFunction>(&FakeSupport);
  icmds.vkGetPhysicalDeviceSurfacePresentModesKHR = reinterpret_cast<vk::VoidFunction>(&FakeModes);

  struct Case {
    std::string name;
    uint32_t min_images, max_images;
    uint32_t want_ring;
  };
  // Both rings are 3, which fits one image more than the minimum, capped by a nonzero maximum: 2 +
  // 1 = 3 without a cap, and 3 + 1 = 4 cut back to 3.
  for (const Case& c : {Case{"min 2, no max", 2, 0, 3}, Case{"min 3, max 3", 3, 3, 3}}) {
    g_fakes.min_images = c.min_images;
    g_fakes.max_images = c.max_images;
    ASSERT_TRUE(Configure(kWidth, kHeight).has_value()) << c.name;
    EXPECT_EQ(surface_->Swapchain()->AcquireSemaphoreCount(), c.want_ring) << c.name;
    EXPECT_EQ(surface_->Swapchain()->PresentSemaphoreCount(), surface_->Swapchain()->ImageCount()) << c.name;
  }
  // This alone ends both overrides. max_images keeps its 3, but FakeCaps ignores it while the
  // minimum is 0.
  g_fakes.min_images = 0;

  // The window's size bounds the extent on X11.
  ASSERT_TRUE(Configure(800, 600).has_value());
  EXPECT_EQ(surface_->Swapchain()->Extent().Width, kWidth);
  EXPECT_EQ(surface_->Swapchain()->Extent().Height, kHeight);

  // Mailbox is no longer offered, so asking for it falls back to Fifo without an error. An
  // undefined mode gives Fifo as well.
  g_fakes.drop_mailbox = true;
  ASSERT_TRUE(Configure(kWidth, kHeight, proxel::PresentMode::Mailbox).has_value());
  EXPECT_EQ(surface_->Swapchain()->PresentMode(), vk::PresentModeFifoKhr);
  ASSERT_TRUE(Configure(kWidth, kHeight, proxel::PresentMode::Undefined).has_value());
  EXPECT_EQ(surface_->Swapchain()->PresentMode(), vk::PresentModeFifoKhr);

  // Configure asks for CopySrc, but the surface now denies transfer-source use. The swapchain is
  // made with colour attachment use alone.
  g_fakes.usage_mask = ~vk::Flags{vk::ImageUsageTransferSrcBit};
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  EXPECT_EQ(surface_->Swapchain()->ImageUsage(), vk::Flags{vk::ImageUsageColorAttachmentBit});
  // Lifting the mask brings the transfer flag back, which shows that the surface's answer made the
  // difference above.
  g_fakes.usage_mask = ~vk::Flags{0};
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  EXPECT_EQ(surface_->Swapchain()->ImageUsage(),
            vk::Flags{vk::ImageUsageColorAttachmentBit | vk::ImageUsageTransferSrcBit});
  EXPECT_EQ(surface_->Swapchain()->CompositeAlpha(), vk::Flags{vk::CompositeAlphaOpaqueBitKhr});
  ASSERT_TRUE(Frame({1, 2, 3, 255}).has_value());

  // Formats have no fallback: an unsupported one is an error, unlike the present mode and usage.
  auto bad_format = Configure(kWidth, kHeight, proxel::PresentMode::Fifo, proxel::TextureFormat::RGBA16Float);
  ASSERT_FALSE(bad_format.has_value());
  EXPECT_NE(bad_format.error().Message().find("does not support format"), std::string::npos);
  // Comes last because it makes later configurations fail and is not switched off again in this
  // test.
  g_fakes.cannot_present = true;
  auto no_present = Configure(kWidth, kHeight);
  ASSERT_FALSE(no_present.has_value());
  EXPECT_NE(no_present.error().Message().find("cannot present"), std::string::npos);

  icmds.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = g_fakes.caps;
  icmds.vkGetPhysicalDeviceSurfaceSupportKHR = g_fakes.support;
  icmds.vkGetPhysicalDeviceSurfacePresentModesKHR = g_fakes.modes;
}

TEST_F(XlibPresentTest, FailedRecreationLeavesTheSurfaceUnconfigured) {
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  // Acquiring and discarding leaves the swapchain active on the queue, so the failed recreation
  // has a stale reference to clear.
  auto acquired = Must(surface_->AcquireTexture(nullptr));
  surface_->DiscardTexture(acquired.Texture);
  EXPECT_NE(queue_->ActiveSwapchain(), nullptr);

  vk::Commands& cmds = device_->MutableCommandsForTesting();
  // Kept in a local, not in g_fakes, because the failing fake does not forward.
  const vk::VoidFunction real = cmds.vkCreateSwapchainKHR;
  cmds.vkCreateSwapchainKHR = reinterpret_cast<vk::VoidFunction>(&FailingCreateSwapchain);
  auto s = Configure(kWidth, kHeight);
  // Restored before the assertions, so an early return cannot leave the failing command in place
  // for teardown.
  cmds.vkCreateSwapchainKHR = real;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "vulkan: vkCreateSwapchainKHR failed: VK_ERROR_OUT_OF_DEVICE_MEMORY");
  EXPECT_EQ(surface_->Swapchain(), nullptr);
  EXPECT_EQ(queue_->ActiveSwapchain(), nullptr);  // teardown forgot the dead swapchain
  auto acquire = surface_->AcquireTexture(nullptr);
  ASSERT_FALSE(acquire.has_value());
  EXPECT_EQ(acquire.error().Message(), "vulkan: surface not configured");
  // The null texture is not reached: the missing configuration is reported first.
  auto present = queue_->Present(surface_, nullptr);
  ASSERT_FALSE(present.has_value());
  EXPECT_EQ(present.error().Message(), "vulkan: surface not configured");

  // The failure is not final. The same surface can be configured again and presents normally.
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  ASSERT_TRUE(Frame({9, 9, 9, 255}).has_value());
}

// A submission the driver refuses takes no submission value and leaves the acquire
// semaphore for the next one.
TEST_F(XlibPresentTest, FailedSubmitLeavesTheAcquireUnused) {
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  const auto sc = surface_->Swapchain();
  auto frame = Must(surface_->AcquireTexture(nullptr));
  auto cb = ClearCommands(std::dynamic_pointer_cast<SwapchainTexture>(frame.Texture), {50, 60, 70, 255});
  ASSERT_NE(cb, nullptr);
  // Taken after recording and before submitting, so any value used up by the failed attempt would
  // show as a difference.
  const uint64_t before = device_->Tracker()->LastSignaled();

  vk::Commands& cmds = device_->MutableCommandsForTesting();
  const vk::VoidFunction real = cmds.vkQueueSubmit;
  cmds.vkQueueSubmit = reinterpret_cast<vk::VoidFunction>(&FailingSubmit);
  const std::shared_ptr<hal::CommandBuffer> cbs[] = {cb};
  auto failed = queue_->Submit(cbs, nullptr, 0);
  cmds.vkQueueSubmit = real;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "vulkan: vkQueueSubmit failed: VK_ERROR_OUT_OF_HOST_MEMORY");
  EXPECT_EQ(device_->Tracker()->LastSignaled(), before);
  EXPECT_FALSE(sc->AcquireWaited());
  // 0 marks a ring slot that no submission has waited with yet, as expected for the first
  // acquisition of a new swapchain.
  EXPECT_EQ(sc->AcquireFenceValues()[sc->CurrentAcquireIndex()], 0u);
  EXPECT_EQ(std::dynamic_pointer_cast<CommandBuffer>(cb)->LastSubmission(), 0u);

  // Submits the very same command buffer again. Its value is before + 1, so the refused attempt
  // left no gap in the numbering.
  SubmitAndWait(cb);
  EXPECT_TRUE(sc->AcquireWaited());
  EXPECT_EQ(sc->AcquireFenceValues()[sc->CurrentAcquireIndex()], before + 1);
  ASSERT_TRUE(queue_->Present(surface_, frame.Texture).has_value());
  ExpectWindowShows(kWidth, kHeight, {50, 60, 70, 255});
}

// Timed-out waits give hal::ErrNotReady and hand out nothing still pending: not a ring
// slot whose last submission is running, not an image whose fence has not signalled.
TEST_F(XlibPresentTest, TimeoutsReuseNothingPending) {
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  vk::Commands& cmds = device_->MutableCommandsForTesting();
  g_fakes.acquire = cmds.vkAcquireNextImageKHR;
  g_fakes.wait_fences = cmds.vkWaitForFences;
  cmds.vkAcquireNextImageKHR = reinterpret_cast<vk::VoidFunction>(&CountingAcquire);

  // The image's fence does not signal in time: the image stays held and comes back.
  cmds.vkWaitForFences = reinterpret_cast<vk::VoidFunction>(&TimedOutFenceWait);
  auto timed_out = surface_->AcquireTexture(nullptr);
  cmds.vkWaitForFences = g_fakes.wait_fences;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::Is(timed_out.error(), ErrNotReady));
  // The image is held inside the surface but was not handed out, so the queue must not treat the
  // swapchain as active.
  EXPECT_EQ(queue_->ActiveSwapchain(), nullptr);
  auto frame = Must(surface_->AcquireTexture(nullptr));
  ASSERT_NE(frame.Texture, nullptr);
  // The retry finished the earlier acquisition by waiting on its fence again. A second driver call
  // would have made this 2.
  EXPECT_EQ(g_fakes.acquire_calls, 1);
  ASSERT_TRUE(queue_->Present(surface_, frame.Texture).has_value());

  // Nothing is seen completing: once the ring comes round, its slot is still in use.
  const auto sc = surface_->Swapchain();
  g_fakes.counter = cmds.vkGetSemaphoreCounterValue;
  const vk::VoidFunction real_wait = cmds.vkWaitSemaphores;
  // The two fakes below replace timeline semaphore commands, so they affect completion tracking
  // only when the device uses a timeline.
  ASSERT_TRUE(device_->Tracker()->IsTimeline());
  cmds.vkGetSemaphoreCounterValue = reinterpret_cast<vk::VoidFunction>(&NothingCompleted);
  cmds.vkWaitSemaphores = reinterpret_cast<vk::VoidFunction>(&TimedOutSemaphoreWait);
  const size_t ring = sc->AcquireSemaphoreCount();
  // Starts at 1 because the frame above already used slot 0. With a ring of 3, two more frames
  // fill slots 1 and 2, and the next acquisition comes back to slot 0.
  for (size_t i = 1; i < ring; ++i) {
    auto f = Must(surface_->AcquireTexture(nullptr));
    ASSERT_NE(f.Texture, nullptr);
    ASSERT_TRUE(queue_->Present(surface_, f.Texture).has_value());
  }
  const int calls = g_fakes.acquire_calls;
  // The slot must hold a real submission value. Being above the faked counter of 0, it makes the
  // slot look busy and sends the acquisition into the faked wait.
  EXPECT_GT(sc->AcquireFenceValues()[0], 0u);
  auto stalled = surface_->AcquireTexture(nullptr);
  // Both commands go back before the assertions, since the idle wait and teardown depend on real
  // completion values.
  cmds.vkGetSemaphoreCounterValue = g_fakes.counter;
  cmds.vkWaitSemaphores = real_wait;
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(base::Is(stalled.error(), ErrNotReady)) << stalled.error().Message();
  // The busy slot is found before the driver is asked for an image, so no semaphore still in use
  // is passed to it and no image is lost.
  EXPECT_EQ(g_fakes.acquire_calls, calls);

  // Once the device is idle, slot 0 is free and the acquisition makes exactly one more driver
  // call.
  ASSERT_TRUE(device_->WaitIdle().has_value());
  auto f = Must(surface_->AcquireTexture(nullptr));
  ASSERT_NE(f.Texture, nullptr);
  EXPECT_EQ(g_fakes.acquire_calls, calls + 1);
  ASSERT_TRUE(queue_->Present(surface_, f.Texture).has_value());
  cmds.vkAcquireNextImageKHR = g_fakes.acquire;
}

TEST_F(XlibPresentTest, UnconfigureClearsTheQueuesSwapchain) {
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  auto frame = Must(surface_->AcquireTexture(nullptr));
  EXPECT_EQ(queue_->ActiveSwapchain(), surface_->Swapchain());
  // As discarding leaves the swapchain active on the queue, it is Unconfigure that has to clear
  // it.
  surface_->DiscardTexture(frame.Texture);
  surface_->Unconfigure(device_);
  EXPECT_EQ(surface_->Swapchain(), nullptr);
  EXPECT_EQ(queue_->ActiveSwapchain(), nullptr);
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  ASSERT_TRUE(Frame({4, 5, 6, 255}).has_value());
}

// Drivers without timeline semaphores: submissions signal pooled fences, and ring slots
// wait on those.
TEST_F(XlibPresentTest, FramesOnTheFencePool) {
  // The switch is on only while this second device is opened and goes off straight after, so
  // devices opened later get the usual tracker.
  ForceBinaryFencePoolForTesting(true);
  hal::OpenDevice pool_open = OpenDevice();
  ForceBinaryFencePoolForTesting(false);
  auto pool_device = AsDevice(pool_open);
  ASSERT_NE(pool_device, nullptr);
  ASSERT_FALSE(pool_device->Tracker()->IsTimeline());
  // Swapped into the fixture so that Configure and Frame use the fence-pool device. pool_device
  // now holds the original, and queue_ must follow, since queue and device belong together.
  std::swap(device_, pool_device);
  queue_ = std::dynamic_pointer_cast<vulkan::Queue>(pool_open.Queue);
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  const size_t ring = surface_->Swapchain()->AcquireSemaphoreCount();
  // With a ring of 3 this makes 7 frames, so every slot is reused and has to wait on a fence from
  // an earlier frame. The reds run 0, 40, up to 240, so a stale frame can be told from the last
  // one.
  for (size_t i = 0; i < 2 * ring + 1; ++i) {
    ASSERT_TRUE(Frame({uint8_t(40 * i), 80, 120, 255}).has_value()) << i;
  }
  ExpectWindowShows(kWidth, kHeight, {uint8_t(40 * 2 * ring), 80, 120, 255});
  // The swapchain belongs to the fence-pool device, so it goes before that device does. The swap
  // back then leaves the original device and queue for TearDown to destroy.
  surface_->Unconfigure(device_);
  device_->Destroy();
  std::swap(device_, pool_device);
  queue_ = std::dynamic_pointer_cast<vulkan::Queue>(open_.Queue);
}

TEST_F(XlibPresentTest, ManySwapchainsAndFences) {
  for (int i = 0; i < 1000; ++i) {
    // Multiples of 100 configure and present, other even rounds unconfigure, and odd rounds
    // configure. Round 3 starts from nothing after round 2, while rounds 100 and 101 each replace
    // a live swapchain, so both ways of creating one are repeated.
    if (i % 100 == 0) {
      ASSERT_TRUE(Configure(kWidth, kHeight).has_value()) << i;
      // The largest value is 900 / 4 = 225, so the red channel does not wrap.
      ASSERT_TRUE(Frame({uint8_t(i / 4), 0, 0, 255}).has_value()) << i;
    } else if (i % 2 == 0) {
      surface_->Unconfigure(device_);
    } else {
      // Recreation from the old swapchain.
      ASSERT_TRUE(Configure(kWidth, kHeight).has_value()) << i;
    }
    // A fence is made and destroyed in each round, whichever branch ran, so handles that pile up
    // have a thousand chances to show.
    auto fence = Must(device_->CreateFence());
    device_->DestroyFence(fence);
  }
  surface_->Unconfigure(device_);
}

// ---------------------------------------------------------------------------------------
// Wayland: run by its own CTest entry.

class WaylandPresentTest : public PresentTest {
 protected:
  std::string StartServer() override {
    if (!base::testing::FindProgram("weston")) return "weston is not installed";
    auto session = base::testing::WestonSession::Start();
    if (!session) return session.error().Message();
    session_ = std::move(*session);
    return {};
  }
  void TearDown() override {
    // The window and surface are clients of the compositor, so they go before the session ends.
    PresentTest::TearDown();
    session_.reset();
  }

  // Clears a frame to `colour`, reads the swapchain image back and presents it.
  void FrameWithReadback(Rgba colour) {
    auto acquired = Must(surface_->AcquireTexture(nullptr));
    auto texture = std::dynamic_pointer_cast<SwapchainTexture>(acquired.Texture);
    ASSERT_NE(texture, nullptr);
    const uint32_t w = texture->Size().Width, h = texture->Size().Height;
    BufferDescriptor bd{.Label = "readback",
                        .Size = uint64_t{Pitch(w)} * h,
                        .Usage = proxel::BufferUsage::MapRead | proxel::BufferUsage::CopyDst};
    auto readback = Must(device_->CreateBuffer(&bd));
    // Returns after the GPU has finished, so the copy is complete and the image can be presented
    // before the buffer is read.
    SubmitAndWait(ClearCommands(texture, colour, readback));
    ASSERT_TRUE(queue_->Present(surface_, acquired.Texture).has_value());
    std::vector<uint8_t> bytes(bd.Size);
    ASSERT_TRUE(queue_->ReadBuffer(readback, 0, bytes).has_value());
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Steps by the padded pitch and not by the width, so padding is skipped: at width 160,
        // pixel 2 of row 1 starts at byte 768 + 8 = 776. Blue comes first in memory, hence the
        // reversed indices in the comparison.
        const uint8_t* p = bytes.data() + y * Pitch(w) + x * 4;  // BGRA
        // Stops at the first wrong pixel and names its position, instead of reporting thousands of
        // them.
        ASSERT_EQ((Rgba{p[2], p[1], p[0], p[3]}), colour) << x << "," << y;
      }
    }
    device_->DestroyBuffer(readback);
  }

  std::unique_ptr<base::testing::WestonSession> session_;
};

TEST_F(WaylandPresentTest, FramesPresentAndReconfigure) {
  EXPECT_EQ(surface_->Kind(), "wayland");
  ASSERT_TRUE(Configure(kWidth, kHeight).has_value());
  // One primary colour at a time, so a channel read from the wrong byte fails in at least one of
  // the frames.
  for (Rgba colour : {Rgba{255, 0, 0, 255}, Rgba{0, 255, 0, 255}, Rgba{0, 0, 255, 255}}) {
    FrameWithReadback(colour);
  }
  // The compositor lets the swapchain choose its size: a new one takes effect as given.
  ASSERT_TRUE(Configure(200, 100).has_value());
  EXPECT_EQ(surface_->Swapchain()->Extent().Width, 200u);
  // The row is now 800 bytes padded to 1024, which checks the pitch for a second width, and three
  // different channel values expose any mix-up in their order.
  FrameWithReadback({12, 34, 56, 255});
}

}  // namespace
}  // namespace strova::hal::vulkan
