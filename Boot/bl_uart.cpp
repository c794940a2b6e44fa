// Operator menu on SCI1 and the busy-wait pause.
#include "bl_uart.h"

#include "HL_sci.h"
#include "sci_common.h"

// Placeholder until the menu exists: keeps reading keys and ignores them.
void UpdaterUART(void)
{
    for (;;) {
        (void)UART_getKey(SCI1);
    }
}

void delay(std::uint32_t delayval)
{
    // Test, then decrement; the empty asm hides the counter from the optimiser,
    // so the loop makes exactly delayval passes.
    while (delayval-- != 0u) {
        asm volatile("" : "+r"(delayval));
    }
}
