// Sample application: greets on SCI1, which the bootloader left running at
// 115200 baud, and returns to the bootloader (which then opens its menu).
#include <cstdint>

#include "HL_reg_map.h"

namespace {
const char GREETING[] = "Kestrel sample application\r\n";

void sendByte(std::uint8_t c)
{
    // TX empty: the previous character has left the port completely.
    while ((sciREG1->FLR & SCI_TX_EMPTY) == 0u) {
    }
    sciREG1->TD = c;
}
} // namespace

// Entered by a call from the bootloader in System mode, on its stack; a plain
// AAPCS function, so returning hands the processor back.
extern "C" void app_entry(void)
{
    for (const char *p = GREETING; *p != '\0'; ++p) {
        sendByte(static_cast<std::uint8_t>(*p));
    }
}
