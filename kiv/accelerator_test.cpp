/*
 * Exercises the process-wide registries for the accelerator, the coverage filler and the logger,
 * using fakes that record how they are treated. The fakes draw nothing: they keep arguments, count
 * calls and, when given an event log, append "name:event" so that tests can compare the order of
 * calls. Because the registries are global, the fixture empties them before and after each test.
 * The earlier tests check ownership, order and forwarding on one thread; the last one runs readers
 * against writers and then counts closes.
 */
#include "kiv/accelerator.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// Records what the registry does to it, in order, into a shared event log.
class FakeAccelerator : public GPUAccelerator, public LoggerAware {
 public:
  // A null events turns logging off, which the concurrent test relies on: the vector has no lock.
  // With init_error set, Init fails with that very error.
  FakeAccelerator(std::string name, std::vector<std::string>* events = nullptr,
                  std::optional<base::Error> init_error = std::nullopt)
      : name_(std::move(name)), events_(events), init_error_(std::move(init_error)) {}

  // Reads the atomic count, as a reader may still ask this while another thread closes the
  // accelerator.
  bool CanAccelerate(AcceleratedOp) override { return closes == 0; }
  void Close() override {
    ++closes;
    // Calls back into the registry during Close. A registry that closed accelerators while holding
    // a non-recursive lock that Accelerator() also takes would hang here.
    installed_at_close = Accelerator();
    log("close");
  }
  base::Status FillPath(const GPURenderTarget&, const Path&, const Paint&) override {
    return ErrFallbackToCPU;
  }
  base::Status FillShape(const GPURenderTarget&, const DetectedShape&, const Paint&) override {
    return ErrFallbackToCPU;
  }
  base::Status Flush(const GPURenderTarget&) override { return base::Ok(); }
  base::Status Init() override {
    // Logged before the error is returned, so a failed Init leaves its event too.
    log("init");
    if (init_error_) return *init_error_;
    return base::Ok();
  }
  std::string Name() const override { return name_; }
  base::Status StrokePath(const GPURenderTarget&, const Path&, const Paint&) override {
    return ErrFallbackToCPU;
  }
  base::Status StrokeShape(const GPURenderTarget&, const DetectedShape&, const Paint&) override {
    return ErrFallbackToCPU;
  }
  void SetLogger(std::shared_ptr<base::Logger> l) override {
    logger = std::move(l);
    log("logger");
  }

  std::atomic<int> closes = 0;
  // What the registry returned while Close ran: the successor after a replacement, null after
  // CloseAccelerator.
  std::shared_ptr<GPUAccelerator> installed_at_close;
  std::shared_ptr<base::Logger> logger;

 private:
  void log(const std::string& what) {
    if (events_) events_->push_back(name_ + ":" + what);
  }

  std::string name_;
  // Not owned, may be null. It must outlive the registration, since closing writes to it.
  std::vector<std::string>* events_;
  std::optional<base::Error> init_error_;
};

// Adds the optional interfaces that FakeAccelerator lacks, so one test can compare an accelerator
// with them to one without.
class CapableAccelerator : public FakeAccelerator,
                           public DeviceProviderAware,
                           public DirectRenderCapable,
                           public SurfaceTargetAware,
                           public FrameAware {
 public:
  CapableAccelerator() : FakeAccelerator("capable") {}
  base::Status SetDeviceProvider(std::shared_ptr<hessel::DeviceProvider> p) override {
    // Stored before failing, so a test can see both that the provider arrived and that the error
    // came back.
    provider = std::move(p);
    return base::NewError("no device today");
  }
  bool CanRenderDirect() override { return true; }
  void SetSurfaceTarget(std::any view, uint32_t w, uint32_t h) override {
    surface_view = std::move(view);
    surface_w = w;
    surface_h = h;
  }
  void BeginFrame() override { ++frames; }

  std::shared_ptr<hessel::DeviceProvider> provider;
  std::any surface_view;
  uint32_t surface_w = 0, surface_h = 0;
  int frames = 0;
};

class FakeProvider : public hessel::DeviceProvider {
 public:
  hessel::Adapter Adapter() const override { return {}; }
  hessel::Device Device() const override { return {}; }
  hessel::Queue Queue() const override { return {}; }
  proxel::TextureFormat SurfaceFormat() const override { return {}; }
};

