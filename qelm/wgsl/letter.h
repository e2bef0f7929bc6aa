// Unicode letter classification used by the lexer's identifier rule.
#pragma once

namespace qelm::wgsl::detail {

// Whether r is a Unicode letter (general category L).
bool IsLetter(char32_t r);

}  // namespace qelm::wgsl::detail
