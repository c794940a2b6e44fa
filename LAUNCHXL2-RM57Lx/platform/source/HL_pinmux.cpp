// Pin multiplexing: every ball on its default function, which routes SCI1
// (LIN1 in SCI mode) RX and TX and leaves GIO port A on its pins.
#include "HL_pinmux.h"

#include "HL_reg_map.h"

static_assert(PINMUX_OUTPUT_REGS <= sizeof(iommBASE_t::PINMMR) / sizeof(std::uint32_t));

extern "C" void muxInit(void)
{
    // PINMMR writes are ignored unless the kicker registers hold the unlock keys.
    iommREG->KICK_REG0 = IOMM_KICK0_UNLOCK;
    iommREG->KICK_REG1 = IOMM_KICK1_UNLOCK;
    for (std::uint32_t i = 0u; i < PINMUX_OUTPUT_REGS; ++i) {
        iommREG->PINMMR[i] = PINMUX_DEFAULT_FUNCTIONS;
    }
    iommREG->KICK_REG0 = 0u;
    iommREG->KICK_REG1 = 0u;
}
