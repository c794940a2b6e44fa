// Operator menu on SCI1 and the busy-wait pause.
#ifndef BL_UART_H
#define BL_UART_H

#include <cstdint>

// The operator menu; does not return.
[[noreturn]] void UpdaterUART(void);

// Busy wait of exactly `delayval` loop passes; 0 returns at once.
void delay(std::uint32_t delayval);

#endif // BL_UART_H
