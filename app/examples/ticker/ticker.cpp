// An interrupt-driven application: a 1 kHz tick from the RTI on IRQ through
// the VIM, the LED on GIOB[6] toggled every 500 ms, a console line reader on
// SCI1's receive interrupt that answers each line, the button on a GIO
// interrupt, and WFI between interrupts (handlers.cpp).
#include "ticker.h"

#include "kestrel_board.h"

#include <cstdio>

namespace {

constexpr std::uint32_t REPORT_TICKS = 100;

// The next received character, or -1.
int next_char()
{
    kestrel_irq_disable();
    int c = -1;
    if (rx_tail != rx_head) {
        c = rx[rx_tail % RX_SIZE];
        rx_tail = rx_tail + 1;
    }
    kestrel_irq_enable();
    return c;
}

} // namespace

int main()
{
    std::printf("ticker: 1 kHz tick, LED every %u ms, type a line or press the button\n",
                static_cast<unsigned>(LED_TICKS));
    kestrel_vim_install(KESTREL_IRQ_RTI_COMPARE0, tick_isr);
    kestrel_vim_install(KESTREL_IRQ_SCI1_LEVEL0, console_isr);
    kestrel_vim_install(KESTREL_IRQ_GIO_HIGH, button_isr);
    kestrel_console_rx_interrupt(1);
    kestrel_button_interrupt();
    kestrel_led(KESTREL_LED_A_PIN, 0);
    kestrel_rti_start_tick(TICK_US);
    kestrel_irq_enable();

    std::uint32_t reported = 0, presses_seen = 0, length = 0;
    char line[RX_SIZE];
    for (;;) {
        kestrel_wait_for_interrupt();
        kestrel_irq_disable(); // the tick and its time as one
        const std::uint32_t t = ticks, us = tick_us;
        kestrel_irq_enable();
        if (t / REPORT_TICKS != reported) {
            reported = t / REPORT_TICKS;
            // Every tick on time: tick n at n milliseconds of the RTI's clock.
            std::printf("tick %lu at %lu us%s\n", static_cast<unsigned long>(t), static_cast<unsigned long>(us),
                        us == t * TICK_US ? "" : " (late)");
        }
        if (presses != presses_seen) {
            presses_seen = presses;
            std::printf("button pressed at tick %lu\n", static_cast<unsigned long>(pressed_at));
        }
        for (int c; (c = next_char()) >= 0;) {
            if (c == '\r' || c == '\n') {
                if (length > 0) {
                    line[length] = '\0';
                    std::printf("you typed \"%s\" at tick %lu\n", line, static_cast<unsigned long>(ticks));
                }
                length = 0;
            } else if (length + 1 < RX_SIZE) {
                line[length++] = static_cast<char>(c);
            }
        }
    }
}
