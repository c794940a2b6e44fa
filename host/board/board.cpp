// The board: names of causes and stops, the life cycle (models, reset), core
// registers, observation and the reports the models make.
#include "board.hpp"

#include "HL_reg_map.h"
#include "arm_access.hpp"
#include "board_internal.hpp"
#include "esm.hpp"
#include "flash_controller.hpp"
#include "gio.hpp"
#include "iomm.hpp"
#include "pcr.hpp"
#include "system.hpp"
#include "vim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace kestrel::board {

// ------------------------------------------------------------- names

namespace {
struct CauseName {
    ResetCause cause;
    const char *name;
    std::uint32_t flags;
};
constexpr CauseName CAUSES[] = {
    {ResetCause::PowerOn, "poweron", POWERON_RESET},     {ResetCause::Debug, "debug", DEBUG_RESET},
    {ResetCause::External, "external", EXT_RESET},       {ResetCause::Cpu, "cpu", CPU0_RESET},
    {ResetCause::Software, "software", SW_RESET},        {ResetCause::Watchdog, "watchdog", WATCHDOG_RESET},
    {ResetCause::Watchdog2, "watchdog2", WATCHDOG2_RESET}, {ResetCause::Osc, "osc", OSC_FAILURE_RESET},
    {ResetCause::None, "none", NO_RESET},
};


constexpr std::uint32_t ARM_B_SELF = 0xEAFFFFFEu; // b .

} // namespace

std::optional<ResetCause> parse_reset_cause(std::string_view name)
{
    for (const CauseName &c : CAUSES)
        if (name == c.name)
            return c.cause;
    return std::nullopt;
}

const char *to_string(ResetCause cause)
{
    for (const CauseName &c : CAUSES)
        if (c.cause == cause)
            return c.name;
    return "?";
}

std::uint32_t reset_flags(ResetCause cause)
{
    for (const CauseName &c : CAUSES)
        if (c.cause == cause)
            return c.flags;
    return NO_RESET;
}

const char *to_string(StopReason reason)
{
    switch (reason) {
    case StopReason::OutputMatched: return "output matched";
    case StopReason::PcReached: return "pc reached";
    case StopReason::PollsReached: return "polls reached";
    case StopReason::Done: return "done";
    case StopReason::Budget: return "instruction budget exhausted";
    case StopReason::WallClock: return "wall-clock backstop reached";
    case StopReason::Unclaimed: return "unclaimed access";
    case StopReason::Violation: return "violation";
    case StopReason::PowerCut: return "power cut";
    case StopReason::Fault: return "emulator fault";
    case StopReason::Stopped: return "stopped";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Stepped: return "stepped";
    case StopReason::Interrupted: return "interrupted";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, StopReason reason) { return os << to_string(reason); }

std::ostream &operator<<(std::ostream &os, const RunResult &r)
{
    os << to_string(r.reason) << " after " << r.instructions << " instructions";
    if (!r.message.empty())
        os << ": " << r.message;
    return os;
}

// ------------------------------------------------------------- life cycle

Board::Board(BoardOptions options) : options_(std::move(options))
{
    flash_file_ = std::make_unique<FlashFile>(options_.flash_path);
    ram_.reset(new std::uint8_t[RAM_SIZE]());
    return_page_.reset(new std::uint8_t[0x1000]);
    for (std::uint32_t i = 0; i < 0x1000; i += 4)
        std::memcpy(&return_page_[i], &ARM_B_SELF, 4);
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    sci_ = std::make_unique<Sci>(static_cast<BoardServices &>(*this), static_cast<Sci::Line &>(*this), options_.line);
    gio_ = std::make_unique<Gio>(options_.gpio_a7_high);
    sys1_ = std::make_unique<SystemFrame1>(reset_flags(options_.reset_cause), options_.pll_lock,
                                           [this] { ram_init(); });
    sys2_ = std::make_unique<SystemFrame2>();
    pcr1_ = std::make_unique<Pcr>("PCR1", PCR1_BASE);
    pcr2_ = std::make_unique<Pcr>("PCR2", PCR2_BASE);
    pcr3_ = std::make_unique<Pcr>("PCR3", PCR3_BASE);
    iomm_ = std::make_unique<Iomm>();
    vim_ram_ = std::make_unique<VimRam>();
    vim_ = std::make_unique<Vim>(*vim_ram_);
    esm_ = std::make_unique<Esm>(options_.esm_group3);
    flash_controller_ = std::make_unique<FlashController>(static_cast<BoardServices &>(*this));
    skipper_ = std::make_unique<Skipper>();
    for (Peripheral *p : std::initializer_list<Peripheral *>{sci_.get(), gio_.get(), sys1_.get(), sys2_.get(),
                                                             pcr1_.get(), pcr2_.get(), pcr3_.get(), iomm_.get(),
                                                             vim_ram_.get(), vim_.get(), esm_.get(),
                                                             flash_controller_.get()})
        add_peripheral(*p);
    reset(options_.reset_cause);
}

Board::~Board()
{
    close_engine();
    backend_.reset();
    for (int fd : wake_pipe_)
        if (fd >= 0)
            close(fd);
}

void Board::add_peripheral(Peripheral &p)
{
    peripherals_.push_back(&p);
    const std::uint64_t end = static_cast<std::uint64_t>(p.base()) + p.size();
    for (std::uint64_t a = p.base() & ~0xFFFull; a < end; a += 0x1000) {
        auto it = std::find_if(pages_.begin(), pages_.end(), [&](const auto &pg) { return pg->base == a; });
        if (it == pages_.end()) {
            pages_.push_back(std::make_unique<Page>());
            pages_.back()->board = this;
            pages_.back()->base = static_cast<std::uint32_t>(a);
            it = pages_.end() - 1;
        }
        (*it)->claims.push_back(&p);
    }
}

void Board::check(int err, const char *what) const
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(static_cast<uc_err>(err)));
}

