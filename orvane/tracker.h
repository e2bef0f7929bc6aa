// Objects that must be closed when the application ends (the canvas, for instance),
// closed in reverse order of registration during teardown.
//
//   resourceTracker t;
//   t.Track(MakeCloser(canvas), "");
//   ...
//   if (auto s = t.CloseAll(); !s) report(s.error());
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace orvane {

// Anything with `base::Status Close()`, held by shared ownership. Two closers are the same
// when they close the same object (identity of the most-derived object).
struct Closer {
  const void* identity = nullptr;
  std::shared_ptr<void> owner;
  std::function<base::Status()> close;

  explicit operator bool() const { return identity != nullptr && close != nullptr; }
};

template <class T>
concept Closable = requires(T& t) {
  { t.Close() } -> std::convertible_to<base::Status>;
};

template <Closable T>
Closer MakeCloser(const std::shared_ptr<T>& object) {
  if (object == nullptr) return {};
  const void* identity = object.get();
  if constexpr (std::is_polymorphic_v<T>) identity = dynamic_cast<const void*>(object.get());
  T* raw = object.get();
  return Closer{identity, object, [raw]() -> base::Status { return raw->Close(); }};
}

// Calls Close; a failure raised by unwinding instead of returned becomes the error
// "panic during Close: <what>".
base::Status safeClose(const Closer& closer);

class resourceTracker {
 public:
  // An empty closer is ignored. After CloseAll, the closer is closed at once.
  void Track(Closer closer, std::string label);
  // Removes the first record of the same object; order is not kept.
  void Untrack(const Closer& closer);
  template <Closable T>
  void Untrack(const std::shared_ptr<T>& object) {
    Untrack(MakeCloser(object));
  }
  // Closes everything, last registered first, without holding the lock; returns the
  // first error met. A second call does nothing.
  base::Status CloseAll();
  size_t size() const;

 private:
  struct trackedResource {
    Closer closer;
    std::string label;
  };
  mutable std::mutex mu_;
  std::vector<trackedResource> resources_;
  bool closed_ = false;
};

}  // namespace orvane
