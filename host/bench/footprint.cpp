// Flash footprint of the firmware image and the size of its RAM-resident
// flash code, from kestrel.elf's sections and symbols.
#include "bench.hpp"

#include "elf_image.hpp"
#include "harness.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

using namespace kestrel;

namespace {
constexpr double REFERENCE_FOOTPRINT = 0x8A80; // 35,456 bytes
constexpr double REFERENCE_API_SIZE = 0x11D8;  // 4,568 bytes
} // namespace

KESTREL_BENCH(footprint, "Firmware footprint in flash (kestrel.elf)")
{
    const board::ElfImage elf = board::ElfImage::load(test::require_firmware_file("kestrel.elf"));
    double total = 0;
    std::uint32_t end = 0;
    for (const board::Section &s : elf.sections()) {
        if (!s.loaded || s.load_address >= board::FlashFile::SIZE)
            continue; // not stored in flash (bss, stacks) or not program bits
        char at[32];
        std::snprintf(at, sizeof at, "stored at 0x%08X", s.load_address);
        report.figure("section " + s.name, s.size, "bytes", at);
        total += s.size;
        end = std::max(end, s.load_address + s.size);
    }
    report.figure("flash footprint (vectors, code, constants, flashAPI, data)", total, "bytes",
                  "reference 35456 (0x8A80)");
    report.figure("footprint against the reference", 100.0 * total / REFERENCE_FOOTPRINT, "%");
    report.figure("end of the stored image", end, "", "must stay below 131072 (0x20000)");
    const auto api = elf.find("apiLoadSize");
    if (!api)
        throw std::runtime_error("kestrel.elf has no symbol apiLoadSize");
    report.figure("apiLoadSize (stored flashAPI)", api->address, "bytes", "reference 4568 (0x11D8)");
    report.figure("apiLoadSize against the reference", 100.0 * api->address / REFERENCE_API_SIZE, "%");
}
