#include "strova/hal/vulkan/queue.h"

namespace strova::hal::vulkan {
namespace {
base::Error NotAvailable(std::string_view op) { return base::Errorf("vulkan: Queue.{} is not available", op); }
}  // namespace

base::Status Queue::Present(const std::shared_ptr<hal::Surface>&, const std::shared_ptr<SurfaceTexture>&) {
  return NotAvailable("Present");
}
base::Status Queue::ReadBuffer(const std::shared_ptr<hal::Buffer>&, uint64_t, std::span<uint8_t>) {
  return NotAvailable("ReadBuffer");
}
base::Status Queue::Submit(std::span<const std::shared_ptr<CommandBuffer>>, const std::shared_ptr<hal::Fence>&,
                           uint64_t) {
  return NotAvailable("Submit");
}
base::Status Queue::WriteBuffer(const std::shared_ptr<hal::Buffer>&, uint64_t, std::span<const uint8_t>) {
  return NotAvailable("WriteBuffer");
}
base::Status Queue::WriteTexture(const ImageCopyTexture*, std::span<const uint8_t>, const ImageDataLayout*,
                                 const Extent3D*) {
  return NotAvailable("WriteTexture");
}

}  // namespace strova::hal::vulkan
