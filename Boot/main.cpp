// Boot control: makes the RAM-resident flash code available, brings up the
// console, runs the autoboot window and hands over to the application or the menu.
#include "main.h"

#include "HL_gio.h"
#include "HL_reg_map.h"
#include "HL_sci.h"
#include "HL_sys_core.h"
#include "bl_config.h"
#include "bl_uart.h"
#include "sci_common.h"
#include "uartstdio.h"

// Linker symbols of the section flashAPI; their addresses are the values.
extern "C" std::uint8_t apiLoadStart[];
extern "C" std::uint8_t apiRunStart[];
extern "C" std::uint8_t apiLoadSize[];

std::uint32_t g_ulTransferAddress;
std::uint32_t g_pulUpdateSuccess[8] = {UPDATE_VALID_MARK, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
std::uint32_t g_ulUpdateStatusAddr = APP_STATUS_ADDRESS;
std::uint32_t g_ulUpdateBufferSize = sizeof(g_pulUpdateSuccess);
static_assert(sizeof(g_pulUpdateSuccess) == 32u, "the status block is eight words");

namespace {
constexpr std::uint32_t CPSR_IRQ_FIQ_MASK = 0xC0u;
constexpr std::uint32_t FORCE_UPDATE_PIN = 1u << 7;
constexpr std::uint32_t GIO_ALL_PINS = 0xFFu;

const unsigned char *text(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// A function of main's own rather than the library's memcpy, so that a
// debugger's `next` steps over the copy: gdb cannot unwind out of newlib's
// memcpy (it carries no frame information), and over a call it runs on to
// the return at once, where an inlined loop would be stepped pass by pass.
// The volatile store keeps the compiler from turning the loop into a memcpy call.
__attribute__((noinline)) void copy_flash_code(void)
{
    const std::uint8_t *from = apiLoadStart;
    volatile std::uint8_t *to = apiRunStart;
    const std::uintptr_t size = reinterpret_cast<std::uintptr_t>(apiLoadSize);
    for (std::uintptr_t i = 0u; i < size; ++i) {
        to[i] = from[i];
    }
}
} // namespace

void IntMasterIRQEnable(void)
{
    asm volatile("cpsie i" ::: "memory");
}

void IntMasterIRQDisable(void)
{
    asm volatile("cpsid i" ::: "memory");
}

unsigned int IntMasterStatusGet(void)
{
    std::uint32_t cpsr;
    asm volatile("mrs %0, cpsr" : "=r"(cpsr));
    return cpsr & CPSR_IRQ_FIQ_MASK;
}

std::uint32_t CheckGPIOForceUpdate(void)
{
    gioREG->GCR0 = 1u;
    gioREG->ENACLR = GIO_ALL_PINS;
    gioREG->LVLCLR = GIO_ALL_PINS;
    gioPORTA->DIR &= ~FORCE_UPDATE_PIN;    // input
    gioPORTA->PULDIS &= ~FORCE_UPDATE_PIN; // pull enabled
    gioPORTA->PSL |= FORCE_UPDATE_PIN;     // pull-up
    return ((gioPORTA->DIN & FORCE_UPDATE_PIN) == 0u) ? 1u : 0u;
}

int main(void)
{
    // The flash code must be in RAM before anything can call it.
    copy_flash_code();

    gioInit();
    sciInit();
    sciSetBaudrate(SCI1, SCI_CONSOLE_BAUD);
    _enable_IRQ_interrupt_(); // no source is enabled: nothing is taken

    uPrintf(text("Hit ENTER key to stop autoboot...\r\n\n"));
    const int key = UART_getChar(SCI1, AUTOBOOT_TIMEOUT_POLLS);
    // A region that does not begin with a vector table (erased, data) is declined
    // with one line: the menu follows.
    if (key < 0 && CheckApplicationPresent() != 0u) {
        uPrintf(text("Running Application Program\r\n"));
        IntMasterIRQDisable();
        g_ulTransferAddress = APP_START_ADDRESS;
        // ARM state: bit 0 of the address is clear. A returning application lands in the menu.
        reinterpret_cast<void (*)(void)>(g_ulTransferAddress)();
    }

    UpdaterUART();
    for (;;) {
        asm volatile("" ::: "memory");
    }
}
