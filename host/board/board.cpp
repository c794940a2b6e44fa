// The board as one object: builds the parts and the register models, wires
// them together and passes its API through to the part that does the work.
#include "board.hpp"

#include "HL_reg_map.h"
#include "esm.hpp"
#include "flash_controller.hpp"
#include "gio.hpp"
#include "iomm.hpp"
#include "pcr.hpp"
#include "system.hpp"
#include "vim.hpp"

#include <algorithm>

namespace kestrel::board {

// Builds the machine and its parts, gives them the references they need and ends construction with
// a reset, so a new board can run at once. Members are constructed in the order the class declares
// them: line_ receives pacer_ before pacer_ exists, so Line's constructor may keep the reference
// but not use it. Run functions state their goal in a Machine::Target, which run_target hands to
// the machine; step_range goes through the debugger and call through the machine instead. The
// remaining functions forward to the part that holds the state.
Board::Board(BoardOptions options)
    : options_(std::move(options)), machine_(options_), line_(machine_, pacer_), pacer_(machine_, line_, options_),
      debugger_(machine_), sci_(machine_, line_, options_.line), fast_forward_(machine_, pacer_, debugger_)
{
    // Closes a cycle: sci_ takes line_ in its constructor, so the line can learn of the SCI only
    // once both exist.
    line_.set_sci(sci_);
    line_.set_kept_output(options_.kept_output);
    gio_ = std::make_unique<Gio>(options_.gpio_a7_high);
    sys1_ = std::make_unique<SystemFrame1>(reset_flags(options_.reset_cause), options_.pll_lock,
                                           [this] { machine_.ram_init(); });
    sys2_ = std::make_unique<SystemFrame2>();
    pcr1_ = std::make_unique<Pcr>("PCR1", PCR1_BASE);
    pcr2_ = std::make_unique<Pcr>("PCR2", PCR2_BASE);
    pcr3_ = std::make_unique<Pcr>("PCR3", PCR3_BASE);
    iomm_ = std::make_unique<Iomm>();
    vim_ram_ = std::make_unique<VimRam>();
    // The VIM model refers to the VIM RAM model, which therefore has to be created first.
    vim_ = std::make_unique<Vim>(*vim_ram_);
    esm_ = std::make_unique<Esm>(options_.esm_group3);
    flash_controller_ = std::make_unique<FlashController>(static_cast<BoardServices &>(machine_));
    flash_controller_->set_logging(options_.flash_log);
    // The board keeps ownership and the machine gets references. A new model has to be in this
    // list, ahead of the reset below, to be reachable at its registers.
    for (Peripheral *p : std::initializer_list<Peripheral *>{&sci_, gio_.get(), sys1_.get(), sys2_.get(),
                                                             pcr1_.get(), pcr2_.get(), pcr3_.get(), iomm_.get(),
                                                             vim_ram_.get(), vim_.get(), esm_.get(),
                                                             flash_controller_.get()})
        machine_.add_peripheral(*p);
    // A later reset may have another cause than the one in the options, so the flags given to the
    // constructor of sys1_ are replaced with those of the actual cause.
    machine_.on_reset([this](ResetCause cause) { sys1_->set_reset_flags(reset_flags(cause)); });
    machine_.connect(Machine::Parts{line_, pacer_, fast_forward_, debugger_});
    // Comes last because a reset runs the hook above and needs the models and parts in place.
    reset(options_.reset_cause);
}

Board::~Board()
{
    // Members are destroyed in reverse order, so sci_ and pacer_ go before line_. Detaching the
    // backend here happens while both still exist.
    line_.attach(nullptr);
}

void Board::reset() { reset(options_.reset_cause); }
void Board::reset(ResetCause cause) { machine_.reset(cause); }
void Board::request_stop() { machine_.request_stop(); }
void Board::request_reset(ResetCause cause) { machine_.request_reset(cause); }

// ------------------------------------------------------------- running

RunResult Board::run_target(Machine::Target &target, const Limits &limits)
{
    return machine_.run_target(target, limits);
}

RunResult Board::run(Limits limits)
{
    Machine::Target t;
    return run_target(t, limits);
}

RunResult Board::run_for(std::uint64_t instructions, Limits limits)
{
    Machine::Target t;
    t.kind = Machine::Target::Instructions;
    // The end is an absolute count: at now() = 1000, a request for 500 instructions ends at 1500.
    t.instructions_end = machine_.now() + instructions;
    // Keeps the limit from ending the run early: a limit of 1000 with a request for 5000 becomes
    // 5000, while a larger limit stays. A caller therefore cannot shorten the run through
    // limits.instructions.
    limits.instructions = std::max(limits.instructions, instructions);
    return run_target(t, limits);
}

RunResult Board::run_until_output(std::string_view text, Limits limits, std::size_t from)
{
    Machine::Target t;
    t.kind = Machine::Target::Output;
    t.text = std::string(text);
    // By default the search starts at the present end of the output. With "ready" already there,
    // from becomes 5 and only a new "ready" counts; with from = 0 the old one matches.
    t.from = from == std::string::npos ? output().size() : from;
    // Text already present, or an empty text at a valid position, matches without running an
    // instruction.
    if (output().find(t.text, t.from) != std::string::npos)
        return RunResult{StopReason::OutputMatched, 0, {}};
    return run_target(t, limits);
}

RunResult Board::run_until_pc(std::uint32_t address, Limits limits)
{
    Machine::Target t;
    t.kind = Machine::Target::Pc;
    // Bit 0 of a code address marks Thumb and is never part of the PC: 0x00020101 is waited for as
    // 0x00020100.
    t.pc = address & ~1u;
    return run_target(t, limits);
}

RunResult Board::run_until_symbol(std::string_view name, Limits limits)
{
    // An unknown name throws here, before anything runs.
    return run_until_pc(address_of(name), limits);
}

RunResult Board::run_until_polls(std::uint64_t polls, Limits limits)
{
    Machine::Target t;
    t.kind = Machine::Target::Polls;
    // Like the instruction count, an absolute end: after 120 reads, 3 more polls end at 123.
    t.polls_end = sci_.flag_reads() + polls;
    // Zero polls are reached already, so the firmware does not advance.
    if (polls == 0)
        return RunResult{StopReason::PollsReached, 0, {}};
    return run_target(t, limits);
}

CallResult Board::call(std::string_view name, const std::vector<std::uint32_t> &args, Limits limits)
{
    // Bit 0 of the symbol's address is passed on, unlike in run_until_pc, since it selects Thumb
    // state for the call.
    return call(address_of(name), args, limits);
}

CallResult Board::call(std::uint32_t address, const std::vector<std::uint32_t> &args, Limits limits)
{
    return machine_.call(address, args, limits);
}

// ------------------------------------------------------------- debugging

void Board::add_breakpoint(std::uint32_t address) { debugger_.add_breakpoint(address); }
void Board::remove_breakpoint(std::uint32_t address) { debugger_.remove_breakpoint(address); }

RunResult Board::step(Limits limits)
{
    Machine::Target t;
    t.kind = Machine::Target::Step;
    return run_target(t, limits);
}

RunResult Board::step_range(std::uint32_t start, std::uint32_t end, Limits limits)
{
    return debugger_.step_range(start, end, limits);
}

void Board::restart_pacing() { pacer_.restart(); }
std::uint64_t Board::vfp_d(unsigned n) const { return machine_.vfp_d(n); }
void Board::set_vfp_d(unsigned n, std::uint64_t value) { machine_.set_vfp_d(n, value); }
std::uint32_t Board::fpscr() const { return machine_.fpscr(); }
void Board::set_fpscr(std::uint32_t value) { machine_.set_fpscr(value); }

// ------------------------------------------------------------- serial line

void Board::feed(std::string_view bytes) { line_.feed(bytes); }
void Board::feed(const std::vector<std::uint8_t> &bytes) { line_.feed(bytes); }
void Board::attach_serial(std::unique_ptr<SerialBackend> backend) { line_.attach(std::move(backend)); }
std::uint64_t Board::overruns() const { return sci_.overruns(); }

// ------------------------------------------------------------- memory and CPU state

bool Board::in_flash(std::uint32_t address, std::size_t length) { return Machine::in_flash(address, length); }
bool Board::in_ram(std::uint32_t address, std::size_t length) { return Machine::in_ram(address, length); }

std::vector<std::uint8_t> Board::read_memory(std::uint32_t address, std::size_t length)
{
    return machine_.read_memory(address, length);
}

void Board::write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    machine_.write_memory(address, bytes);
}

