// Creation-error records and descriptor validators.
//
// Every rule violation is a typed record with a numbered kind, the object's label and
// the values that broke the rule; callers test for the record and read its kind:
//
//   if (auto* e = base::As<CreateTextureError>(err)) {
//     if (e->Kind == CreateTextureErrorKind::MaxDimension) ...
//   }
//
// A HAL failure is carried as the record's wrapped cause (Unwrap). Labels print quoted;
// an empty label prints as "<unnamed>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxel/records.h"
#include "strova/hal/hal.h"

namespace strova::core {

// What every creation-error record carries besides its own values.
template <class K>
class CreationError : public base::ErrorNode {
 public:
  K Kind{};
  std::string Label;
  std::optional<base::Error> HALError;  // only for the HAL kind

  std::optional<base::Error> Unwrap() const { return HALError; }
  std::vector<base::Error> Causes() const override {
    if (HALError) return {*HALError};
    return {};
  }
};

enum class CreateBufferErrorKind : int64_t {
  ZeroSize = 0,
  MaxBufferSize = 1,
  EmptyUsage = 2,
  InvalidUsage = 3,
  MapReadWriteExclusive = 4,
  HAL = 5,
};

class CreateBufferError : public CreationError<CreateBufferErrorKind> {
 public:
  uint64_t RequestedSize = 0;
  uint64_t MaxSize = 0;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateBufferError"; }
};

enum class CreateTextureErrorKind : int64_t {
  ZeroDimension = 0,
  MaxDimension = 1,
  MaxArrayLayers = 2,
  InvalidMipLevelCount = 3,
  InvalidSampleCount = 4,
  MultisampleMipLevel = 5,
  MultisampleDimension = 6,
  MultisampleArrayLayers = 7,
  MultisampleStorageBinding = 8,
  EmptyUsage = 9,
  InvalidUsage = 10,
  InvalidFormat = 11,
  InvalidDimension = 12,
  HAL = 13,
};

class CreateTextureError : public CreationError<CreateTextureErrorKind> {
 public:
  uint32_t RequestedWidth = 0;
  uint32_t RequestedHeight = 0;
  uint32_t RequestedDepth = 0;
  uint32_t MaxDimension = 0;
  uint32_t RequestedMips = 0;
  uint32_t MaxMips = 0;
  uint32_t RequestedSamples = 0;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateTextureError"; }
};

enum class CreateSamplerErrorKind : int64_t {
  InvalidLodMinClamp = 0,
  InvalidLodMaxClamp = 1,
  InvalidAnisotropy = 2,
  AnisotropyRequiresLinearFiltering = 3,
  HAL = 4,
};

class CreateSamplerError : public CreationError<CreateSamplerErrorKind> {
 public:
  float LodMinClamp = 0.0f;
  float LodMaxClamp = 0.0f;
  uint16_t Anisotropy = 0;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateSamplerError"; }
};

enum class CreateShaderModuleErrorKind : int64_t { NoSource = 0, DualSource = 1, HAL = 2 };

class CreateShaderModuleError : public CreationError<CreateShaderModuleErrorKind> {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateShaderModuleError"; }
};

enum class CreateRenderPipelineErrorKind : int64_t {
  MissingVertexModule = 0,
  MissingVertexEntryPoint = 1,
  MissingFragmentModule = 2,
  MissingFragmentEntryPoint = 3,
  NoFragmentTargets = 4,
  TooManyColorTargets = 5,
  InvalidSampleCount = 6,
  HAL = 7,
};

class CreateRenderPipelineError : public CreationError<CreateRenderPipelineErrorKind> {
 public:
  uint32_t TargetCount = 0;
  uint32_t MaxTargets = 0;
  uint32_t SampleCount = 0;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateRenderPipelineError"; }
};

enum class CreateComputePipelineErrorKind : int64_t {
  MissingModule = 0,
  MissingEntryPoint = 1,
  HAL = 2,
};

class CreateComputePipelineError : public CreationError<CreateComputePipelineErrorKind> {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateComputePipelineError"; }
};

enum class CreateBindGroupLayoutErrorKind : int64_t {
  DuplicateBinding = 0,
  TooManyBindings = 1,
  HAL = 2,
};

class CreateBindGroupLayoutError : public CreationError<CreateBindGroupLayoutErrorKind> {
 public:
  uint32_t DuplicateBinding = 0;
  uint32_t BindingCount = 0;
  uint32_t MaxBindings = 0;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateBindGroupLayoutError"; }
};

enum class CreateBindGroupErrorKind : int64_t { MissingLayout = 0, HAL = 1 };

class CreateBindGroupError : public CreationError<CreateBindGroupErrorKind> {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateBindGroupError"; }
};

enum class CreateCommandEncoderErrorKind : int64_t { HAL = 0 };

class CreateCommandEncoderError : public CreationError<CreateCommandEncoderErrorKind> {
 public:
  std::string Message() const override;
  std::string_view TypeName() const override { return "*core.CreateCommandEncoderError"; }
};

// Makes a record of type T with its kind and label; `fill` sets the record's values.
template <class T, class Fill>
base::Error MakeCreationError(decltype(T::Kind) kind, std::string_view label, Fill&& fill) {
  auto e = std::make_shared<T>();
  e->Kind = kind;
  e->Label = std::string(label);
  fill(*e);
  return base::Error(std::move(e));
}

template <class T>
base::Error MakeCreationError(decltype(T::Kind) kind, std::string_view label) {
  return MakeCreationError<T>(kind, label, [](T&) {});
}

// Null when the descriptor is acceptable, else the first rule it breaks.
std::optional<base::Error> ValidateTextureDescriptor(const hal::TextureDescriptor* desc,
                                                     const proxel::Limits* limits);
// Why `object` ("texture", "texture view") labelled `label` may not be of `format` on a
// device created with `features`: the format needs a feature (RequiredFeature) that the
// device lacks. Null when it may.
std::optional<base::Error> ValidateFormatFeature(std::string_view object, const std::string& label,
                                                 proxel::TextureFormat format, proxel::Features features);

// A shader module's "enable" directive names an extension whose feature the device
// lacks: f16 needs ShaderF16. None when every extension it enables has its feature.
std::optional<base::Error> ValidateShaderExtensions(const std::string& label, const std::vector<std::string>& extensions,
                                                    proxel::Features features);
std::optional<base::Error> ValidateRenderPipelineDescriptor(
    const hal::RenderPipelineDescriptor* desc, const proxel::Limits* limits);
std::optional<base::Error> ValidateBindGroupLayoutDescriptor(
    const hal::BindGroupLayoutDescriptor* desc, const proxel::Limits* limits);

}  // namespace strova::core
