// What the ticker's interrupt handlers share with its main loop.
#ifndef TICKER_H
#define TICKER_H

#include <cstdint>

constexpr std::uint32_t TICK_US = 1000;  // a 1 kHz tick
constexpr std::uint32_t LED_TICKS = 500; // the LED toggles every 500 ms
constexpr std::uint32_t RX_SIZE = 64;

extern volatile std::uint32_t ticks;
extern volatile std::uint32_t tick_us;    // the RTI's microseconds at the last tick
extern volatile std::uint32_t presses;
extern volatile std::uint32_t pressed_at; // the tick of the last press
// Received characters, from the receive interrupt to the main loop.
extern volatile char rx[RX_SIZE];
extern volatile std::uint32_t rx_head, rx_tail;

extern "C" void tick_isr();
extern "C" void console_isr();
extern "C" void button_isr();

#endif
