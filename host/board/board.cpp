// The board: memory map, peripheral dispatch, the run loop in slices,
// exception entry, serial service, images, calls into the firmware.
#include "board.hpp"

#include "HL_reg_map.h"
#include "arm_access.hpp"
#include "esm.hpp"
#include "flash_controller.hpp"
#include "gio.hpp"
#include "iomm.hpp"
#include "pcr.hpp"
#include "system.hpp"
#include "vim.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <set>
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

constexpr std::uint32_t NEVER = 0xFFFFFFFFu; // no instruction lives at an odd address
constexpr std::uint32_t CPSR_T = 1u << 5, CPSR_F = 1u << 6, CPSR_I = 1u << 7, CPSR_A = 1u << 8;
constexpr std::uint32_t CPSR_E = 1u << 9, CPSR_MODE = 0x1Fu;
constexpr std::uint32_t CPSR_IT = 0x0600FC00u, CPSR_J = 1u << 24;
constexpr std::uint32_t SCTLR_V = 1u << 13, SCTLR_EE = 1u << 25, SCTLR_TE = 1u << 30;
constexpr std::uint32_t SYSTEM_STACK_TOP = 0x08001000u;
constexpr std::uint32_t ARM_B_SELF = 0xEAFFFFFEu; // b .

std::string hex(std::uint64_t v, int width = 8)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIX64, width, v);
    return buf;
}

const int CORE_REGS[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                           UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                           UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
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

// ------------------------------------------------------------- internals

struct Board::Page {
    Board *board;
    std::uint32_t base;
    std::vector<Peripheral *> claims;
    std::vector<AccessCount> counts = std::vector<AccessCount>(0x1000 / 4);
};

struct Board::Target {
    enum Kind { None, Output, Pc, Polls, Instructions } kind = None;
    std::string text;
    std::size_t from = 0;
    std::uint32_t pc = 0;
    std::uint64_t polls_end = 0;
    std::uint64_t instructions_end = 0;
    bool matched = false;
};

struct Board::Exception {
    std::uint32_t number;
    std::uint32_t pc;
};

namespace {

Board &board_of(void *user) { return *static_cast<Board *>(user); }

std::uint64_t cb_mmio_read(uc_engine *, std::uint64_t offset, unsigned size, void *user)
{
    auto *page = static_cast<Board::Page *>(user);
    return page->board->mmio_read(*page, static_cast<std::uint32_t>(offset), size);
}

void cb_mmio_write(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user)
{
    auto *page = static_cast<Board::Page *>(user);
    page->board->mmio_write(*page, static_cast<std::uint32_t>(offset), size, value);
}

void cb_block(uc_engine *, std::uint64_t address, std::uint32_t size, void *user)
{
    board_of(user).on_block(address, size);
}

void cb_interrupt(uc_engine *, std::uint32_t number, void *user) { board_of(user).on_interrupt(number); }

bool cb_unmapped(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void *user)
{
    return board_of(user).on_unmapped(type, address, size, value);
}

bool cb_protection(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void *user)
{
    return board_of(user).on_protection(type, address, size, value);
}



} // namespace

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

void Board::open_engine()
{
    uc_engine *uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
    uc_ = uc;
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_R5F), "select the Cortex-R5F");
    map_engine_memory();
    install_hooks();
}

void Board::close_engine()
{
    if (uc_ != nullptr)
        uc_close(uc_);
    uc_ = nullptr;
}

void Board::map_engine_memory()
{
    check(uc_mem_map_ptr(uc_, FLASH_BASE, FLASH_SIZE, flash_accessible_ ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_NONE,
                         flash_file_->data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, RAM_BASE, RAM_SIZE, UC_PROT_ALL, ram_.get()), "map RAM");
    check(uc_mem_map_ptr(uc_, RETURN_PAGE, 0x1000, UC_PROT_READ | UC_PROT_EXEC, return_page_.get()),
          "map the return page");
    for (auto &page : pages_)
        check(uc_mmio_map(uc_, page->base, 0x1000, cb_mmio_read, page.get(), cb_mmio_write, page.get()),
              "map a peripheral page");
}

