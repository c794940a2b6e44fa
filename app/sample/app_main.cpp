// Sample application: greets on SCI1, which the bootloader left running at
// 115200 baud, and returns to the bootloader (which then opens its menu). It
// writes through the board header, without the C library, so its image stays
// small.
#include "kestrel_board.h"

int main()
{
    kestrel_console_write("Kestrel sample application\r\n");
    return 0;
}
