// SCI driver: polled set-up and send on SCI1 (LIN1 in SCI mode).
#ifndef HL_SCI_H
#define HL_SCI_H

#include <cstdint>

#include "HL_reg_map.h"
#include "HL_system.h"

// The console port.
#define SCI1 sciREG1

// Baud prescaler P for the internal clock: baud = VCLK / (16 * (P + 1)),
// P rounded to the nearest integer.
constexpr std::uint32_t sciPrescaler(std::uint32_t vclkHz, std::uint32_t baud)
{
    return (2u * vclkHz / (16u * baud) + 1u) / 2u - 1u;
}
constexpr std::uint32_t sciActualBaud(std::uint32_t vclkHz, std::uint32_t prescaler)
{
    return vclkHz / (16u * (prescaler + 1u));
}

constexpr std::uint32_t SCI_CONSOLE_BAUD = 115200u;
static_assert(sciPrescaler(VCLK_FREQ_HZ, SCI_CONSOLE_BAUD) == 40u, "divider 40 at VCLK 75 MHz");
static_assert(sciActualBaud(VCLK_FREQ_HZ, sciPrescaler(VCLK_FREQ_HZ, SCI_CONSOLE_BAUD)) * 100u >= SCI_CONSOLE_BAUD * 99u &&
                  sciActualBaud(VCLK_FREQ_HZ, sciPrescaler(VCLK_FREQ_HZ, SCI_CONSOLE_BAUD)) * 100u <= SCI_CONSOLE_BAUD * 101u,
              "console baud within 1 %");

// SCI1 out of reset: asynchronous, internal clock, 8 data bits, no parity,
// 2 stop bits, RX and TX pins functional and enabled, no interrupts.
void sciInit(void);
// Prescaler for `baud` from VCLK.
void sciSetBaudrate(sciBASE_t *sci, std::uint32_t baud);
// Sends `length` bytes, waiting for TXRDY before each; returns when the last is in TD.
void sciSend(sciBASE_t *sci, std::uint32_t length, std::uint8_t *data);

#endif // HL_SCI_H
