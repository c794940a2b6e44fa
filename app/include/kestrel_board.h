/* The few facts of the LAUNCHXL2-RM57L board an application under the Kestrel
   bootloader needs, as the bootloader leaves the board and as the virtual
   board models it: the console on SCI1, two user LEDs and the user button on
   GIO. C and C++. */
#ifndef KESTREL_BOARD_H
#define KESTREL_BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the application is linked and entered. */
#define KESTREL_APP_START 0x00020020u

/* Clocks as the bootloader's start-up sets them. */
#define KESTREL_HCLK_HZ 150000000u
#define KESTREL_VCLK_HZ 75000000u

/* Console: SCI1, 115200 baud, 8 data bits, no parity, 2 stop bits, polled,
   no interrupts; the bootloader leaves it running. printf, puts and
   putchar reach it (a "\n" goes out as "\r\n"); getchar reads it. */
#define KESTREL_SCI1_BASE 0xFFF7E400u
#define KESTREL_SCI_FLR 0x1Cu /* flags */
#define KESTREL_SCI_RD 0x34u  /* receive data: reading takes the byte */
#define KESTREL_SCI_TD 0x38u  /* transmit data */
#define KESTREL_SCI_TX_READY 0x100u /* FLR: TD takes a byte */
#define KESTREL_SCI_RX_READY 0x200u /* FLR: a byte waits in RD */
#define KESTREL_CONSOLE_BAUD 115200u

/* GIO ports: DIR (1 output), DIN (pin levels), DOUT, DSET, DCLR. After the
   bootloader, port A pins 3 and 4 are outputs driven high and every other pin
   of ports A and B an input with pull-down. */
#define KESTREL_GIO_PORTA 0xFFF7BC34u
#define KESTREL_GIO_PORTB 0xFFF7BC54u
#define KESTREL_GIO_DIR 0x00u
#define KESTREL_GIO_DIN 0x04u
#define KESTREL_GIO_DSET 0x0Cu
#define KESTREL_GIO_DCLR 0x10u

/* The LaunchPad's user LEDs are on GIOB[6] and GIOB[7] (from its
   documentation: not checked on silicon here); the virtual board has no LEDs
   of its own and shows the pins as outputs. The button is GIOA[7], the
   bootloader's force-update pin: it reads low while pressed (kestrel-board
   --gpio-a7 low) and the pin needs its pull-up, which kestrel_button_pressed
   sets. */
#define KESTREL_LED_PORT KESTREL_GIO_PORTB
#define KESTREL_LED_A_PIN 6u
#define KESTREL_LED_B_PIN 7u
#define KESTREL_BUTTON_PORT KESTREL_GIO_PORTA
#define KESTREL_BUTTON_PIN 7u

static inline volatile uint32_t *kestrel_reg(uint32_t base, uint32_t offset)
{
    return (volatile uint32_t *)(uintptr_t)(base + offset);
}

/* One byte out on the console, waiting while the transmitter is full. Kept
   out of line, as is kestrel_console_write: gdb's next steps over a call at
   full speed, but through inlined code one instruction at a time, which for
   the wait on the transmitter is thousands of round trips a character.
   (Not `inline`: C warns about an inline function that may not be inlined;
   `unused` keeps a file that does not call it quiet.) */
static __attribute__((noinline, unused)) void kestrel_console_putc(char c)
{
    while ((*kestrel_reg(KESTREL_SCI1_BASE, KESTREL_SCI_FLR) & KESTREL_SCI_TX_READY) == 0u) {
    }
    *kestrel_reg(KESTREL_SCI1_BASE, KESTREL_SCI_TD) = (uint8_t)c;
}

/* A text out as it is (no line-end translation), without the C library. */
static __attribute__((noinline, unused)) void kestrel_console_write(const char *text)
{
    for (; *text != '\0'; ++text)
        kestrel_console_putc(*text);
}

/* The next received byte (0..255), or -1 when none is waiting. */
static inline int kestrel_console_poll(void)
{
    if ((*kestrel_reg(KESTREL_SCI1_BASE, KESTREL_SCI_FLR) & KESTREL_SCI_RX_READY) == 0u)
        return -1;
    return (int)(*kestrel_reg(KESTREL_SCI1_BASE, KESTREL_SCI_RD) & 0xFFu);
}

/* Makes the LED's pin an output and drives it: on (1) or off (0). */
static inline void kestrel_led(uint32_t pin, int on)
{
    *kestrel_reg(KESTREL_LED_PORT, on ? KESTREL_GIO_DSET : KESTREL_GIO_DCLR) = 1u << pin;
    *kestrel_reg(KESTREL_LED_PORT, KESTREL_GIO_DIR) |= 1u << pin;
}

/* Whether the user button is pressed (its pin reads low). */
static inline int kestrel_button_pressed(void)
{
    *kestrel_reg(KESTREL_BUTTON_PORT, 0x1Cu) |= 1u << KESTREL_BUTTON_PIN;  /* PSL: pull-up */
    *kestrel_reg(KESTREL_BUTTON_PORT, 0x18u) &= ~(1u << KESTREL_BUTTON_PIN); /* PULDIS: pull on */
    return (*kestrel_reg(KESTREL_BUTTON_PORT, KESTREL_GIO_DIN) & (1u << KESTREL_BUTTON_PIN)) == 0u;
}

#ifdef __cplusplus
}
#endif

#endif
