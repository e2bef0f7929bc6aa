/*
 * Builds the default limits and the device descriptor that carries them. Both functions return a
 * fresh value, so a caller can raise a limit in its own copy without affecting others. The
 * descriptor takes its limits from DefaultLimits, so a number changed there reaches both.
 */
#include "proxel/records.h"

namespace proxel {

// Starts from all zeros and assigns each field in turn, so a field added to Limits stays 0 here
// until it gets its own line.
Limits DefaultLimits() {
  Limits l;
  l.MaxTextureDimension1D = 8192;
  l.MaxTextureDimension2D = 8192;
  l.MaxTextureDimension3D = 2048;
  l.MaxTextureArrayLayers = 256;
  l.MaxBindGroups = 4;
  l.MaxBindGroupsPlusVertexBuffers = 24;
  l.MaxBindingsPerBindGroup = 1000;
  l.MaxDynamicUniformBuffersPerPipelineLayout = 8;
  l.MaxDynamicStorageBuffersPerPipelineLayout = 4;
  l.MaxSampledTexturesPerShaderStage = 16;
  l.MaxSamplersPerShaderStage = 16;
  l.MaxStorageBuffersPerShaderStage = 8;
  l.MaxStorageTexturesPerShaderStage = 4;
  l.MaxUniformBuffersPerShaderStage = 12;
  l.MaxUniformBufferBindingSize = 65536;
  l.MaxStorageBufferBindingSize = uint64_t{128} << 20;  // 128 MiB
  l.MinUniformBufferOffsetAlignment = 256;
  l.MinStorageBufferOffsetAlignment = 256;
  l.MaxVertexBuffers = 8;
  l.MaxBufferSize = uint64_t{256} << 20;  // 256 MiB
  l.MaxVertexAttributes = 16;
  l.MaxVertexBufferArrayStride = 2048;
  l.MaxInterStageShaderVariables = 16;
  l.MaxColorAttachments = 8;
  l.MaxColorAttachmentBytesPerSample = 32;
  l.MaxComputeWorkgroupStorageSize = 16384;
  l.MaxComputeInvocationsPerWorkgroup = 256;
  l.MaxComputeWorkgroupSizeX = 256;
  l.MaxComputeWorkgroupSizeY = 256;
  l.MaxComputeWorkgroupSizeZ = 64;
  l.MaxComputeWorkgroupsPerDimension = 65535;
  l.MaxPushConstantSize = 0;
  l.MaxNonSamplerBindings = 1000000;
  return l;
}

DeviceDescriptor DefaultDeviceDescriptor() {
  DeviceDescriptor d;
  // Without this assignment the descriptor would ask for limits of zero.
  d.RequiredLimits = DefaultLimits();
  d.MemoryHints = MemoryHints::Performance;
  return d;
}

}  // namespace proxel
