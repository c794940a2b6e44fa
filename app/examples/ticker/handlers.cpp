// The ticker's interrupt handlers, reached through the VIM. They save only
// the core registers, so this file is compiled with -mgeneral-regs-only.
#include "ticker.h"

#include "kestrel_board.h"

volatile std::uint32_t ticks = 0;
volatile std::uint32_t tick_us = 0;
volatile std::uint32_t presses = 0;
volatile std::uint32_t pressed_at = 0;
volatile char rx[RX_SIZE];
volatile std::uint32_t rx_head = 0, rx_tail = 0;

extern "C" KESTREL_IRQ_HANDLER void tick_isr()
{
    kestrel_rti_tick_done();
    tick_us = kestrel_rti_us();
    const std::uint32_t t = ticks + 1;
    ticks = t;
    if (t % LED_TICKS == 0)
        kestrel_led(KESTREL_LED_A_PIN, (t / LED_TICKS) % 2);
}

extern "C" KESTREL_IRQ_HANDLER void console_isr()
{
    const int c = kestrel_console_received();
    if (c >= 0 && rx_head - rx_tail < RX_SIZE) {
        rx[rx_head % RX_SIZE] = static_cast<char>(c);
        rx_head = rx_head + 1;
    }
}

extern "C" KESTREL_IRQ_HANDLER void button_isr()
{
    if (kestrel_gio_pending_pin() == KESTREL_BUTTON_PIN + 1) {
        presses = presses + 1;
        pressed_at = ticks;
    }
}
