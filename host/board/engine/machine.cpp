// The machine's life cycle (engine, models, reset), its hooks into the
// engine, observation and the reports the models make.
#include "machine.hpp"

#include "arm_access.hpp"
#include "block_counts.hpp"
#include "debugger.hpp"
#include "engine_regs.hpp"
#include "fast_forward.hpp"
#include "hex_text.hpp"
#include "pacer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kestrel::board {

namespace {

// The cast from void * is unchecked, so the pointer install_hooks() registers must have the type
// its callback casts to.
Machine &machine_of(void *user) { return *static_cast<Machine *>(user); }
MemoryMap &memory_of(void *user) { return *static_cast<MemoryMap *>(user); }

void cb_block(uc_engine *, std::uint64_t address, std::uint32_t size, void *user)
{
    machine_of(user).on_block(address, size);
}

void cb_interrupt(uc_engine *, std::uint32_t number, void *user)
{
    static_cast<Exceptions *>(user)->on_interrupt(number);
}

// Unicorn goes by the result: true lets it carry on with the access, false ends emulation with a
// memory error.
bool cb_unmapped(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void *user)
{
    return memory_of(user).on_unmapped(type, address, size, value);
}

bool cb_protection(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void *user)
{
    return memory_of(user).on_protection(type, address, size, value);
}

} // namespace

// Opens no engine: uc_ stays null until the first reset(). The options are held by reference and
// must outlive the machine.
Machine::Machine(const BoardOptions &options) : options_(options), memory_(*this, uc_, options) {}

Machine::~Machine() { close_engine(); }

void Machine::connect(Parts parts)
{
    // Parts is made of references and cannot be assigned, so it is built in place; the parts
    // themselves must outlive their use here.
    parts_.emplace(parts);
    memory_.connect(parts.fast_forward);
}

void Machine::add_peripheral(Peripheral &p)
{
    idle_.add(p);
    memory_.claim(p);
}

// Expects the previous engine to be closed, since uc_ is overwritten without a look at its old
// value.
void Machine::open_engine()
{
    uc_engine *uc = nullptr;
    check_engine(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
    uc_ = uc;
    if (parts_)
        parts_->debugger.engine_opened();
    // Unicorn accepts a CPU model only before the engine is initialised, so this comes ahead of
    // mapping and hooks.
    check_engine(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_R5F), "select the Cortex-R5F");
    memory_.map_into_engine();
    install_hooks();
}

void Machine::close_engine()
{
    if (uc_ != nullptr)
        uc_close(uc_);
    // Clearing the handle makes a second close harmless and lets drop_code() see that there is no
    // engine.
    uc_ = nullptr;
}

void Machine::install_hooks()
{
    uc_hook h;
    // A range whose begin (1) lies above its end (0) means every address to Unicorn. The hook
    // handles are not kept: the hooks last until uc_close().
    check_engine(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(cb_block), this, 1, 0), "block hook");
    check_engine(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(cb_interrupt), &exceptions_, 1, 0),
                 "interrupt hook");
    check_engine(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(cb_unmapped), &memory_, 1, 0),
                 "unmapped-access hook");
    check_engine(uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(cb_protection), &memory_, 1, 0),
                 "protection hook");
}

void Machine::drop_code(std::uint32_t address)
{
    if (uc_ != nullptr)
        check_engine(
            uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(address), static_cast<std::uint64_t>(address) + 4),
            "drop translated code");
}

void Machine::reset() { reset(options_.reset_cause); }

void Machine::reset(ResetCause cause)
{
    close_engine();
    memory_.reset(cause == ResetCause::PowerOn);
    if (on_reset_)
        on_reset_(cause);
    idle_.reset();
    clock_.restart();
    cycles_.reset();
    if (parts_) {
        parts_->pacer.reset();
        parts_->fast_forward.reset();
    }
    exceptions_.reset();
    // A reset builds a new engine, so translated code and CPU registers of the old one are gone.
    // The start state below can be set only once it is open.
    open_engine();
    cpu_.set_cpsr(0x1D3u); // Supervisor, IRQ, FIQ and aborts masked, ARM state
    cpu_.set_reg(15, 0);
}

// ------------------------------------------------------------- observation

void Machine::count_passes(std::uint32_t address, std::uint32_t size, std::uint64_t passes)
{
    if (block_counts_ != nullptr)
        block_counts_->enter(address, size, passes);
    parts_->debugger.count_watches(address, size, passes);
}

} // namespace kestrel::board
