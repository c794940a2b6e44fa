// Pin multiplexing of the start-up.
#ifndef HL_PINMUX_H
#define HL_PINMUX_H

#include <cstdint>

// Number of output-mux registers (PINMMR0 onward) muxInit writes.
constexpr std::uint32_t PINMUX_OUTPUT_REGS = 38u;
// Every ball of a PINMMR byte on its first (default) function.
constexpr std::uint32_t PINMUX_DEFAULT_FUNCTIONS = 0x01010101u;

// Unlocks the IOMM, routes the balls (SCI1 RX and TX among them), locks it.
extern "C" void muxInit(void);

#endif // HL_PINMUX_H
