/*
 * Builds the two stock error nodes and searches error chains. Errorf reaches WrapError, which
 * picks the node type by whether there are causes. Is and As both end up in Find, which walks the
 * chain depth first and tests a node before its causes.
 */
#include "base/error.h"

#include "base/panic.h"

namespace base {

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "errorString"; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorNode {
 public:
  // The message already holds the causes' text, formatted by Errorf, so Message() does not visit
  // them.
  WrappedError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override { return causes_; }
  std::string_view TypeName() const override { return "wrapError"; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

// Error chains are built by this process's own code, so they are shallow; the limit only
// keeps a malformed cyclic record from recursing without end.
constexpr int kMaxChainDepth = 1000;

// A non-null target selects comparison by node address and leaves match unused, so match may then
// be null; otherwise match decides.
const ErrorNode* Find(const Error& err, bool (*match)(const ErrorNode&), const ErrorNode* target,
                      int depth) {
  if (depth > kMaxChainDepth) return nullptr;
  const ErrorNode& node = err.Node();
  if (target != nullptr ? &node == target : match(node)) return &node;
  // Causes() returns copied handles that die with the loop; the found pointer stays valid because
  // the chain under err owns the same nodes.
  for (const Error& cause : node.Causes()) {
    if (const ErrorNode* found = Find(cause, match, target, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }

// Checked once here so that Node(), Message() and Causes() can dereference node_ without a test.
Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {
  if (!node_) Panic("base::Error made from a null node");
}

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

const Error& Sentinel(Error e) { return *new Error(std::move(e)); }  // never destroyed

namespace detail {

Error WrapError(std::string message, std::vector<Error> causes) {
  if (causes.empty()) return NewError(std::move(message));
  return MakeError<WrappedError>(std::move(message), std::move(causes));
}

const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode&)) {
  return Find(err, match, nullptr, 0);
}

}  // namespace detail

bool Is(const Error& err, const Error& target) {
  return Find(err, nullptr, &target.Node(), 0) != nullptr;
}

}  // namespace base
