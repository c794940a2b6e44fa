// Core operations of the start-up (registers, stacks, RAM init, CP15 and
// VFP set-up, IRQ mask), written in assembly in HL_sys_core.S.
#ifndef HL_SYS_CORE_H
#define HL_SYS_CORE_H

#include <cstdint>

extern "C" {
// Reset entry (HL_sys_startup.S): the whole start-up, then main.
[[noreturn]] void _c_int00(void);

// Clears r0-r12 and LR of every mode, copies CPSR into every SPSR, enables
// the VFP and clears its registers and FPSCR. Returns in the calling mode.
void _coreInitRegisters_(void);
// Sets the stack pointers of every mode and returns in System mode.
void _coreInitStackPointer_(void);
// Hardware initialisation of the CPU RAM (clears all of it, stacks included).
void _memInit_(void);
// PMCR.X: export the core's events to the event bus.
void _coreEnableEventBusExport_(void);
// SCTLR.VE: take IRQ handler addresses from the VIM.
void _coreEnableIrqVicOffset_(void);
// Invalidates and enables the instruction and data caches.
void _cacheEnable_(void);
// Clears / sets the CPSR I bit.
void _enable_IRQ_interrupt_(void);
void _disable_IRQ_interrupt_(void);
// CPSR as it is.
std::uint32_t _getCPSRValue_(void);
}

#endif // HL_SYS_CORE_H