class FakeFiller : public CoverageFiller {
 public:
  void FillCoverage(const Path&, int64_t, int64_t, FillRule,
                    const CoverageCallback& cb) override {
    // One callback with fixed values, whatever the path, size or rule.
    cb(1, 2, 255);
  }
};

// Each test starts and ends with empty registries and the silent logger.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    CloseAccelerator();
    RegisterCoverageFiller(nullptr);
    SetLogger(nullptr);
  }

  // Outlives the accelerators that TearDown closes.
  std::vector<std::string> events;
};

TEST_F(RegistryTest, RejectedRegistrationsKeepThePrevious) {
  auto a = std::make_shared<FakeAccelerator>("a", &events);
  ASSERT_TRUE(RegisterAccelerator(a));

  auto st = RegisterAccelerator(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "kiv: accelerator must not be nil");
  EXPECT_EQ(Accelerator(), a);

  const base::Error boom = base::NewError("boom");
  auto bad = std::make_shared<FakeAccelerator>("bad", &events, boom);
  st = RegisterAccelerator(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);  // unchanged, not wrapped
  EXPECT_EQ(Accelerator(), a);
  // No "bad:logger": the logger is handed over only once Init has succeeded.
  EXPECT_EQ(events, (std::vector<std::string>{"a:init", "a:logger", "bad:init"}));
  EXPECT_EQ(a->closes, 0);
  // A rejected accelerator is not closed by the registry, even though its Init ran.
  EXPECT_EQ(bad->closes, 0);
}