void Board::install_hooks()
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(cb_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(cb_interrupt), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(cb_unmapped), this, 1, 0),
          "unmapped-access hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(cb_protection), this, 1, 0),
          "protection hook");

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
    idle_polls_ = 0;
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

// ------------------------------------------------------------- images

void Board::load_firmware(const std::string &path)
{
    auto img = std::make_unique<ElfImage>(ElfImage::load(path));
    std::vector<std::uint8_t> boot(BOOTLOADER_END, 0xFF);
    for (const Segment &s : img->segments()) {
        if (s.load_address >= 0xF0400000u && s.load_address < 0xF0480000u)
            continue; // flash ECC: not modelled
        if (s.load_address >= BOOTLOADER_END || s.bytes.size() > BOOTLOADER_END - s.load_address)
            throw std::runtime_error(path + ": a segment at " + hex(s.load_address) +
                                     " lies outside the bootloader's sectors 0 to 6");
        std::memcpy(&boot[s.load_address], s.bytes.data(), s.bytes.size());
    }
    flash_file_->program(0, boot.data(), boot.size());
    flash_written(0, BOOTLOADER_END);
    if (img->is_elf())
        firmware_ = std::move(img);
}

void Board::load_app(const std::string &path)
{
    const ElfImage img = ElfImage::load(path, APP_START);
    if (img.is_elf())
        throw std::runtime_error(path + ": --app takes a raw binary image (objcopy -O binary)");
    load_app(img.segments().front().bytes);
}

void Board::load_app(const std::vector<std::uint8_t> &image)
{
    if (image.size() > FLASH_SIZE - APP_START)
        throw std::runtime_error("the application image does not fit into flash");
    flash_file_->program(APP_START, image.data(), image.size());
    flash_written(APP_START, static_cast<std::uint32_t>(image.size()));
}

void Board::load_symbols(const std::string &elf_path)
{
    auto img = std::make_unique<ElfImage>(ElfImage::load(elf_path));
    if (!img->is_elf())
        throw std::runtime_error(elf_path + ": not an ELF file");
    firmware_ = std::move(img);
}

std::optional<Symbol> Board::symbol(std::string_view name) const
{
    return firmware_ ? firmware_->find(name) : std::nullopt;
}

std::uint32_t Board::address_of(std::string_view name) const
{
    const auto s = symbol(name);
    if (!s)
        throw std::runtime_error("no symbol '" + std::string(name) + "' in the firmware");
    return s->address;
}

// ------------------------------------------------------------- memory, registers

namespace {
bool in_range(std::uint32_t a, std::size_t n, std::uint32_t base, std::uint32_t size)
{
    return a >= base && a - base <= size && n <= size - (a - base);
}
} // namespace

std::vector<std::uint8_t> Board::read_memory(std::uint32_t address, std::size_t length)
{
    std::vector<std::uint8_t> out(length);
    if (in_range(address, length, FLASH_BASE, FLASH_SIZE))
        std::memcpy(out.data(), flash_file_->data() + address, length);
    else if (in_range(address, length, RAM_BASE, RAM_SIZE))
        std::memcpy(out.data(), ram_.get() + (address - RAM_BASE), length);
    else
        throw std::out_of_range("read_memory: " + hex(address) + " is not in flash or RAM");
    return out;
}

void Board::write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    if (in_range(address, bytes.size(), RAM_BASE, RAM_SIZE)) {
        // Through the engine, so that code translated from there is dropped.
        check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "write RAM");
    } else if (in_range(address, bytes.size(), FLASH_BASE, FLASH_SIZE)) {
        std::memcpy(flash_file_->data() + address, bytes.data(), bytes.size());
        flash_written(address, static_cast<std::uint32_t>(bytes.size()));
    } else {
        throw std::out_of_range("write_memory: " + hex(address) + " is not in flash or RAM");
    }
}