void Board::reset() { reset(options_.reset_cause); }

void Board::reset(ResetCause cause)
{
    close_engine();
    if (cause == ResetCause::PowerOn) {
        // RAM holds no defined values at power-up: a fixed pseudo-random pattern.
        std::uint32_t x = 0x9E3779B9u;
        for (std::uint32_t i = 0; i < RAM_SIZE; i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            std::memcpy(&ram_[i], &x, 4);
        }
    }
    sys1_->set_reset_flags(reset_flags(cause));
    flash_accessible_ = true;
    for (Peripheral *p : peripherals_)
        p->reset();
    icount_ = 0;
    polls_since_pace_ = 0;
    idle_run_ = false;
    realtime_anchored_ = false;
    if (skipper_)
        *skipper_ = Skipper{};
    pending_exception_.reset();
    open_engine();
    set_cpsr(0x1D3u); // Supervisor, IRQ, FIQ and aborts masked, ARM state
    set_reg(15, 0);
}

void Board::request_stop()
{
    stop_requested_.store(true);
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
}

void Board::request_reset(ResetCause cause)
{
    reset_requested_ = cause;
    stop_at_next_block();
}

// ------------------------------------------------------------- registers

std::uint32_t Board::reg(unsigned n) const
{
    if (n > 15)
        throw std::out_of_range("core register number");
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, CORE_REGS[n], &v), "read a register");
    return v;
}

void Board::set_reg(unsigned n, std::uint32_t value)
{
    if (n > 15)
        throw std::out_of_range("core register number");
    check(uc_reg_write(uc_, CORE_REGS[n], &value), "write a register");
}

std::uint32_t Board::cpsr() const
{
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_CPSR, &v), "read CPSR");
    return v;
}

void Board::set_cpsr(std::uint32_t value) { check(uc_reg_write(uc_, UC_ARM_REG_CPSR, &value), "write CPSR"); }

std::uint32_t Board::spsr() const
{
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_SPSR, &v), "read SPSR");
    return v;
}

namespace {
// Runs `fn` with the CPU switched to `mode` (its banked registers in view).
template <typename Fn> void in_mode(Board &b, Mode mode, Fn fn)
{
    const std::uint32_t saved = b.cpsr();
    b.set_cpsr((saved & ~CPSR_MODE) | static_cast<std::uint32_t>(mode));
    fn();
    b.set_cpsr(saved);
}
} // namespace

std::uint32_t Board::banked_sp(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Board &>(*this), mode, [&] { v = reg(13); });
    return v;
}

void Board::set_banked_sp(Mode mode, std::uint32_t value)
{
    in_mode(*this, mode, [&] { set_reg(13, value); });
}

