/* The few facts of the LAUNCHXL2-RM57L board an application under the Kestrel
   bootloader needs, as the bootloader leaves the board and as the virtual
   board models it: the console on SCI1, two user LEDs and the user button on
   GIO, a tick from the RTI and interrupt handlers through the VIM. C and C++. */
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

/* Console: SCI1, 115200 baud, 8 data bits, no parity, 2 stop bits, polled
   (its receive interrupt can be turned on, below); the bootloader leaves it running. printf, puts and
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

/* Interrupts. The bootloader leaves vectored IRQ on (SCTLR.VE): the core
   takes an IRQ handler's address straight from the VIM's vector RAM, so a
   handler is a function with KESTREL_IRQ_HANDLER that the application
   installs for its channel. A request stays until its source is cleared:
   a handler clears its source's flag. Channels of the board's sources
   (request n on channel n, as the bootloader leaves the VIM): */
#define KESTREL_IRQ_RTI_COMPARE0 2u /* compares 0..3 on 2..5 */
#define KESTREL_IRQ_GIO_HIGH 9u     /* GIO pins on the high level */
#define KESTREL_IRQ_SCI1_LEVEL0 13u /* SCI1's receive and transmit interrupts */
#define KESTREL_VIM_BASE 0xFFFFFE00u
#define KESTREL_VIM_RAM 0xFFF82000u /* the phantom vector, then channel n at + 4 (n + 1) */
#define KESTREL_VIM_REQMASKSET0 0x30u
#define KESTREL_VIM_REQMASKCLR0 0x40u
#define KESTREL_IRQ_HANDLER __attribute__((interrupt("IRQ")))

typedef void (*kestrel_irq_handler)(void);

/* The handler of a channel, and the channel enabled. */
static inline void kestrel_vim_install(uint32_t channel, kestrel_irq_handler handler)
{
    *kestrel_reg(KESTREL_VIM_RAM, 4u * (channel + 1u)) = (uint32_t)(uintptr_t)handler;
    *kestrel_reg(KESTREL_VIM_BASE, KESTREL_VIM_REQMASKSET0 + 4u * (channel / 32u)) = 1u << (channel % 32u);
}

/* The core's IRQ mask (CPSR I), and the wait for the next interrupt request
   (WFI: it ends on a request even while IRQ is masked). */
static inline void kestrel_irq_enable(void) { __asm__ volatile("cpsie i" ::: "memory"); }
static inline void kestrel_irq_disable(void) { __asm__ volatile("cpsid i" ::: "memory"); }
static inline void kestrel_wait_for_interrupt(void) { __asm__ volatile("dsb\n wfi" ::: "memory"); }

/* RTI: counter 0 counts RTICLK (VCLK, 75 MHz) in microseconds (RTICPUC0 =
   74); compare 0 requests every period. */
#define KESTREL_RTI_BASE 0xFFFFFC00u
#define KESTREL_RTICLK_HZ KESTREL_VCLK_HZ
#define KESTREL_RTI_GCTRL 0x00u
#define KESTREL_RTI_COMPCTRL 0x0Cu
#define KESTREL_RTI_FRC0 0x10u /* microseconds since the tick started */
#define KESTREL_RTI_UC0 0x14u
#define KESTREL_RTI_CPUC0 0x18u
#define KESTREL_RTI_COMP0 0x50u
#define KESTREL_RTI_UDCP0 0x54u
#define KESTREL_RTI_SETINTENA 0x80u
#define KESTREL_RTI_CLEARINTENA 0x84u
#define KESTREL_RTI_INTFLAG 0x88u

/* Starts a tick of `period_us` microseconds on compare 0 (its interrupt on). */
static inline void kestrel_rti_start_tick(uint32_t period_us)
{
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_GCTRL) = 0u;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_CPUC0) = KESTREL_RTICLK_HZ / 1000000u - 1u;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_UC0) = 0u;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_FRC0) = 0u;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_COMPCTRL) = 0u; /* compare 0 follows counter 0 */
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_COMP0) = period_us;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_UDCP0) = period_us;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_INTFLAG) = 1u;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_SETINTENA) = 1u;
    *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_GCTRL) = 1u; /* counter 0 on */
}

/* In the tick's handler: the request is done (compare 0's flag cleared). */
static inline void kestrel_rti_tick_done(void) { *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_INTFLAG) = 1u; }

/* Microseconds since the tick started (wraps after about 71 minutes). */
static inline uint32_t kestrel_rti_us(void) { return *kestrel_reg(KESTREL_RTI_BASE, KESTREL_RTI_FRC0); }

/* SCI1's receive interrupt on (1) or off (0); in its handler,
   kestrel_console_received takes the byte (which clears the request). */
#define KESTREL_SCI_SETINT 0x0Cu
#define KESTREL_SCI_CLEARINT 0x10u
static inline void kestrel_console_rx_interrupt(int on)
{
    *kestrel_reg(KESTREL_SCI1_BASE, on ? KESTREL_SCI_SETINT : KESTREL_SCI_CLEARINT) = KESTREL_SCI_RX_READY;
}
static inline int kestrel_console_received(void) { return kestrel_console_poll(); }

/* The button's interrupt: GIOA[7] with its pull-up, on the falling edge
   (pressed), on the high level (KESTREL_IRQ_GIO_HIGH). In the handler,
   kestrel_gio_pending_pin gives the pin + 1 of the request (the button: 8)
   and clears it; 0 when none. */
#define KESTREL_GIO_BASE 0xFFF7BC00u
#define KESTREL_GIO_INTDET 0x08u
#define KESTREL_GIO_POL 0x0Cu
#define KESTREL_GIO_ENASET 0x10u
#define KESTREL_GIO_LVLSET 0x18u
#define KESTREL_GIO_FLG 0x20u
#define KESTREL_GIO_OFF1 0x24u
static inline void kestrel_button_interrupt(void)
{
    const uint32_t pin = 1u << KESTREL_BUTTON_PIN;
    (void)kestrel_button_pressed(); /* its pull-up */
    *kestrel_reg(KESTREL_GIO_BASE, KESTREL_GIO_INTDET) &= ~pin;
    *kestrel_reg(KESTREL_GIO_BASE, KESTREL_GIO_POL) &= ~pin; /* falling */
    *kestrel_reg(KESTREL_GIO_BASE, KESTREL_GIO_LVLSET) = pin;
    *kestrel_reg(KESTREL_GIO_BASE, KESTREL_GIO_FLG) = pin;
    *kestrel_reg(KESTREL_GIO_BASE, KESTREL_GIO_ENASET) = pin;
}
static inline uint32_t kestrel_gio_pending_pin(void) { return *kestrel_reg(KESTREL_GIO_BASE, KESTREL_GIO_OFF1); }

#ifdef __cplusplus
}
#endif

#endif