std::uint32_t Board::read_u32(std::uint32_t address)
{
    const auto b = read_memory(address, 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void Board::write_u32(std::uint32_t address, std::uint32_t value)
{
    write_memory(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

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

// ------------------------------------------------------------- serial

void Board::feed(std::string_view bytes)
{
    for (char c : bytes)
        sci_->receive(static_cast<std::uint8_t>(c));
}

void Board::feed(const std::vector<std::uint8_t> &bytes)
{
    for (std::uint8_t c : bytes)
        sci_->receive(c);
}

void Board::attach_serial(std::unique_ptr<SerialBackend> backend)
{
    backend_ = std::move(backend);
    if (backend_)
        backend_->set_wake_fd(wake_pipe_[0]);
}

void Board::service_serial(int wait_ms)
{
    if (!backend_)
        return;
    backend_->flush();
    if (!backend_->can_receive(wait_ms))
        return;
    std::uint8_t buf[4096];
    const std::size_t n = backend_->receive(buf, sizeof buf);
    for (std::size_t i = 0; i < n; ++i)
        sci_->receive(buf[i]);
}

void Board::transmitted(std::uint8_t byte)
{
    output_.push_back(static_cast<char>(byte));
    if (backend_)
        backend_->write(&byte, 1);
    if (target_ != nullptr && target_->kind == Target::Output && !target_->matched) {
        const std::size_t n = target_->text.size();
        const std::size_t from = std::max(target_->from, output_.size() >= n ? output_.size() - n : 0);
        if (output_.find(target_->text, from) != std::string::npos) {
            target_->matched = true;
            stop_at_next_block();
        }
    }
}

void Board::flags_polled(bool idle)
{
    if (target_ != nullptr && target_->kind == Target::Polls && sci_->flag_reads() >= target_->polls_end) {
        target_->matched = true;
        stop_at_next_block();
    }
    if (!idle || options_.idle_wait_ms == 0 || !backend_)
        return;
    if (++idle_polls_ % IDLE_POLLS == 0) {
        service_serial(static_cast<int>(options_.idle_wait_ms));
        if (stop_requested_.load())
            stop_at_next_block();
    }
}

// A stop asked for inside a register access waits for the next block: Unicorn
// resumes a block stopped in the middle from its start, which would run the
// instructions before the access a second time.
void Board::stop_at_next_block() { stop_at_block_ = true; }

// ------------------------------------------------------------- services

void Board::tick_all()
{
    for (Peripheral *p : peripherals_)
        p->tick(icount_);
}

void Board::ram_init()
{
    std::memset(ram_.get(), 0, RAM_SIZE);
    if (uc_ != nullptr)
        check(uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(RAM_BASE),
                                  static_cast<std::uint64_t>(RAM_BASE) + RAM_SIZE),
              "drop translated RAM code");
}

void Board::set_flash_accessible(bool accessible)
{
    if (accessible == flash_accessible_)
        return;
    flash_accessible_ = accessible;
    if (uc_ == nullptr)
        return;
    check(uc_mem_protect(uc_, FLASH_BASE, FLASH_SIZE, accessible ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_NONE),
          "change flash protection");
    if (accessible)
        flash_written(0, FLASH_SIZE); // the command may have changed code
}

void Board::flash_written(std::uint32_t offset, std::uint32_t length)
{
    if (uc_ == nullptr || length == 0)
        return;
    check(uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(offset) + length),
          "drop translated flash code");
}

void Board::violation(const std::string &what)
{
    if (options_.strict)
        stop_now(StopReason::Violation, what);
    else
        warn(what);
}

void Board::power_cut(const std::string &why) { stop_now(StopReason::PowerCut, why); }

void Board::stop_now(StopReason reason, std::string message)
{
    if (!stopping_) {
        stopping_ = true;
        stop_reason_ = reason;
        stop_message_ = std::move(message);
    }
    stop_at_next_block();
}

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
    if (pc)
        s += ", pc " + where(*pc);
    else
        s += ", pc in the block at " + where(static_cast<std::uint32_t>(last_block_));
    return s;
}

// ------------------------------------------------------------- engine callbacks

std::uint64_t Board::mmio_read(Page &page, std::uint32_t offset, unsigned size)
{
    const std::uint32_t address = page.base + offset;
    ++page.counts[offset / 4].reads;
    for (Peripheral *p : page.claims) {
        if (address >= p->base() && address - p->base() < p->size()) {
            p->tick(icount_);
            std::uint32_t value = 0;
            if (p->read(address - p->base(), size, value))
                return value;
            break;
        }
    }
    const std::string what = "unclaimed " + describe_access("read", address, size, 0, false);
    if (options_.strict)
        stop_now(StopReason::Unclaimed, what);
    else
        warn(what + "; read as 0");
    return 0;
}

void Board::mmio_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value)
{
    const std::uint32_t address = page.base + offset;
    ++page.counts[offset / 4].writes;
    for (Peripheral *p : page.claims) {
        if (address >= p->base() && address - p->base() < p->size()) {
            p->tick(icount_);
            if (p->write(address - p->base(), size, static_cast<std::uint32_t>(value)))
                return;
            break;
        }
    }
    const std::string what = "unclaimed " + describe_access("write", address, size, value, true);
    if (options_.strict)
        stop_now(StopReason::Unclaimed, what);
    else
        warn(what + "; ignored");
}