TEST_F(RegistryTest, ReplacingClosesThePreviousOnceAfterInstalling) {
  auto a = std::make_shared<FakeAccelerator>("a", &events);
  auto b = std::make_shared<FakeAccelerator>("b", &events);
  ASSERT_TRUE(RegisterAccelerator(a));
  std::shared_ptr<GPUAccelerator> held = Accelerator();  // a caller still using a
  ASSERT_TRUE(RegisterAccelerator(b));

  // The old accelerator is closed last, after the new one is initialised and has its logger.
  EXPECT_EQ(events, (std::vector<std::string>{"a:init", "a:logger", "b:init", "b:logger",
                                              "a:close"}));
  EXPECT_EQ(a->installed_at_close, b);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(held->Name(), "a");  // still alive for its holder
  EXPECT_EQ(b->logger, Logger());

  // Only the absence of a close is checked here; whether Init runs again is left open, as the
  // events are compared earlier.
  ASSERT_TRUE(RegisterAccelerator(b));  // the installed one again: not closed
  EXPECT_EQ(b->closes, 0);

  CloseAccelerator();
  EXPECT_EQ(Accelerator(), nullptr);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(b->installed_at_close, nullptr);
  CloseAccelerator();  // nothing registered: nothing happens
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

TEST_F(RegistryTest, CapabilityFunctions) {
  EXPECT_FALSE(AcceleratorCanRenderDirect());
  // With nothing registered to take the provider, the call still succeeds.
  EXPECT_TRUE(SetAcceleratorDeviceProvider(std::make_shared<FakeProvider>()));
  SetAcceleratorSurfaceTarget(std::any(1), 2, 3);
  BeginAcceleratorFrame();

  // Lacking the optional interfaces gives the same answers as having no accelerator.
  ASSERT_TRUE(RegisterAccelerator(std::make_shared<FakeAccelerator>("plain")));
  EXPECT_FALSE(AcceleratorCanRenderDirect());
  EXPECT_TRUE(SetAcceleratorDeviceProvider(std::make_shared<FakeProvider>()));
  SetAcceleratorSurfaceTarget(std::any(1), 2, 3);
  BeginAcceleratorFrame();

  auto c = std::make_shared<CapableAccelerator>();
  ASSERT_TRUE(RegisterAccelerator(c));
  EXPECT_TRUE(AcceleratorCanRenderDirect());
  auto provider = std::make_shared<FakeProvider>();
  auto st = SetAcceleratorDeviceProvider(provider);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no device today");
  // The accelerator did receive the provider, although the call reported failure.
  EXPECT_EQ(c->provider, provider);
  SetAcceleratorSurfaceTarget(std::any(42), 640, 480);
  EXPECT_EQ(std::any_cast<int>(c->surface_view), 42);
  EXPECT_EQ(c->surface_w, 640u);
  EXPECT_EQ(c->surface_h, 480u);
  BeginAcceleratorFrame();
  BeginAcceleratorFrame();
  // The two frames begun before c was registered do not count.
  EXPECT_EQ(c->frames, 2);
}

TEST_F(RegistryTest, CoverageFillerIsReplacedWithoutNotice) {
  EXPECT_EQ(GetCoverageFiller(), nullptr);
  auto f = std::make_shared<FakeFiller>();
  RegisterCoverageFiller(f);
  EXPECT_EQ(GetCoverageFiller(), f);
  auto g = std::make_shared<FakeFiller>();
  RegisterCoverageFiller(g);
  EXPECT_EQ(GetCoverageFiller(), g);
  // The count is 1 because the registry released its reference on replacement, and the temporary
  // returned by GetCoverageFiller() was gone at the end of its statement.
  EXPECT_EQ(f.use_count(), 1);  // dropped by the registry, nothing else
}

TEST_F(RegistryTest, LoggerIsSilentUntilReplaced) {
  std::shared_ptr<base::Logger> silent = Logger();
  ASSERT_NE(silent, nullptr);
  for (auto level : {base::LogLevel::kDebug, base::LogLevel::kInfo, base::LogLevel::kWarn,
                     base::LogLevel::kError}) {
    EXPECT_FALSE(silent->Enabled(level));
  }
  // Its output is discarded; the test compares only which logger object is in use.
  auto custom = std::make_shared<base::Logger>(base::NewDiscardHandler());
  SetLogger(custom);
  EXPECT_EQ(Logger(), custom);
  auto a = std::make_shared<FakeAccelerator>("a");
  ASSERT_TRUE(RegisterAccelerator(a));
  EXPECT_EQ(a->logger, custom);
  SetLogger(nullptr);
  EXPECT_FALSE(Logger()->Enabled(base::LogLevel::kError));
}

// Readers use whatever accelerator they got while writers replace and close it. Run
// under the sanitizer build; every accelerator must end up closed exactly once.
TEST_F(RegistryTest, ConcurrentUseAndReplacement) {
  constexpr int kWriters = 3, kReaders = 4, kRounds = 300;
  std::mutex mu;
  // Keeps every accelerator alive to the end, 3 x 300 = 900 of them, so their close counts can be
  // read. Guarded by mu.
  std::vector<std::shared_ptr<FakeAccelerator>> made;
  std::atomic<bool> stop = false;

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The copied pointer keeps the accelerator alive through both calls, even if a writer
        // replaces and closes it in between.
        if (std::shared_ptr<GPUAccelerator> a = Accelerator()) {
          (void)a->CanAccelerate(AcceleratedOp::Fill);
          (void)a->Name();
        }
        (void)AcceleratorCanRenderDirect();
        BeginAcceleratorFrame();
        if (auto f = GetCoverageFiller()) {
          f->FillCoverage(Path(), 1, 1, FillRule::NonZero, [](int64_t, int64_t, uint8_t) {});
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        auto a = std::make_shared<FakeAccelerator>("w" + std::to_string(w));
        {
          // Held for the push only, so that the registrations themselves can overlap.
          std::lock_guard lock(mu);
          made.push_back(a);
        }
        ASSERT_TRUE(RegisterAccelerator(a));
        // Even rounds remove the filler and odd rounds install one, so readers meet both cases.
        RegisterCoverageFiller(r % 2 ? std::make_shared<FakeFiller>() : nullptr);
        // Rounds 0, 7, ..., 294. This may close an accelerator that another writer has just
        // registered.
        if (r % 7 == 0) CloseAccelerator();
      }
    });
  }
  // Writers are joined before stop is set, so readers are not told to finish while replacements
  // are still going on.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  // Round 299 closes nothing (299 % 7 is 5), so an accelerator may still be installed and would
  // otherwise count 0.
  CloseAccelerator();
  // A count of 0 would mean one was dropped without a close, 2 that two threads closed the same
  // one.
  for (const auto& a : made) EXPECT_EQ(a->closes, 1);
}

}  // namespace
}  // namespace kiv
