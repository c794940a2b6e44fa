// GIO driver: the port set-up the bootloader starts with.
#include "HL_gio.h"

namespace {
constexpr std::uint32_t GIO_ALL_PINS = 0xFFu;
constexpr std::uint32_t PORTA_OUTPUTS = (1u << 3) | (1u << 4);
} // namespace

void gioInit(void)
{
    gioREG->GCR0 = 1u; // out of reset

    // Levels before directions, so the outputs come up high without a glitch.
    gioPORTA->DOUT = PORTA_OUTPUTS;
    gioPORTA->DIR = PORTA_OUTPUTS;
    gioPORTA->PDR = 0u;
    gioPORTA->PULDIS = 0u; // pulls on, pull-down (PSL 0)
    gioPORTA->PSL = 0u;

    gioPORTB->DOUT = 0u;
    gioPORTB->DIR = 0u;
    gioPORTB->PDR = 0u;
    gioPORTB->PULDIS = 0u;
    gioPORTB->PSL = 0u;

    // No interrupts: detection on one edge, low level, disabled, flags cleared.
    gioREG->INTDET = 0u;
    gioREG->POL = 0u;
    gioREG->LVLCLR = GIO_ALL_PINS;
    gioREG->ENACLR = GIO_ALL_PINS;
    gioREG->FLG = GIO_ALL_PINS;
}