void Board::on_block(std::uint64_t address, std::uint32_t size)
{
    // Stops are taken here, in front of a block, where the CPU state is whole:
    // Unicorn resumes a block stopped in the middle from its start.
    if (stop_at_block_ || icount_ >= slice_end_) {
        stop_at_block_ = false;
        uc_emu_stop(uc_); // this block does not run: not counted
        return;
    }
    if (target_ != nullptr && target_->kind == Target::Pc) {
        if (leave_target_first_) {
            // Started at the awaited address: run this one block, stop at the next.
            if (left_target_) {
                uc_emu_stop(uc_);
                return;
            }
            left_target_ = true;
        } else if (address == target_->pc) {
            // Reached by a jump into an already translated block: the engine's
            // own stop address is not looked at then.
            target_->matched = true;
            uc_emu_stop(uc_);
            return;
        }
    }
    icount_ += std::max<std::uint32_t>(size / 4u, 1u);
    last_block_ = address;
    last_block_size_ = size;
    for (Watch &w : watches_)
        if (w.address >= address && w.address - address < size)
            ++w.hits;
}

void Board::on_interrupt(std::uint32_t number)
{
    pending_exception_ = std::make_unique<Exception>(Exception{number, reg(15)});
    uc_emu_stop(uc_);
}

bool Board::on_unmapped(int type, std::uint64_t address, int size, std::int64_t value)
{
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED;
    const bool is_write = type == UC_MEM_WRITE_UNMAPPED;
    const char *kind = fetch ? "fetch" : is_write ? "write" : "read";
    const std::uint32_t a = static_cast<std::uint32_t>(address);
    const std::string what = "unclaimed " + describe_access(kind, a, static_cast<unsigned>(size),
                                                           static_cast<std::uint64_t>(value), is_write);
    if (options_.strict || fetch) {
        stop_now(StopReason::Unclaimed, what);
        return false;
    }
    // Not strict: a page that reads 0 and ignores writes, then the access again.
    warn(what + (is_write ? "; ignored" : "; read as 0"));
    pages_.push_back(std::make_unique<Page>());
    Page &page = *pages_.back();
    page.board = this;
    page.base = a & ~0xFFFu;
    if (uc_mmio_map(uc_, page.base, 0x1000, cb_mmio_read, &page, cb_mmio_write, &page) != UC_ERR_OK) {
        pages_.pop_back();
        stop_now(StopReason::Fault, "cannot map a page for " + what);
        return false;
    }
    return true;
}

bool Board::on_protection(int type, std::uint64_t address, int size, std::int64_t value)
{
    const std::uint32_t a = static_cast<std::uint32_t>(address);
    const bool in_flash = a < FLASH_SIZE;
    if (type == UC_MEM_WRITE_PROT) {
        stop_now(in_flash ? StopReason::Violation : StopReason::Fault,
                 describe_access("write", a, static_cast<unsigned>(size), static_cast<std::uint64_t>(value), true) +
                     (in_flash ? ": flash changes only through the flash controller" : ": write-protected memory"));
        return false;
    }
    if (!in_flash) {
        stop_now(StopReason::Fault, describe_access(type == UC_MEM_FETCH_PROT ? "fetch" : "read", a,
                                                    static_cast<unsigned>(size), 0, false) +
                                        ": protected memory");
        return false;
    }
    // Flash is locked while a command runs; the command may have ended by now.
    tick_all();
    if (flash_accessible_)
        return true; // set_flash_accessible restored the mapping: retry
    const std::string what = describe_access(type == UC_MEM_FETCH_PROT ? "fetch" : "read", a,
                                             static_cast<unsigned>(size), 0, false) +
                             " while a flash command runs";
    if (options_.strict) {
        stop_now(StopReason::Violation, what);
        return false;
    }
    warn(what + "; allowed (not strict)");
    check(uc_mem_protect(uc_, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC), "lift flash protection");
    flash_accessible_ = true; // the next command locks it again
    return true;
}

