// SCI driver: polled set-up and send on SCI1 (LIN1 in SCI mode).
#include "HL_sci.h"

#include <cmath>

namespace {
constexpr std::uint32_t SCI_ALL_INTS = 0xFFFFFFFFu;
constexpr std::uint32_t SCI_FORMAT_8BIT = 8u - 1u; // character length - 1
} // namespace

void sciInit(void)
{
    sciREG1->GCR0 = 0u; // module reset
    sciREG1->GCR0 = 1u; // out of reset
    sciREG1->GCR1 &= ~SCI_GCR1_SWNRST; // hold in software reset while configuring

    // Asynchronous, internal clock, 2 stop bits, no parity, idle-line mode.
    sciREG1->GCR1 = SCI_GCR1_TIMING | SCI_GCR1_CLOCK | SCI_GCR1_STOP | SCI_GCR1_RXENA | SCI_GCR1_TXENA;
    sciREG1->BRS = sciPrescaler(VCLK_FREQ_HZ, SCI_CONSOLE_BAUD);
    sciREG1->FORMAT = SCI_FORMAT_8BIT;

    // RX and TX pins in SCI function; the rest of the pin control at rest.
    sciREG1->PIO0 = SCI_PIO_RX | SCI_PIO_TX;
    sciREG1->PIO1 = 0u;
    sciREG1->PIO3 = 0u;
    sciREG1->PIO6 = 0u;
    sciREG1->PIO7 = 0u;
    sciREG1->PIO8 = SCI_PIO_RX | SCI_PIO_TX; // pull-ups

    // Polled: every interrupt off and at level 0.
    sciREG1->CLEARINT = SCI_ALL_INTS;
    sciREG1->CLEARINTLVL = SCI_ALL_INTS;

    sciREG1->GCR1 |= SCI_GCR1_SWNRST; // ready
}

void sciSetBaudrate(sciBASE_t *sci, std::uint32_t baud)
{
    const double vclk = static_cast<double>(VCLK_FREQ_HZ);
    // baud = VCLK / (16 * (P + 1)), P rounded to the nearest integer.
    const double prescaler = std::floor(vclk / (16.0 * static_cast<double>(baud)) - 1.0 + 0.5);
    sci->BRS = static_cast<std::uint32_t>(prescaler) & 0x00FFFFFFu;
}

void sciSend(sciBASE_t *sci, std::uint32_t length, std::uint8_t *data)
{
    while (length > 0u) {
        while ((sci->FLR & SCI_TX_INT) == 0u) {
        }
        sci->TD = static_cast<std::uint32_t>(*data);
        ++data;
        --length;
    }
}
