// Errors as values.
//
// An Error is a small immutable handle to an ErrorNode; it is always an error (there is
// no "nil" Error). Fixed conditions that callers test for are sentinel errors declared
// once and compared by identity with Is(); each is made by Sentinel and never destroyed, so
// that threads a program leaves running while it exits can still return and test them:
//
//   inline const base::Error& ErrNotFound = base::Sentinel(base::NewError("store: not found"));
//   if (base::Is(err, ErrNotFound)) { ... }
//
// Errorf formats a message; every Error argument is printed as its message and kept as
// a wrapped cause, so Is() and As<T>() still find it:
//
//   return base::Errorf("open {}: {}", base::Quote(path), err);
//
// Result<T> and Status are std::expected over Error, marked [[nodiscard]].
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error;

// One node of an error chain. Typed error records (with fields that callers inspect)
// derive from it and override Message() and, when they wrap errors, Causes().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  virtual std::vector<Error> Causes() const;
  // The record's type name, as "%T" prints it.
  virtual std::string_view TypeName() const { return "error"; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node);

  std::string Message() const { return node_->Message(); }
  const ErrorNode& Node() const { return *node_; }
  std::vector<Error> Causes() const { return node_->Causes(); }

  // Identity: two Errors are equal when they share one node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed message and no cause.
Error NewError(std::string message);

// The error, kept for the rest of the process: what a sentinel is bound to.
const Error& Sentinel(Error e);

// Makes an error node of type T (a subclass of ErrorNode) from the arguments.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

namespace detail {
Error WrapError(std::string message, std::vector<Error> causes);

template <class T>
void CollectCause(std::vector<Error>& causes, const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) causes.push_back(arg);
}
}  // namespace detail

// Formats a message with fmt; each Error argument prints as its message and is kept as
// a wrapped cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return detail::WrapError(std::move(message), std::move(causes));
}

// True when err or any error it wraps (depth first) is target, by identity.
bool Is(const Error& err, const Error& target);

// The first node of type T in err's chain (depth first), or null.
template <class T>
const T* As(const Error& err);

namespace detail {
const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode&));
}

template <class T>
const T* As(const Error& err) {
  const ErrorNode* node = detail::FindNode(
      err, [](const ErrorNode& n) { return dynamic_cast<const T*>(&n) != nullptr; });
  return static_cast<const T*>(node);
}

// std::expected over Error that cannot be ignored silently. An Error converts to a
// failed Result or Status, so "return base::Errorf(...)" works directly.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error err) : std::expected<T, Error>(std::unexpect, std::move(err)) {}  // NOLINT
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status() = default;
  Status(Error err) : std::expected<void, Error>(std::unexpect, std::move(err)) {}  // NOLINT
};

inline Status Ok() { return Status(); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
