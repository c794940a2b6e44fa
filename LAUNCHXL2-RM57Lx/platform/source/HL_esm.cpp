// Error signalling module: group-3 check and set-up of the start-up.
#include "HL_esm.h"

#include "HL_reg_map.h"

namespace {
constexpr std::uint32_t ALL_CHANNELS = 0xFFFFFFFFu;
constexpr std::uint32_t ESM_GROUP1 = 0u;
constexpr std::uint32_t ESM_GROUP2 = 1u;
constexpr std::uint32_t ESM_GROUP3 = 2u;
constexpr std::uint32_t ESM_EKR_NORMAL = 0x0u;
} // namespace

extern "C" std::uint32_t esmGroup3Status(void)
{
    return esmREG->SR1[ESM_GROUP3];
}

extern "C" void esmGroup3Notification(std::uint32_t status)
{
    (void)status;
    for (;;) {
        asm volatile("" ::: "memory");
    }
}

extern "C" void esmInit(void)
{
    // No channel drives the error pin or raises an interrupt (all low level).
    esmREG->DEPAPR1 = ALL_CHANNELS;
    esmREG->IEPCR4 = ALL_CHANNELS;
    esmREG->IEPCR7 = ALL_CHANNELS;
    esmREG->IECR1 = ALL_CHANNELS;
    esmREG->IECR4 = ALL_CHANNELS;
    esmREG->IECR7 = ALL_CHANNELS;
    esmREG->ILCR1 = ALL_CHANNELS;
    esmREG->ILCR4 = ALL_CHANNELS;
    esmREG->ILCR7 = ALL_CHANNELS;
    // Forget group 1 and 2 errors recorded before this start (write 1 to clear).
    for (std::uint32_t g = ESM_GROUP1; g <= ESM_GROUP2; ++g) {
        esmREG->SR1[g] = ALL_CHANNELS;
        esmREG->SR4[g] = ALL_CHANNELS;
        esmREG->SR7[g] = ALL_CHANNELS;
    }
    esmREG->SSR2 = ALL_CHANNELS;
    esmREG->EKR = ESM_EKR_NORMAL;
}
