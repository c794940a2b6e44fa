// The machine's life cycle (engine, models, reset), its hooks into the
// engine, observation and the reports the models make.
#include "machine.hpp"

#include "app_image.hpp"
#include "arm_access.hpp"
#include "block_counts.hpp"
#include "debugger.hpp"
#include "engine_regs.hpp"
#include "fast_forward.hpp"
#include "hex_text.hpp"
#include "pacer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kestrel::board {

namespace {

constexpr std::size_t MAX_WARNINGS = 1000;

Machine &machine_of(void *user) { return *static_cast<Machine *>(user); }
MemoryMap &memory_of(void *user) { return *static_cast<MemoryMap *>(user); }

void cb_block(uc_engine *, std::uint64_t address, std::uint32_t size, void *user)
{
    machine_of(user).on_block(address, size);
}

void cb_interrupt(uc_engine *, std::uint32_t number, void *user) { machine_of(user).on_interrupt(number); }

bool cb_unmapped(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void *user)
{
    return memory_of(user).on_unmapped(type, address, size, value);
}

bool cb_protection(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void *user)
{
    return memory_of(user).on_protection(type, address, size, value);
}

} // namespace

Machine::Machine(const BoardOptions &options) : options_(options), memory_(*this, uc_, options)
{
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

Machine::~Machine()
{
    close_engine();
    for (int fd : wake_pipe_)
        if (fd >= 0)
            close(fd);
}

void Machine::connect(Parts parts)
{
    parts_.emplace(parts);
    memory_.connect(parts.fast_forward);
}

void Machine::add_peripheral(Peripheral &p)
{
    peripherals_.push_back(&p);
    memory_.claim(p);
}

void Machine::open_engine()
{
    uc_engine *uc = nullptr;
    check_engine(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
    uc_ = uc;
    if (parts_)
        parts_->debugger.engine_opened();
    check_engine(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_R5F), "select the Cortex-R5F");
    memory_.map_into_engine();
    install_hooks();
}

void Machine::close_engine()
{
    if (uc_ != nullptr)
        uc_close(uc_);
    uc_ = nullptr;
}

void Machine::install_hooks()
{
    uc_hook h;
    check_engine(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(cb_block), this, 1, 0), "block hook");
    check_engine(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(cb_interrupt), this, 1, 0),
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
    for (Peripheral *p : peripherals_)
        p->reset();
    icount_ = 0;
    cycles_.reset();
    if (parts_) {
        parts_->pacer.reset();
        parts_->fast_forward.reset();
    }
    pending_exception_.reset();
    last_fault_ = {};
    wfi_ = false;
    open_engine();
    cpu_.set_cpsr(0x1D3u); // Supervisor, IRQ, FIQ and aborts masked, ARM state
    cpu_.set_reg(15, 0);
}

void Machine::request_stop()
{
    stop_requested_.store(true);
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
}

void Machine::request_reset(ResetCause cause)
{
    reset_requested_ = cause;
    stop_at_next_block();
}

void Machine::stop_now(StopReason reason, std::string message)
{
    if (!stopping_) {
        stopping_ = true;
        stop_reason_ = reason;
        stop_message_ = std::move(message);
    }
    stop_at_next_block();
}

// ------------------------------------------------------------- observation

// No code hooks here: with one installed anywhere, Unicorn 2.0.1 no longer
// stops cleanly in front of a block (the state it leaves cannot be resumed).
// Executions are counted per translated block instead: a block that runs
// passes every instruction it holds.
void Machine::watch_pc(std::uint32_t address)
{
    address &= ~1u;
    for (const Watch &w : watches_)
        if (w.address == address)
            return;
    watches_.push_back(Watch{address, 0, nullptr});
}

void Machine::on_pc(std::uint32_t address, std::function<void()> hit)
{
    address &= ~1u;
    watch_pc(address);
    for (Watch &w : watches_)
        if (w.address == address)
            w.hit = std::move(hit);
}

std::uint64_t Machine::pc_hits(std::uint32_t address) const
{
    address &= ~1u;
    for (const Watch &w : watches_)
        if (w.address == address)
            return w.hits;
    return 0;
}

void Machine::count_passes(std::uint32_t address, std::uint32_t size, std::uint64_t passes)
{
    if (block_counts_ != nullptr)
        block_counts_->enter(address, size, passes);
    for (Watch &w : watches_)
        if (w.address >= address && w.address - address < size) {
            w.hits += passes;
            if (w.hit)
                w.hit();
        }
}

void Machine::warn(const std::string &what)
{
    if (warnings_.size() < MAX_WARNINGS)
        warnings_.push_back(what); // a loop of bad accesses must not fill the memory
    if (options_.warn)
        options_.warn(what);
    else
        std::fprintf(stderr, "board: warning: %s\n", what.c_str());
}

// ------------------------------------------------------------- services

void Machine::tick_all()
{
    for (Peripheral *p : peripherals_)
        p->tick(icount_);
}

void Machine::violation(const std::string &what)
{
    if (options_.strict)
        stop_now(StopReason::Violation, what);
    else
        warn(what);
}

void Machine::power_cut(const std::string &why) { stop_now(StopReason::PowerCut, why); }

std::string Machine::where(std::uint32_t a) const
{
    std::optional<Symbol> sym;
    if (app_symbols_) {
        sym = app_symbols_->at(a);
        const bool app_region = a >= APP_IMAGE_START && a < APP_IMAGE_END;
        if (sym && !app_region && !(sym->size != 0 && a - (sym->address & ~1u) < sym->size))
            sym.reset(); // a label of the application's below an address of the bootloader's
    }
    if (!sym && symbols_ && !(app_symbols_ && a >= APP_IMAGE_START && a < APP_IMAGE_END))
        sym = symbols_->at(a);
    std::string w = hex(a);
    if (sym) {
        int status = -1;
        char *plain = abi::__cxa_demangle(sym->name.c_str(), nullptr, nullptr, &status);
        std::ostringstream o;
        o << " (" << (status == 0 && plain != nullptr ? plain : sym->name.c_str()) << "+0x" << std::hex
          << (a - (sym->address & ~1u)) << ")";
        std::free(plain);
        w += o.str();
    }
    return w;
}

std::string Machine::describe_access(const char *kind, std::uint32_t address, unsigned size, std::uint64_t value,
                                     bool is_write)
{
    std::string s = std::string(kind) + " of " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + " at " +
                    hex(address);
    if (is_write)
        s += " (value " + hex(value, 2 * static_cast<int>(size)) + ")";
    std::optional<std::uint32_t> pc;
    if (std::strcmp(kind, "fetch") == 0) {
        pc = address;
    } else if ((cpu_.cpsr() & CPSR_T) == 0 && last_block_size_ != 0) {
        auto fetch = [this](std::uint32_t a, std::uint32_t &w) { return uc_mem_read(uc_, a, &w, 4) == UC_ERR_OK; };
        auto core = [this](unsigned n) { return cpu_.reg(n); };
        pc = find_access_instruction(fetch, core, static_cast<std::uint32_t>(last_block_), last_block_size_,
                                     {address, size, is_write});
    }
    access_pc_ = pc;
    if (pc)
        s += ", pc " + where(*pc);
    else
        s += ", pc in the block at " + where(static_cast<std::uint32_t>(last_block_));
    return s + ", lr " + where(cpu_.reg(14));
}

} // namespace kestrel::board