// ------------------------------------------------------------- exceptions

void Board::enter_exception(unsigned vector_offset, Mode mode, std::uint32_t return_address)
{
    const std::uint32_t old = cpsr();
    const std::uint32_t sctlr = cp15(1, 0, 0, 0);
    std::uint32_t now = (old & ~(CPSR_MODE | CPSR_T | CPSR_IT | CPSR_J | CPSR_E)) | static_cast<std::uint32_t>(mode) |
                        CPSR_I;
    if (mode == Mode::Abort || mode == Mode::Fiq || mode == Mode::Irq)
        now |= CPSR_A;
    if (mode == Mode::Fiq)
        now |= CPSR_F;
    if (sctlr & SCTLR_TE)
        now |= CPSR_T;
    if (sctlr & SCTLR_EE)
        now |= CPSR_E;
    set_cpsr(now);
    check(uc_reg_write(uc_, UC_ARM_REG_SPSR, &old), "write SPSR");
    set_reg(14, return_address);
    set_reg(15, ((sctlr & SCTLR_V) ? 0xFFFF0000u : 0u) + vector_offset);
}

// ------------------------------------------------------------- running

RunResult Board::run_target(Target &target, const Limits &limits)
{
    auto plus = [](std::uint64_t a, std::uint64_t b) {
        return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    std::uint64_t executed = 0;  // before a reset in the middle of the run
    std::uint64_t base = icount_; // icount_ when counting (re)started
    std::uint64_t budget_end = plus(icount_, limits.instructions);
    const auto deadline = std::chrono::steady_clock::now() + limits.wall;
    bool from_target = target.kind == Target::Pc && pc() == target.pc;
    if (target.kind == Target::Pc) {
        // Blocks translated before hold the address inside; translated anew,
        // they end in front of it, where the engine stops.
        check(uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(target.pc),
                                  static_cast<std::uint64_t>(target.pc) + 4),
              "drop translated code");
    }
    std::uint64_t stuck = 0; // slices in a row that ran nothing

    target_ = &target;
    stopping_ = false;
    stop_at_block_ = false;
    stop_message_.clear();
    auto finish = [&](StopReason reason, std::string message = {}) {
        target_ = nullptr;
        stopping_ = false;
        leave_target_first_ = false;
        return RunResult{reason, executed + (icount_ - base), std::move(message)};
    };

    for (;;) {
        if (stop_requested_.exchange(false)) {
            char drain[64];
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
            return finish(StopReason::Stopped);
        }
        if (reset_requested_) {
            // Time starts again at 0: carry the budgets over.
            const std::uint64_t ran = icount_ - base;
            executed += ran;
            const std::uint64_t left = budget_end - icount_;
            const std::uint64_t instructions_left =
                target.instructions_end > icount_ ? target.instructions_end - icount_ : 0;
            const ResetCause cause = *reset_requested_;
            reset_requested_.reset();
            reset(cause);
            base = icount_;
            budget_end = plus(icount_, left);
            target.instructions_end = icount_ + instructions_left;
            from_target = false;
        }
        service_serial(0);
        tick_all();
        if (stopping_)
            return finish(stop_reason_, stop_message_);
        if (target.matched) {
            switch (target.kind) {
            case Target::Output: return finish(StopReason::OutputMatched);
            case Target::Pc: return finish(StopReason::PcReached);
            case Target::Polls: return finish(StopReason::PollsReached);
            default: break;
            }
        }
        const std::uint64_t end =
            target.kind == Target::Instructions ? std::min(budget_end, target.instructions_end) : budget_end;
        if (target.kind == Target::Instructions && icount_ >= target.instructions_end)
            return finish(StopReason::Done);
        if (icount_ >= end)
            return finish(StopReason::Budget);
        if (std::chrono::steady_clock::now() >= deadline)
            return finish(StopReason::WallClock);

        slice_end_ = std::min(end, icount_ + SLICE);
        const std::uint32_t until = target.kind == Target::Pc && !from_target ? target.pc : NEVER;
        last_block_size_ = 0;
        leave_target_first_ = from_target;
        left_target_ = false;
        from_target = false;
        stop_at_block_ = false;
        const std::uint32_t begin = pc() | ((cpsr() & CPSR_T) ? 1u : 0u);
        const std::uint64_t before = icount_;
        const uc_err err = uc_emu_start(uc_, begin, until, 0, 0);
        leave_target_first_ = false;
        if (err == UC_ERR_OK && icount_ == before && pc() == (begin & ~1u) && !stopping_ && !target.matched &&
            !pending_exception_ && !reset_requested_ && !stop_requested_.load()) {
            // A block at the PC that ends the run at once: translate it anew.
            if (++stuck > 2) {
                stop_now(StopReason::Fault, "the emulator makes no progress at pc " + hex(pc()));
            } else {
                check(uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(begin & ~1u),
                                          static_cast<std::uint64_t>(begin & ~1u) + 4),
                      "drop translated code");
            }
        } else {
            stuck = 0;
        }

        if (reset_requested_)
            continue; // the engine is replaced before the next slice
        if (err == UC_ERR_INSN_INVALID && !stopping_) {
            const std::uint32_t at = pc();
            enter_exception(0x04, Mode::Undefined, at + ((cpsr() & CPSR_T) ? 2u : 4u));
        } else if (err != UC_ERR_OK && !stopping_) {
            stop_now(StopReason::Fault, std::string("emulation stopped: ") + uc_strerror(err) + " at pc " + hex(pc()));
        }
        if (pending_exception_ && !stopping_) {
            const Exception e = *pending_exception_;
            pending_exception_.reset();
            const bool thumb = (cpsr() & CPSR_T) != 0;
            switch (e.number) {
            case 1: enter_exception(0x04, Mode::Undefined, e.pc + (thumb ? 2u : 4u)); break; // undefined
            case 2: enter_exception(0x08, Mode::Supervisor, e.pc); break;                  // SVC: next insn
            case 3:                                                                         // prefetch abort
            case 7: enter_exception(0x0C, Mode::Abort, e.pc + 4u); break;                  // BKPT, no debugger
            case 4: enter_exception(0x10, Mode::Abort, e.pc + 8u); break;                  // data abort
            default:
                stop_now(StopReason::Fault, "exception " + std::to_string(e.number) + " at pc " + hex(e.pc) +
                                                " has no model");
            }
        }
        pending_exception_.reset();
        if (target.kind == Target::Pc && !stopping_ && pc() == target.pc)
            target.matched = true;
    }
}