std::uint32_t Board::banked_lr(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Board &>(*this), mode, [&] { v = reg(14); });
    return v;
}

std::uint32_t Board::banked_spsr(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Board &>(*this), mode, [&] { v = spsr(); });
    return v;
}

std::uint32_t Board::cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2) const
{
    uc_arm_cp_reg r{};
    r.cp = 15;
    r.crn = crn;
    r.crm = crm;
    r.opc1 = opc1;
    r.opc2 = opc2;
    check(uc_reg_read(uc_, UC_ARM_REG_CP_REG, &r), "read a CP15 register");
    return static_cast<std::uint32_t>(r.val);
}

// ------------------------------------------------------------- observation

AccessCount Board::accesses(std::uint32_t address) const { return accesses(address, 4); }

AccessCount Board::accesses(std::uint32_t address, std::uint32_t length) const
{
    AccessCount sum;
    for (std::uint64_t a = address & ~3u; a < static_cast<std::uint64_t>(address) + length; a += 4) {
        for (const auto &page : pages_) {
            if (page->base == (a & ~0xFFFull)) {
                const AccessCount &c = page->counts[(a & 0xFFF) / 4];
                sum.reads += c.reads;
                sum.writes += c.writes;
            }
        }
    }
    return sum;
}

void Board::clear_access_counts()
{
    for (auto &page : pages_)
        std::fill(page->counts.begin(), page->counts.end(), AccessCount{});
}

// No code hooks here: with one installed anywhere, Unicorn 2.0.1 no longer
// stops cleanly in front of a block (the state it leaves cannot be resumed).
// Executions are counted per translated block instead: a block that runs
// passes every instruction it holds.
void Board::watch_pc(std::uint32_t address)
{
    address &= ~1u;
    for (const Watch &w : watches_)
        if (w.address == address)
            return;
    watches_.push_back(Watch{address, 0});
}

std::uint64_t Board::pc_hits(std::uint32_t address) const
{
    address &= ~1u;
    for (const Watch &w : watches_)
        if (w.address == address)
            return w.hits;
    return 0;
}

std::uint64_t Board::overruns() const { return sci_->overruns(); }

void Board::warn(const std::string &what)
{
    warnings_.push_back(what);
    if (options_.warn)
        options_.warn(what);
    else
        std::fprintf(stderr, "board: warning: %s\n", what.c_str());
}

// ------------------------------------------------------------- services

void Board::tick_all()
{
    for (Peripheral *p : peripherals_)
        p->tick(icount_);
}

void Board::violation(const std::string &what)
{
    if (options_.strict)
        stop_now(StopReason::Violation, what);
    else
        warn(what);
}

void Board::power_cut(const std::string &why) { stop_now(StopReason::PowerCut, why); }

std::string Board::describe_access(const char *kind, std::uint32_t address, unsigned size, std::uint64_t value,
                                   bool is_write)
{
    std::string s = std::string(kind) + " of " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + " at " +
                    hex(address);
    if (is_write)
        s += " (value " + hex(value, 2 * static_cast<int>(size)) + ")";
    std::optional<std::uint32_t> pc;
    if (std::strcmp(kind, "fetch") == 0) {
        pc = address;
    } else if ((cpsr() & CPSR_T) == 0 && last_block_size_ != 0) {
        auto fetch = [this](std::uint32_t a, std::uint32_t &w) { return uc_mem_read(uc_, a, &w, 4) == UC_ERR_OK; };
        auto core = [this](unsigned n) { return reg(n); };
        pc = find_access_instruction(fetch, core, static_cast<std::uint32_t>(last_block_), last_block_size_,
                                     {address, size, is_write});
    }
    auto where = [this](std::uint32_t a) {
        std::string w = hex(a);
        if (firmware_) {
            if (const auto sym = firmware_->at(a)) {
                std::ostringstream o;
                o << " (" << sym->name << "+0x" << std::hex << (a - (sym->address & ~1u)) << ")";
                w += o.str();
            }
        }
        return w;
    };
    access_pc_ = pc;
    if (pc)
        s += ", pc " + where(*pc);
    else
        s += ", pc in the block at " + where(static_cast<std::uint32_t>(last_block_));
    return s;
}

} // namespace kestrel::board
