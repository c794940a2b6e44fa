// Operator menu on SCI1 and the busy-wait pause.
#ifndef BL_UART_H
#define BL_UART_H

#include <cstdint>

// Entry address of menu item 3; set just before each call.
extern std::uint32_t JumpAddress;
// Lent to the YMODEM receiver by the download command.
extern unsigned char tab_1024[1024];

// The operator menu; does not return.
[[noreturn]] void UpdaterUART(void);
// Menu items 1, 2, 4 and 9.
void UART_Download(void);
void UART_Upload(void);
void get_software_Version(void);
void test_falsh_write(void);

// 1 when an application may be started: the word at APP_START_ADDRESS is a
// branch or a load of the PC, as a vector table begins. Otherwise prints one
// line that says why and returns 0.
std::uint32_t CheckApplicationPresent(void);

// Busy wait of exactly `delayval` loop passes; 0 returns at once.
void delay(std::uint32_t delayval);

#endif // BL_UART_H
