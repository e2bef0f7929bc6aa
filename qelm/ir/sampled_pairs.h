// Which textures and samplers a module's sampling calls read together, by binding. Back
// ends that bind a sampler per texture, or that must treat a sampler by the textures it
// filters, ask this of the lowered module.
//
//   for (const ir::SampledPair& p : ir::SampledPairs(module)) {
//     if (p.Dim == ir::ImageDimension::Dim1D) ...
//   }
#pragma once

#include <vector>

#include "qelm/ir/ir.h"

namespace qelm::ir {

struct SampledPair {
  ResourceBinding Texture{};
  ResourceBinding Sampler{};
  ImageDimension Dim{};  // the texture's
  friend bool operator==(const SampledPair&, const SampledPair&) = default;
};

// Every texture and sampler that a sampling or gathering call of the module reads together,
// once each, in the order the calls are met. A texture or sampler handed to a function as
// a parameter stands for each global that a call of the function passes there, so a pair
// may appear that no single call makes; a value of no binding (none in valid modules) is
// left out.
std::vector<SampledPair> SampledPairs(const Module& module);

}  // namespace qelm::ir
