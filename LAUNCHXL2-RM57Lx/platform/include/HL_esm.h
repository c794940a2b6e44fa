// Error signalling module: the group-3 check of the start-up and its set-up.
#ifndef HL_ESM_H
#define HL_ESM_H

#include <cstdint>

extern "C" {
// Group-3 error status (non-zero: a severe error was recorded before reset).
std::uint32_t esmGroup3Status(void);
// Stops the processor: a group-3 error was recorded.
[[noreturn]] void esmGroup3Notification(std::uint32_t status);
// No error-pin actions, no interrupts, recorded group 1 and 2 errors cleared.
void esmInit(void);
}

#endif // HL_ESM_H
