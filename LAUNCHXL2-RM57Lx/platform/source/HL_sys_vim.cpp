// Vectored interrupt manager set-up: every vector to one default handler,
// request n on channel n, every request an IRQ and masked.
#include "HL_sys_vim.h"

#include <cstdint>

#include "HL_reg_map.h"

namespace {
// Vector RAM: the phantom vector, then one entry per channel.
constexpr std::uint32_t VIM_RAM_ENTRIES = VIM_CHANNELS + 1u;
constexpr std::uint32_t VIM_REQ_WORDS = VIM_CHANNELS / 32u;
constexpr std::uint32_t CHANMAP_PER_REG = 4u;
static_assert(VIM_CHANNELS / CHANMAP_PER_REG == sizeof(vimBASE_t::CHANCTRL) / sizeof(std::uint32_t));

// CHANCTRL[i] maps channels 4i..4i+3 (most significant byte first) to the
// requests of the same number.
constexpr std::uint32_t identityChanctrl(std::uint32_t i)
{
    const std::uint32_t c = i * CHANMAP_PER_REG;
    return (c << 24) | ((c + 1u) << 16) | ((c + 2u) << 8) | (c + 3u);
}
static_assert(identityChanctrl(1u) == 0x04050607u);
} // namespace

extern "C" void vimDefaultHandler(void)
{
    for (;;) {
        asm volatile("" ::: "memory");
    }
}

extern "C" void vimInit(void)
{
    const std::uint32_t handler = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&vimDefaultHandler));
    for (std::uint32_t i = 0u; i < VIM_RAM_ENTRIES; ++i) {
        vimRAM[i] = handler;
    }
    for (std::uint32_t i = 0u; i < VIM_CHANNELS / CHANMAP_PER_REG; ++i) {
        vimREG->CHANCTRL[i] = identityChanctrl(i);
    }
    for (std::uint32_t i = 0u; i < VIM_REQ_WORDS; ++i) {
        vimREG->FIRQPR[i] = 0u;              // all IRQ
        vimREG->REQMASKCLR[i] = 0xFFFFFFFFu; // all masked
    }
}
