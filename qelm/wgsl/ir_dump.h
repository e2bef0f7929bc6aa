// A compact, deterministic text form of an IR module for golden tests: one line per
// type, constant, global, local, expression (with its stored type) and statement.
#pragma once

#include <string>

#include "qelm/ir/ir.h"

namespace qelm::wgsl::testing {

std::string DumpModule(const ir::Module& m);

}  // namespace qelm::wgsl::testing
