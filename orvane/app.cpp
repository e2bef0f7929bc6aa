#include "orvane/app.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/numeric.h"
#include "base/text.h"
#include "orvane/log.h"

namespace orvane {
namespace {

// Runs a function when the scope ends, unless dismissed.
class scopeExit {
 public:
  explicit scopeExit(std::function<void()> f) : f_(std::move(f)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  ~scopeExit() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

constexpr double kMaxFrameStep = 0.066;

// How the main thread waits for the render thread. Every slice it takes in the window's
// close request and size (Platform::PollWindowState: a frame can wait on the window system
// for good, and the close request must still be read) and looks whether the window is
// closing; once it is, a render thread still busy after kPresentGrace is taken to
// wait on the window system (an idle compositor sends no frame callbacks) and its
// presentation is cut (which ends such a wait at once), and one still busy after
// kRenderGiveUp is abandoned. The give-up is generous: a slow teardown on a loaded machine
// must not be taken for a hang.
constexpr auto kRenderWaitSlice = std::chrono::milliseconds(20);
constexpr auto kPresentGrace = std::chrono::milliseconds(300);
constexpr auto kRenderGiveUp = std::chrono::milliseconds(5000);

}  // namespace

base::Result<GraphicsAPI> ParseGraphicsAPI(std::string_view value) {
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  // Nothing chosen is the default, Vulkan; only "auto" takes whatever backend works.
  if (v.empty()) return GraphicsAPI::GraphicsAPIVulkan;
  if (v == "auto") return GraphicsAPI::GraphicsAPIAuto;
  if (v == "vulkan" || v == "vk") return GraphicsAPI::GraphicsAPIVulkan;
  if (v == "dx12" || v == "d3d12" || v == "directx") return GraphicsAPI::GraphicsAPIDX12;
  if (v == "metal") return GraphicsAPI::GraphicsAPIMetal;
  if (v == "gles" || v == "gl" || v == "opengl") return GraphicsAPI::GraphicsAPIGLES;
  if (v == "software" || v == "sw" || v == "cpu") return GraphicsAPI::GraphicsAPISoftware;
  return base::Errorf("unknown graphics API {} (choose one of: {})", base::Quote(value),
                      kGraphicsAPIChoices);
}

GraphicsAPI graphicsAPIFromString(std::string_view value) {
  return ParseGraphicsAPI(value).value_or(GraphicsAPI::GraphicsAPIAuto);
}

base::Result<GraphicsAPI> graphicsAPIEnvChoice() {
  const char* env = std::getenv("ORVANE_GRAPHICS_API");
  auto api = ParseGraphicsAPI(env == nullptr ? "" : env);
  if (!api) return base::Errorf("orvane: ORVANE_GRAPHICS_API: {}", api.error());
  return api;
}

GraphicsAPI graphicsAPIFromEnv() { return graphicsAPIEnvChoice().value_or(GraphicsAPI::GraphicsAPIAuto); }

Config DefaultConfig() {
  Config c;
  c.GraphicsAPI = graphicsAPIFromEnv();
  return c;
}

void Invalidator::Invalidate() {
  if (ch_.TrySend(0) && wakeup_) wakeup_();
}

bool Invalidator::Consume() { return ch_.TryReceive().has_value(); }

void AnimationToken::Stop() {
  bool expected = false;
  if (stopped_.compare_exchange_strong(expected, true)) ac_->count_.fetch_sub(1);
}

// A program that calls exit() on another thread while Run runs destroys an App it holds
// in a global (or a static) with the static destructors, while Run's thread still uses
// it. That thread is asked to stop touching the App and park (the process is ending), or
// waited for until it returns when it is past its loop already, and what it used is left
// to the process's end: the render thread was stopped at exit and the GPU objects are
// not released after the drivers' own exit handlers. What is left stays reachable from a
// list that lives as long as the process, so that a leak check at the end does not take
// it for lost.
namespace {
void keepUntilProcessEnd(std::shared_ptr<void> part) {
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(part));
}
}  // namespace

App::~App() {
  const std::thread::id runner = runThread_.load();
  if (runner == std::thread::id() || runner == std::this_thread::get_id()) return;
  abandoned_.store(true);
  if (auto* p = sharedPlatform_.load(); p != nullptr) p->WakeUp();
  const auto deadline = std::chrono::steady_clock::now() + thread::kExitWait;
  // Run may also be past its loop, tearing down: then it is waited for until it returns.
  while (!parked_.load() && runThread_.load() != std::thread::id() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  keepUntilProcessEnd(std::move(platform_));
  keepUntilProcessEnd(std::move(renderLoop_));
  keepUntilProcessEnd(std::move(renderer_));
  keepUntilProcessEnd(std::move(invalidator_));
  keepUntilProcessEnd(std::move(animations_));
  keepUntilProcessEnd(std::move(eventSource_));
  keepUntilProcessEnd(std::move(inputState_));
  keepUntilProcessEnd(std::move(tracker_));
}

void App::parkIfAbandoned() {
  if (!abandoned_.load()) return;
  parked_.store(true);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

eventSourceAdapter& App::EventSource() {
  if (eventSource_ == nullptr) eventSource_ = std::make_unique<eventSourceAdapter>(this);
  return *eventSource_;
}

resourceTracker* App::tracker() {
  std::lock_guard lock(trackerMu_);
  if (tracker_ == nullptr) tracker_ = std::make_unique<resourceTracker>();
  return tracker_.get();
}

std::shared_ptr<AnimationToken> App::StartAnimation() {
  animations_->count_.fetch_add(1);
  auto token = std::make_shared<AnimationToken>(animations_.get());
  RequestRedraw();
  return token;
}

void App::RequestRedraw() {
  if (auto* inv = sharedInvalidator_.load(); inv != nullptr) inv->Invalidate();
}

std::pair<int64_t, int64_t> App::PhysicalSize() {
  if (platform_ == nullptr) return {config_.Width, config_.Height};
  return platform_->PhysicalSize();
}

double App::ScaleFactor() { return platform_ == nullptr ? 1 : platform_->ContentScale(); }

void App::Close() {
  auto* p = sharedPlatform_.load();
  if (p == nullptr) return;
  p->CloseWindow();
  // The loop may be blocked waiting for events; it ends once it looks again.
  p->WakeUp();
}

void App::TrackResource(Closer closer) { tracker()->Track(std::move(closer), ""); }

void App::UntrackResource(const Closer& closer) {
  std::lock_guard lock(trackerMu_);
  if (tracker_ != nullptr) tracker_->Untrack(closer);
}

// ---------------------------------------------------------------------------------------
// Run.

base::Status App::Run() {
  // A choice that cannot be honoured fails before any window opens.
  if (config_.GraphicsAPI == GraphicsAPI::GraphicsAPIAuto) {
    if (auto api = graphicsAPIEnvChoice(); !api) return api.error();
  }
  if (auto s = graphicsAPIAvailable(config_.GraphicsAPI); !s) return s;
  runThread_.store(std::this_thread::get_id());
  scopeExit leftRun([this] { runThread_.store(std::thread::id()); });
  platform::SetLogger(slogger());
  platform_ = newPlatform_ ? newPlatform_() : platform::New();
  sharedPlatform_.store(platform_.get());
  platform::Config pc{config_.Title,      config_.Width,      config_.Height,
                      config_.Resizable, config_.Fullscreen, config_.Frameless};
  if (auto s = platform_->Init(pc); !s) return s;
  // A render thread that was abandoned may still be inside the window system's library.
  scopeExit destroyPlatform([this] {
    if (!renderThreadHung_) platform_->Destroy();
  });

  inputState_ = input::New();
  setupInputEvents();
  platform_->SetModalFrameCallback([this] { modalFrameTick(); });

  renderLoop_ = thread::NewRenderLoop(thread::New());
  scopeExit stopRenderLoop([this] { renderLoop_->Stop(); });

  auto created = std::make_shared<base::Status>(base::Ok());
  if (!runOnRenderThread([this, created] {
        auto r = newRenderer(platform_.get(), config_.Backend, config_.GraphicsAPI, config_.VSync);
        if (r) {
          renderer_ = *r;
        } else {
          *created = r.error();
        }
      })) {
    return renderThreadLost();
  }
  if (!*created) return *created;
  // After the renderer's GPU objects, whose own exit handlers must find the thread done.
  thread::StopThreadsAtExit();

  scopeExit teardownOnExit([this] { teardown(); });

  running_ = true;
  lastFrame_ = std::chrono::steady_clock::now();
  invalidator_ = std::make_unique<Invalidator>([p = platform_.get()] { p->WakeUp(); });
  sharedInvalidator_.store(invalidator_.get());
  animations_ = std::make_unique<AnimationController>();
  RequestRedraw();

  while (running_ && !platform_->ShouldClose()) {
    parkIfAbandoned();
    bool continuous = config_.ContinuousRender || animations_->IsAnimating();
    bool redraw = invalidator_->Consume();
    if (!continuous && !redraw) platform_->WaitEvents();
    parkIfAbandoned();
    bool hadEvents = processEventsMultiThread();
    bool redraw2 = invalidator_->Consume();
    double dt = frameStep();
    inputState_->Update();
    if (onUpdate_) onUpdate_(dt);
    if (continuous || redraw || redraw2 || hadEvents) renderFrameMultiThread();
    if (renderThreadHung_) return renderThreadLost();
  }
  // A server or compositor that went away ends the loop like a close, but is an error.
  if (auto lost = platform_->Lost(); !lost) return lost;
  return base::Ok();
}

bool App::runOnRenderThread(std::function<void()> f) {
  if (renderThreadHung_) return false;
  std::optional<std::chrono::steady_clock::time_point> closingSince;
  bool interrupted = false;
  const bool finished = renderLoop_->RunOnRenderThreadWhile(std::move(f), kRenderWaitSlice, [&] {
    parkIfAbandoned();
    platform_->PollWindowState();
    if (!platform_->ShouldClose()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!closingSince) closingSince = now;
    if (!interrupted && now - *closingSince >= kPresentGrace) {
      platform_->InterruptPresentation();
      interrupted = true;
    }
    return now - *closingSince < kRenderGiveUp;
  });
  if (!finished) {
    renderThreadHung_ = true;
    // Its function may still touch the renderer and the window: neither is torn down.
    renderLoop_->thread().Abandon();
  }
  return finished;
}

base::Error App::renderThreadLost() {
  return base::Errorf("orvane: the render thread did not return within {} ms of the close; "
                      "its GPU objects and the window are left to the process's end",
                      std::chrono::duration_cast<std::chrono::milliseconds>(kRenderGiveUp).count());
}

double App::frameStep() {
  auto now = std::chrono::steady_clock::now();
  double dt = std::chrono::duration<double>(now - lastFrame_).count();
  lastFrame_ = now;
  return std::min(dt, kMaxFrameStep);
}

void App::setupInputEvents() {
  EventSource();
  platform_->SetPointerCallback([this](const hessel::PointerEvent& e) {
    eventSource_->dispatchPointerEvent(e);
    if (inputState_ != nullptr) inputState_->updateMouseStateFromPointer(e);
  });
  platform_->SetScrollCallback([this](const hessel::ScrollEvent& e) {
    eventSource_->dispatchScrollEventDetailed(e);
    if (inputState_ != nullptr) {
      inputState_->Mouse().SetScroll(static_cast<float>(e.DeltaX), static_cast<float>(e.DeltaY));
    }
  });
  platform_->SetKeyCallback([this](hessel::Key key, hessel::Modifiers mods, bool pressed) {
    eventSource_->dispatchKey(key, mods, pressed);
    auto k = input::hesselKeyToInputKey(key);
    if (inputState_ != nullptr && k != input::Key::KeyUnknown) inputState_->Keyboard().SetKey(k, pressed);
  });
  platform_->SetCharCallback([this](int32_t cp) { eventSource_->dispatchChar(cp); });
}

bool App::processEventsMultiThread() {
  std::vector<platform::Event> events;
  for (auto ev = platform_->PollEvents(); ev.Type != platform::EventNone; ev = platform_->PollEvents()) {
    events.push_back(ev);
  }
  std::optional<platform::Event> resize;
  for (const auto& ev : events) {
    if (ev.Type == platform::EventClose) running_ = false;
    if (ev.Type == platform::EventResize) resize = ev;
  }
  if (resize && !platform_->InSizeMove()) {
    if (resize->PhysicalWidth > 0 && resize->PhysicalHeight > 0) {
      renderLoop_->RequestResize(base::SaturatingCast<uint32_t>(resize->PhysicalWidth),
                                 base::SaturatingCast<uint32_t>(resize->PhysicalHeight));
    }
    if (onResize_) onResize_(resize->Width, resize->Height);
  }
  if (eventSource_ != nullptr) eventSource_->dispatchEndFrame();
  return !events.empty();
}

void App::renderFrameMultiThread() {
  auto [w, h] = platform_->PhysicalSize();
  if (w < 1 || h < 1) return;
  auto draw = onDraw_;
  double scale = platform_->ContentScale();
  (void)runOnRenderThread([this, draw = std::move(draw), scale] {
    if (auto size = renderLoop_->ConsumePendingResize()) renderer_->Resize(size->first, size->second);
    if (!renderer_->BeginFrame()) return;
    if (draw) {
      Context ctx(renderer_.get(), scale);
      draw(ctx);
    }
    renderer_->EndFrame();
  });
}

void App::modalFrameTick() {
  double dt = frameStep();
  inputState_->Update();
  if (onUpdate_) onUpdate_(dt);
  auto [w, h] = platform_->PhysicalSize();
  if (w > 0 && h > 0) {
    renderLoop_->RequestResize(base::SaturatingCast<uint32_t>(w), base::SaturatingCast<uint32_t>(h));
  }
  renderFrameMultiThread();
  platform_->SyncFrame();
}

void App::teardown() {
  if (renderThreadHung_) return;
  (void)runOnRenderThread([this] {
    renderer_->WaitForGPU();
    renderer_->DrainDeferredDestroys();
    resourceTracker* t = nullptr;
    {
      std::lock_guard lock(trackerMu_);
      t = tracker_.get();
    }
    if (t != nullptr) (void)t->CloseAll();
    if (onClose_) onClose_();
  });
  (void)runOnRenderThread([this] { renderer_->Destroy(); });
}

}  // namespace orvane
