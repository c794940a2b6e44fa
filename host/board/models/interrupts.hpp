// Interrupts as wires: a source drives its request lines into the VIM, and
// the VIM drives the core's IRQ and FIQ inputs from what is pending, enabled
// and selected. A line stays as its source drives it until the source lowers
// it (a flag cleared), as on the device.
#pragma once

#include <cstdint>

namespace kestrel::board {

// The VIM's request inputs, numbered as the device's interrupt requests.
class RequestLines {
public:
    virtual ~RequestLines() = default;
    virtual void set_request(unsigned request, bool active) = 0;
};

// The core's interrupt inputs, driven by the VIM.
class CoreLines {
public:
    virtual ~CoreLines() = default;
    virtual void set_core_lines(bool irq, bool fiq) = 0;
};

// The device's request numbers of the modelled sources (channel n takes
// request n out of reset).
namespace request {
inline constexpr unsigned ESM_HIGH = 0;
inline constexpr unsigned RTI_COMPARE0 = 2; // compares 0..3 on 2..5
inline constexpr unsigned RTI_OVERFLOW0 = 6; // overflows 0 and 1 on 6 and 7
inline constexpr unsigned GIO_HIGH = 9;
inline constexpr unsigned SCI1_LEVEL0 = 13;
inline constexpr unsigned GIO_LOW = 23;
inline constexpr unsigned SCI1_LEVEL1 = 27;
} // namespace request

} // namespace kestrel::board
