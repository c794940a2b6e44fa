// The version text, with the revision written at build time.
#include "version.hpp"

#include "revision.h"

namespace kestrel {

namespace {
constexpr const char *VERSION = "1.0"; // the bootloader's version, as its menu shows it
} // namespace

std::string version_text(const std::string &program)
{
    return program + " " + VERSION + " (git " + KESTREL_GIT_REVISION + ")";
}

} // namespace kestrel
