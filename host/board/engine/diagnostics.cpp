// Warnings, and the descriptions of addresses and bad accesses in stops.
#include "diagnostics.hpp"

#include "app_image.hpp"
#include "arm_access.hpp"
#include "engine_regs.hpp"
#include "hex_text.hpp"
#include "machine.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kestrel::board {

namespace {
constexpr std::size_t MAX_WARNINGS = 1000;
} // namespace

void Diagnostics::warn(const std::string &what)
{
    if (warnings_.size() < MAX_WARNINGS)
        warnings_.push_back(what); // a loop of bad accesses must not fill the memory
    // Only the kept list is capped: warnings past MAX_WARNINGS still reach the sink or stderr.
    if (options_.warn)
        options_.warn(what);
    else
        std::fprintf(stderr, "board: warning: %s\n", what.c_str());
}

// Tries the application's table first, then the firmware's; with no symbol from either, the result
// is the bare hex address.
std::string Diagnostics::where(std::uint32_t a) const
{
    std::optional<Symbol> sym;
    if (app_symbols_) {
        sym = app_symbols_->at(a);
        const bool app_region = a >= APP_IMAGE_START && a < APP_IMAGE_END;
        // Bit 0 of a symbol's address is the Thumb flag, so it is cleared before subtracting. With
        // a symbol at 0x101 of size 0x10, 0x10F is inside (0xF) and 0x110 is not (0x10). Outside
        // the application's region a symbol of size 0 is dropped too.
        if (sym && !app_region && !(sym->size != 0 && a - (sym->address & ~1u) < sym->size))
            sym.reset(); // a label of the application's below an address of the bootloader's
    }
    // With application symbols set, an address in the application's region that they don't name
    // stays unnamed instead of getting a label from the firmware's table.
    if (!sym && symbols_ && !(app_symbols_ && a >= APP_IMAGE_START && a < APP_IMAGE_END))
        sym = symbols_->at(a);
    std::string w = hex(a);
    if (sym) {
        int status = -1;
        // Demangling fails for plain C names, which are then printed as they stand. The buffer
        // returned is malloc'ed, hence the free below, which accepts null.
        char *plain = abi::__cxa_demangle(sym->name.c_str(), nullptr, nullptr, &status);
        std::ostringstream o;
        o << " (" << (status == 0 && plain != nullptr ? plain : sym->name.c_str()) << "+0x" << std::hex
          << (a - (sym->address & ~1u)) << ")";
        std::free(plain);
        w += o.str();
    }
    return w;
}

std::string Diagnostics::describe_access(const char *kind, std::uint32_t address, unsigned size, std::uint64_t value,
                                         bool is_write)
{
    std::string s =
        std::string(kind) + " of " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + " at " + hex(address);
    if (is_write)
        s += " (value " + hex(value, 2 * static_cast<int>(size)) + ")";
    std::optional<std::uint32_t> pc;
    const Cpu &cpu = machine_.cpu();
    const std::uint32_t block = static_cast<std::uint32_t>(machine_.clock().last_block());
    // A failed fetch is its own PC. Otherwise the last block is searched, in ARM state only; in
    // Thumb state `pc` stays empty and the text names the block.
    if (std::strcmp(kind, "fetch") == 0) {
        pc = address;
    } else if ((cpu.cpsr() & CPSR_T) == 0 && machine_.clock().last_block_size() != 0) {
        uc_struct *uc = machine_.engine();
        auto fetch = [uc](std::uint32_t a, std::uint32_t &w) { return uc_mem_read(uc, a, &w, 4) == UC_ERR_OK; };
        auto core = [&cpu](unsigned n) { return cpu.reg(n); };
        pc = find_access_instruction(fetch, core, block, machine_.clock().last_block_size(), {address, size, is_write});
    }
    // Stored even when empty, so access_pc() can't return the instruction of an earlier access.
    access_pc_ = pc;
    if (pc)
        s += ", pc " + where(*pc);
    else
        s += ", pc in the block at " + where(block);
    return s + ", lr " + where(cpu.reg(14));
}

} // namespace kestrel::board
