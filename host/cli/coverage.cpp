// The coverage of a kestrel-board run: line tables first, the tracefile last.
#include "coverage.hpp"

#include "lcov.hpp"
#include "options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrel::cli {

// Loads the line tables at construction, so that an unreadable file stops the program before the
// board runs, and combines them with the gathered block counts when write() is called.
CoverageRun::CoverageRun(const Settings &s)
    : path_(s.coverage)
{
    if (!s.app.empty())
        tables_.push_back(coverage::LineTable::read(s.app));
    if (s.coverage_firmware) {
        if (s.firmware.empty())
            throw std::runtime_error("--coverage-firmware needs the bootloader's ELF file: the flash file's image has no "
                                     "line table (give --firmware ELF)");
        tables_.push_back(coverage::LineTable::read(s.firmware));
    }
}

void CoverageRun::write() const
{
    const std::string text = coverage::lcov_tracefile(tables_, counts_.blocks());
    std::FILE *f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error(path_ + ": " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose can change it: a short fwrite is reported with this value, a failed
    // close with the current errno. The file is closed in both cases.
    const int err = errno;
    if (std::fclose(f) != 0 || !written)
        throw std::runtime_error(path_ + ": " + std::strerror(written ? errno : err));
}

} // namespace kestrel::cli
