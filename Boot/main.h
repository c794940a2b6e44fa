// Boot module: the entry after the start-up, the RAM image of the
// application status block and the processor's interrupt-mask helpers.
#ifndef MAIN_H
#define MAIN_H

#include <cstdint>

// Entry address of the automatic start; set just before the call.
extern std::uint32_t g_ulTransferAddress;
// RAM image of the application status block: {UPDATE_VALID_MARK, address, size, 0 x5}.
extern std::uint32_t g_pulUpdateSuccess[8];
// Flash address and length of the application status block.
extern std::uint32_t g_ulUpdateStatusAddr;
extern std::uint32_t g_ulUpdateBufferSize;

// Clear / set the CPSR I bit.
void IntMasterIRQEnable(void);
void IntMasterIRQDisable(void);
// CPSR & 0xC0: bit 7 set when IRQ is masked, bit 6 when FIQ is.
unsigned int IntMasterStatusGet(void);

// 1 when the force-update pin (GIO port A bit 7, pulled up) reads low, else 0.
std::uint32_t CheckGPIOForceUpdate(void);

#endif // MAIN_H
