// Calls into the firmware: a function by address or symbol, with register
// and stack arguments, returning through the return page.
#include "board.hpp"

#include "board_internal.hpp"

namespace kestrel::board {

namespace {
constexpr std::uint32_t SYSTEM_STACK_TOP = 0x08001000u;
} // namespace

CallResult Board::call(std::string_view name, const std::vector<std::uint32_t> &args, Limits limits)
{
    return call(address_of(name), args, limits);
}

CallResult Board::call(std::uint32_t address, const std::vector<std::uint32_t> &args, Limits limits)
{
    uc_context *saved = nullptr;
    check(uc_context_alloc(uc_, &saved), "allocate a CPU context");
    check(uc_context_save(uc_, saved), "save the CPU context");

    const std::uint32_t thumb = (address & 1u) ? CPSR_T : 0u;
    set_cpsr((cpsr() & ~(CPSR_MODE | CPSR_T)) | static_cast<std::uint32_t>(Mode::System) | CPSR_I | CPSR_F | thumb);
    std::uint32_t sp = reg(13);
    if (sp < RAM_BASE + 0x100 || sp > RAM_BASE + RAM_SIZE)
        sp = SYSTEM_STACK_TOP;
    sp = (sp - 64u) & ~7u; // clear of whatever the caller keeps at its SP
    const std::size_t stacked = args.size() > 4 ? args.size() - 4 : 0;
    sp -= static_cast<std::uint32_t>((4 * stacked + 7) & ~std::size_t{7});
    for (std::size_t i = 0; i < stacked; ++i)
        write_u32(sp + static_cast<std::uint32_t>(4 * i), args[4 + i]);
    for (unsigned i = 0; i < 4; ++i)
        set_reg(i, i < args.size() ? args[i] : 0u);
    set_reg(13, sp);
    set_reg(14, RETURN_PAGE);
    set_reg(15, address & ~1u);

    CallResult result;
    result.run = run_until_pc(RETURN_PAGE, limits);
    result.r0 = reg(0);
    check(uc_context_restore(uc_, saved), "restore the CPU context");
    uc_context_free(saved);
    return result;
}

} // namespace kestrel::board
