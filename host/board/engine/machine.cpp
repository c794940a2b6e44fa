// The machine's life cycle (memory, models, reset), observation and the
// reports the models make.
#include "machine.hpp"

#include "arm_access.hpp"
#include "engine_regs.hpp"
#include "fast_forward.hpp"
#include "hex_text.hpp"
#include "pacer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kestrel::board {

namespace {
constexpr std::uint32_t ARM_B_SELF = 0xEAFFFFFEu; // b .
constexpr std::size_t MAX_WARNINGS = 1000;
} // namespace

Machine::Machine(const BoardOptions &options) : options_(options)
{
    flash_file_ = std::make_unique<FlashFile>(options_.flash_path);
    ram_.reset(new std::uint8_t[RAM_SIZE]());
    return_page_.reset(new std::uint8_t[0x1000]);
    for (std::uint32_t i = 0; i < 0x1000; i += 4)
        std::memcpy(&return_page_[i], &ARM_B_SELF, 4);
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

void Machine::connect(Parts parts) { parts_.emplace(parts); }

void Machine::add_peripheral(Peripheral &p)
{
    peripherals_.push_back(&p);
    const std::uint64_t end = static_cast<std::uint64_t>(p.base()) + p.size();
    for (std::uint64_t a = p.base() & ~0xFFFull; a < end; a += 0x1000) {
        auto it = std::find_if(pages_.begin(), pages_.end(), [&](const auto &pg) { return pg->base == a; });
        if (it == pages_.end()) {
            pages_.push_back(std::make_unique<Page>());
            pages_.back()->machine = this;
            pages_.back()->base = static_cast<std::uint32_t>(a);
            it = pages_.end() - 1;
        }
        (*it)->claims.push_back(&p);
    }
}

void Machine::reset() { reset(options_.reset_cause); }

void Machine::reset(ResetCause cause)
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
    if (on_reset_)
        on_reset_(cause);
    flash_accessible_ = true;
    for (Peripheral *p : peripherals_)
        p->reset();
    icount_ = 0;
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

AccessCount Machine::accesses(std::uint32_t address, std::uint32_t length) const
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

void Machine::clear_access_counts()
{
    for (auto &page : pages_)
        std::fill(page->counts.begin(), page->counts.end(), AccessCount{});
}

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
    watches_.push_back(Watch{address, 0});
}

std::uint64_t Machine::pc_hits(std::uint32_t address) const
{
    address &= ~1u;
    for (const Watch &w : watches_)
        if (w.address == address)
            return w.hits;
    return 0;
}

void Machine::count_watches(std::uint32_t address, std::uint32_t size, std::uint64_t passes)
{
    for (Watch &w : watches_)
        if (w.address >= address && w.address - address < size)
            w.hits += passes;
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

// "0x00000D74 (UART_getChar+0x10)" with the symbol where there is one.
std::string Machine::where(std::uint32_t a) const
{
    std::string w = hex(a);
    if (symbols_) {
        if (const auto sym = symbols_->at(a)) {
            std::ostringstream o;
            o << " (" << sym->name << "+0x" << std::hex << (a - (sym->address & ~1u)) << ")";
            w += o.str();
        }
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
    return s;
}

} // namespace kestrel::board
