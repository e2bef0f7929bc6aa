/*
 * Checks the backend registry, the process-wide logger and a few fixed error texts through their
 * public functions. The registry tests run on a fixture that swaps in an empty map and puts the
 * old one back, with a stub backend that has a variant but refuses to create instances. The logger
 * test changes global state and ends by resetting it.
 */
#include "strova/hal/hal.h"

#include <gtest/gtest.h>

namespace strova::hal {
namespace {

class StubBackend : public Backend {
 public:
  explicit StubBackend(proxel::Backend v) : variant_(v) {}
  base::Result<std::shared_ptr<Instance>> CreateInstance(const InstanceDescriptor*) override {
    return base::NewError("stub");
  }
  proxel::Backend Variant() const override { return variant_; }

 private:
  proxel::Backend variant_;
};

// Starts from an empty registry and puts the old one back.
class RegistryTest : public ::testing::Test {
 protected:
  // Backends can register themselves during static initialisation, so the map has to be emptied
  // for the counts below to hold.
  void SetUp() override { saved_ = detail::ExchangeRegistry({}); }
  void TearDown() override { (void)detail::ExchangeRegistry(std::move(saved_)); }
  detail::BackendMap saved_;
};

TEST_F(RegistryTest, LaterRegistrationReplacesSameVariant) {
  EXPECT_TRUE(AvailableBackends().empty());
  EXPECT_EQ(GetBackend(proxel::Backend::Vulkan), nullptr);

  auto first = std::make_shared<StubBackend>(proxel::Backend::Vulkan);
  auto second = std::make_shared<StubBackend>(proxel::Backend::Vulkan);
  auto gl = std::make_shared<StubBackend>(proxel::Backend::GL);
  RegisterBackend(first);
  RegisterBackend(gl);
  RegisterBackend(second);

  EXPECT_EQ(GetBackend(proxel::Backend::Vulkan), second);
  EXPECT_EQ(GetBackend(proxel::Backend::GL), gl);
  EXPECT_EQ(GetBackend(proxel::Backend::Empty), nullptr);
  // Three registrations leave two entries, since the second Vulkan one took the first one's place.
  EXPECT_EQ(AvailableBackends().size(), 2u);
}

TEST(LoggerTest, SilentByDefaultAndAfterReset) {
  EXPECT_FALSE(Logger()->Enabled(base::LogLevel::kError));
  SetLogger(std::make_shared<base::Logger>(
      base::NewTextHandler(std::cerr, base::LogLevel::kDebug)));
  EXPECT_TRUE(Logger()->Enabled(base::LogLevel::kDebug));
  SetLogger(nullptr);
  // ASSERT rather than EXPECT: a null logger must end the test before the next line dereferences
  // it.
  ASSERT_NE(Logger(), nullptr);
  EXPECT_FALSE(Logger()->Enabled(base::LogLevel::kError));
}

TEST(ErrorTest, FixedTexts) {
  EXPECT_EQ(ErrZeroArea.Message(), "hal: surface width and height must be non-zero");
  EXPECT_EQ(ErrDriverBug.Message(), "hal: driver bug detected (API spec violation)");
  EXPECT_EQ(NilDescriptorError("buffer descriptor", "Vulkan", "CreateBuffer").Message(),
            "BUG: buffer descriptor is nil in Vulkan.CreateBuffer \u2014 core validation gap");
}

}  // namespace
}  // namespace strova::hal