RunResult Board::run(Limits limits)
{
    Target t;
    return run_target(t, limits);
}

RunResult Board::run_for(std::uint64_t instructions, Limits limits)
{
    Target t;
    t.kind = Target::Instructions;
    t.instructions_end = icount_ + instructions;
    limits.instructions = std::max(limits.instructions, instructions);
    return run_target(t, limits);
}

RunResult Board::run_until_output(std::string_view text, Limits limits, std::size_t from)
{
    Target t;
    t.kind = Target::Output;
    t.text = std::string(text);
    t.from = from == std::string::npos ? output_.size() : from;
    if (output_.find(t.text, t.from) != std::string::npos)
        return RunResult{StopReason::OutputMatched, 0, {}};
    return run_target(t, limits);
}

RunResult Board::run_until_pc(std::uint32_t address, Limits limits)
{
    Target t;
    t.kind = Target::Pc;
    t.pc = address & ~1u;
    return run_target(t, limits);
}

RunResult Board::run_until_symbol(std::string_view name, Limits limits)
{
    return run_until_pc(address_of(name), limits);
}

RunResult Board::run_until_polls(std::uint64_t polls, Limits limits)
{
    Target t;
    t.kind = Target::Polls;
    t.polls_end = sci_->flag_reads() + polls;
    if (polls == 0)
        return RunResult{StopReason::PollsReached, 0, {}};
    return run_target(t, limits);
}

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