std::uint32_t Board::read_u32(std::uint32_t address) { return machine_.read_u32(address); }
void Board::write_u32(std::uint32_t address, std::uint32_t value) { machine_.write_u32(address, value); }
std::uint32_t Board::reg(unsigned n) const { return machine_.reg(n); }
void Board::set_reg(unsigned n, std::uint32_t value) { machine_.set_reg(n, value); }
std::uint32_t Board::cpsr() const { return machine_.cpsr(); }
// Changing the mode bits also changes which SP, LR and SPSR are current, so set the mode before
// writing registers 13 and 14 with set_reg.
void Board::set_cpsr(std::uint32_t value) { machine_.set_cpsr(value); }
std::uint32_t Board::spsr() const { return machine_.spsr(); }
std::uint32_t Board::banked_sp(Mode mode) const { return machine_.banked_sp(mode); }
void Board::set_banked_sp(Mode mode, std::uint32_t value) { machine_.set_banked_sp(mode, value); }
std::uint32_t Board::banked_lr(Mode mode) const { return machine_.banked_lr(mode); }
std::uint32_t Board::banked_spsr(Mode mode) const { return machine_.banked_spsr(mode); }

// The argument order differs from the MRC instruction, which puts opc1 first: MRC p15, 0, r0, c5,
// c0, 0 is cp15(5, 0, 0, 0) here.
std::uint32_t Board::cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2) const
{
    return machine_.cp15(crn, crm, opc1, opc2);
}

// ------------------------------------------------------------- observation

AccessCount Board::accesses(std::uint32_t address) const { return machine_.accesses(address, 4); }

// The form without a length is this one with 4, the single word at the address; a length of 16
// from a word boundary takes in four registers.
AccessCount Board::accesses(std::uint32_t address, std::uint32_t length) const
{
    return machine_.accesses(address, length);
}

void Board::clear_access_counts() { machine_.clear_access_counts(); }
void Board::watch_pc(std::uint32_t address) { machine_.watch_pc(address); }
std::uint64_t Board::pc_hits(std::uint32_t address) const { return machine_.pc_hits(address); }

} // namespace kestrel::board
