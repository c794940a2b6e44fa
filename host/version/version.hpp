// The host tools' version and the git revision they were built from, for
// their --version.
#pragma once

#include <string>

namespace kestrel {

// "PROGRAM 1.0 (git REVISION)"; the revision is "unknown" outside a git tree.
std::string version_text(const std::string &program);

} // namespace kestrel
