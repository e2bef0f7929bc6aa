/*
 * Checks that wrapped errors stay findable by identity and by type, and that Result and Status
 * carry either success or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace base {
namespace {

const Error ErrSentinel = NewError("store: not found");

class CreateError final : public ErrorNode {
 public:
  CreateError(std::string label, Error cause) : label(std::move(label)), cause(std::move(cause)) {}
  std::string Message() const override { return fmt::format("create {}: {}", label, cause); }
  // Without this override Is() would stop at a CreateError and not reach the sentinel beneath it.
  std::vector<Error> Causes() const override { return {cause}; }
  std::string_view TypeName() const override { return "CreateError"; }

  std::string label;
  Error cause;
};

TEST(ErrorTest, WrappedThroughThreeLevelsIsStillFound) {
  const Error typed = MakeError<CreateError>("buffer", ErrSentinel);
  const Error level2 = Errorf("device: {}", typed);
  // 7 is not an Error, so it is printed but not kept; level2 is the only cause.
  const Error level3 = Errorf("frame {}: {}", 7, level2);

  EXPECT_EQ(level3.Message(), "frame 7: device: create buffer: store: not found");
  EXPECT_TRUE(Is(level3, ErrSentinel));
  EXPECT_TRUE(Is(level3, typed));
  const CreateError* found = As<CreateError>(level3);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->label, "buffer");
  EXPECT_EQ(found->TypeName(), "CreateError");
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  const Error same_text = NewError("store: not found");
  EXPECT_FALSE(Is(same_text, ErrSentinel));
  // Wrapping keeps same_text's own node, which is still a different node from ErrSentinel's
  // despite the equal text.
  EXPECT_FALSE(Is(Errorf("x: {}", same_text), ErrSentinel));
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
  EXPECT_EQ(As<CreateError>(ErrSentinel), nullptr);
}

TEST(ErrorTest, EveryErrorArgumentIsKept) {
  const Error a = NewError("a");
  const Error b = NewError("b");
  const Error both = Errorf("{} and {}", a, b);
  EXPECT_EQ(both.Message(), "a and b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  EXPECT_EQ(both.Causes().size(), 2u);
  // With no Error argument Errorf makes a plain node, whose Causes() is empty.
  EXPECT_TRUE(Errorf("plain {}", 1).Causes().empty());
}

Result<int> Half(int v) {
  // The Error converts implicitly to a failed Result, as the int below converts to a successful
  // one.
  if (v % 2 != 0) return Errorf("half: {} is odd", v);
  return v / 2;
}

Status Check(bool ok) {
  if (!ok) return ErrSentinel;
  return Ok();
}

TEST(ErrorTest, ResultAndStatus) {
  auto ok = Half(8);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  auto bad = Half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "half: 3 is odd");
  EXPECT_TRUE(Check(true).has_value());
  Status s = Check(false);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrSentinel));
}

TEST(ErrorTest, PanicThrows) {
  EXPECT_THROW(Panic("boom"), PanicError);
  // A null node must fail at construction, since no Error may stand for "no error".
  EXPECT_THROW(Error(nullptr), PanicError);
}

}  // namespace
}  // namespace base
