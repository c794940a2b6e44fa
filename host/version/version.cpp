// The version text (KESTREL_VERSION from the build), with the revision written at build time.
#include "version.hpp"

#include "revision.h"

namespace kestrel {

std::string version_text(const std::string &program)
{
    return program + " " + KESTREL_VERSION + " (git " + KESTREL_GIT_REVISION + ")";
}

} // namespace kestrel
