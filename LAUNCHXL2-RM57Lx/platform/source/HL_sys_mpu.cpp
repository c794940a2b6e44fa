// Memory protection unit: flash read-only and executable, RAM read-write and
// executable (both normal, not cached), peripheral frames device and never
// executed; every other region disabled; background region for the rest.
#include "HL_sys_mpu.h"

#include <cstdint>

namespace {

constexpr std::uint32_t MPU_REGIONS = 16u;

// DRACR fields.
constexpr std::uint32_t MPU_XN = 1u << 12;
constexpr std::uint32_t MPU_AP_RO = 6u << 8;         // read-only, privileged and user
constexpr std::uint32_t MPU_AP_RW = 3u << 8;         // read-write, privileged and user
constexpr std::uint32_t MPU_NORMAL_NONCACHED = 1u << 3; // TEX 001, C 0, B 0
constexpr std::uint32_t MPU_DEVICE_SHARED = 1u << 0;    // TEX 000, C 0, B 1

// DRSR: size 2^(N+1) bytes as N in bits 1..5, enable in bit 0.
constexpr std::uint32_t mpuSizeCode(std::uint32_t log2Size) { return ((log2Size - 1u) << 1) | 1u; }

// SCTLR bits.
constexpr std::uint32_t SCTLR_M  = 1u << 0;  // MPU on
constexpr std::uint32_t SCTLR_BR = 1u << 17; // background region for privileged accesses

struct MpuRegion {
    std::uint32_t base;
    std::uint32_t log2Size;
    std::uint32_t access;
};

constexpr MpuRegion REGIONS[] = {
    {0x00000000u, 22u, MPU_AP_RO | MPU_NORMAL_NONCACHED},          // flash, 4 MiB
    {0x08000000u, 19u, MPU_AP_RW | MPU_NORMAL_NONCACHED},          // RAM, 512 KiB
    {0xFC000000u, 26u, MPU_XN | MPU_AP_RW | MPU_DEVICE_SHARED},    // peripheral frames, 64 MiB
};

constexpr bool regionsValid()
{
    for (const MpuRegion &r : REGIONS) {
        if (r.log2Size < 5u || r.log2Size > 32u) {
            return false;
        }
        const std::uint64_t size = std::uint64_t{1} << r.log2Size;
        if ((r.base % size) != 0u || r.base + size > (std::uint64_t{1} << 32)) {
            return false;
        }
    }
    return true;
}
static_assert(regionsValid(), "MPU regions are aligned to their size");
static_assert(sizeof(REGIONS) / sizeof(REGIONS[0]) <= MPU_REGIONS);

inline std::uint32_t readSctlr()
{
    std::uint32_t v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}

inline void writeSctlr(std::uint32_t v)
{
    asm volatile("dsb\n\tmcr p15, 0, %0, c1, c0, 0\n\tisb" ::"r"(v) : "memory");
}

inline void writeRegion(std::uint32_t number, std::uint32_t base, std::uint32_t sizeEnable, std::uint32_t access)
{
    asm volatile("mcr p15, 0, %0, c6, c2, 0\n\t" // RGNR
                 "mcr p15, 0, %1, c6, c1, 0\n\t" // DRBAR
                 "mcr p15, 0, %3, c6, c1, 4\n\t" // DRACR
                 "mcr p15, 0, %2, c6, c1, 2"     // DRSR
                 ::"r"(number), "r"(base), "r"(sizeEnable), "r"(access)
                 : "memory");
}

} // namespace

extern "C" void _mpuInit_(void)
{
    writeSctlr(readSctlr() & ~SCTLR_M);
    constexpr std::uint32_t used = sizeof(REGIONS) / sizeof(REGIONS[0]);
    for (std::uint32_t n = 0u; n < MPU_REGIONS; ++n) {
        if (n < used) {
            writeRegion(n, REGIONS[n].base, mpuSizeCode(REGIONS[n].log2Size), REGIONS[n].access);
        } else {
            writeRegion(n, 0u, 0u, MPU_XN); // disabled
        }
    }
    asm volatile("isb" ::: "memory");
    writeSctlr(readSctlr() | SCTLR_BR | SCTLR_M);
}
