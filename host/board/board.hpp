// The virtual LAUNCHXL2-RM57L board: a Cortex-R5F in Unicorn running the
// firmware image from a persistent flash file, with models of the registers
// the firmware touches, a serial line in emulated time and a host-side
// serial backend. A library first (the tests drive it directly); the
// kestrel-board program is a thin command line around it.
//
// Time is the executed instruction count, taken as cycles at HCLK 150 MHz.
// The board is a facade over its parts: the machine (engine, memory map, run
// loop in slices), the line (the SCI's host side and the serial backend),
// the pacer (emulated against wall time), fast-forward (polling loops) and
// the debugger (breakpoints, steps), with the register models plugged into
// the machine's memory map.
//
// Simplifications of the board as a whole (each model lists its own):
// - One instruction is one cycle; instructions are counted per translated
//   block (size / 4), so Thumb code counts half its instructions, and time
//   inside a block is the time at its end. No wait states, caches or bus timing.
// - The clock tree is fixed at HCLK 150 MHz and VCLK 75 MHz, whatever the
//   firmware programs.
// - No interrupt is ever raised (no model has an interrupt source); IRQ and
//   FIQ are never taken. Undefined instruction, SVC, prefetch abort (BKPT
//   included) and data abort are entered as the core does (mode, SPSR, LR,
//   I bit, vector, SCTLR.V/TE/EE); the fault status and address registers
//   (DFSR, DFAR, IFSR, IFAR) are not set.
// - Flash ECC is not modelled: ECC sections of an ELF file are skipped.
//   A CPU write to flash stops the board (flash changes only through the
//   flash controller model).
// - RAM holds a fixed pseudo-random pattern after a power-on reset and keeps
//   its contents over every other reset; every peripheral model returns to its
//   reset values on every reset cause.
// - Word accesses only to peripheral registers; a byte or halfword access is
//   reported like an access to an address no model claims.
// - call() returns through a page at RETURN_PAGE that the device does not have.
// - Waiting for the host (idle pacing, real time) costs wall time only: the
//   firmware sees the same polls and instructions with and without it.
// - Polling loops (a few blocks that read one status register and branch
//   back) are skipped pass by pass in one step while the register's value is
//   known not to change; registers, time, poll and access counts end up as
//   executing them would leave them (fast_forward = false executes them).
#pragma once

#include "app_image.hpp"
#include "board_types.hpp"
#include "debugger.hpp"
#include "elf_image.hpp"
#include "fast_forward.hpp"
#include "flash_file.hpp"
#include "line.hpp"
#include "machine.hpp"
#include "pacer.hpp"
#include "peripheral.hpp"
#include "sci.hpp"
#include "serial.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::board {

class FlashController;
class Gio;
class SystemFrame1;
class SystemFrame2;
class Pcr;
class Iomm;
class Vim;
class VimRam;
class Esm;

class Board {
public:
    static constexpr std::uint32_t FLASH_BASE = Machine::FLASH_BASE;
    static constexpr std::uint32_t FLASH_SIZE = Machine::FLASH_SIZE;
    static constexpr std::uint32_t RAM_BASE = Machine::RAM_BASE;
    static constexpr std::uint32_t RAM_SIZE = Machine::RAM_SIZE;
    // A page outside the device's map that call() returns to.
    static constexpr std::uint32_t RETURN_PAGE = Machine::RETURN_PAGE;
    // The bootloader's part of flash, sectors 0 to 6.
    static constexpr std::uint32_t BOOTLOADER_END = 0x00020000u;
    static constexpr std::uint32_t APP_STATUS = 0x00020000u; // the application status block
    static constexpr std::uint32_t APP_START = APP_IMAGE_START;
    static constexpr std::uint64_t SLICE = Machine::SLICE; // instructions between services

    explicit Board(BoardOptions options = {});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // ---- images (throw std::runtime_error naming the file and the cause)
    // Sectors 0 to 6 as `img` programs them: 0xFF where it has no bytes,
    // flash ECC segments skipped. Throws for a segment outside them.
    static std::vector<std::uint8_t> bootloader_sectors(const ElfImage &img);
    // Whether `sectors` begin with eight vectors that each branch (B, or a
    // load of the PC relative to the PC).
    static bool begins_with_vector_table(const std::vector<std::uint8_t> &sectors);
    // Programs the bootloader's sectors 0 to 6 from an ELF (by load addresses)
    // or raw image: erased to 0xFF, then written; the rest of flash is kept.
    // The ELF's symbols become available for the run and call functions.
    void load_firmware(const std::string &path);
    void load_firmware(ElfImage img);
    // Programs an application image (raw, or ELF as application_image takes
    // it) at APP_START, erasing the sectors it touches.
    void load_app(const std::string &path);
    void load_app(const std::vector<std::uint8_t> &image);
    // Programs the status block a completed download of `size` bytes leaves
    // (valid mark, APP_START, size, five zero words) into its erased place,
    // as after load_app.
    void write_status_block(std::uint32_t size);
    // Symbols only (e.g. of an image already in flash).
    void load_symbols(const std::string &elf_path);
    const ElfImage *firmware() const { return machine_.firmware(); }
    std::optional<Symbol> symbol(std::string_view name) const;
    // The symbol's address (bit 0 kept); throws when the name is unknown.
    std::uint32_t address_of(std::string_view name) const;

    // ---- reset and running
    void reset();                  // with the options' cause
    void reset(ResetCause cause);
    RunResult run(Limits limits = {});
    RunResult run_for(std::uint64_t instructions, Limits limits = {});
    // Runs until `text` appears in the output produced from position `from`
    // (default: what is new from this call on).
    RunResult run_until_output(std::string_view text, Limits limits = {}, std::size_t from = std::string::npos);
    // Runs until the PC is at `address` (at least one instruction runs first).
    RunResult run_until_pc(std::uint32_t address, Limits limits = {});
    RunResult run_until_symbol(std::string_view name, Limits limits = {});
    // Runs until `polls` more reads of SCI1's FLR have happened.
    RunResult run_until_polls(std::uint64_t polls, Limits limits = {});
    // Calls a firmware function with up to 4 register and further stack
    // arguments, in System mode with IRQ and FIQ masked, on the current System
    // stack (or the top of the System stack when SP is not in RAM); returns r0.
    // The CPU state is restored afterwards, memory changes stay.
    CallResult call(std::uint32_t address, const std::vector<std::uint32_t> &args = {}, Limits limits = {});
    CallResult call(std::string_view name, const std::vector<std::uint32_t> &args = {}, Limits limits = {});

    // Async-signal-safe: the current or next run returns Stopped.
    void request_stop();
    // Resets the board between two slices of the current run (console C-a C-r).
    void request_reset(ResetCause cause);

    // ---- debugging (what a debugger drives; see debugger.hpp)
    // Every run stops in front of the instruction at a breakpoint address
    // (StopReason::Breakpoint), except in front of the one it starts from.
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    const std::vector<std::uint32_t> &breakpoints() const { return debugger_.breakpoints(); }
    // Runs exactly one instruction (StopReason::Stepped) unless the board
    // stops for another reason; one that raises an exception ends with the
    // exception entered, at its vector.
    RunResult step(Limits limits = {});
    // Runs one instruction, then on at full speed while the PC stays in
    // [start, end) (see Debugger::step_range).
    RunResult step_range(std::uint32_t start, std::uint32_t end, Limits limits = {});
    // Asked between slices while running: true ends the run with
    // StopReason::Interrupted. Empty: never.
    void set_interrupt_poll(std::function<bool()> poll) { machine_.set_interrupt_poll(std::move(poll)); }
    // The board was held between runs (e.g. by a debugger): the wall time
    // that passed does not count for the pacing, which starts anew.
    void restart_pacing();
    // The instruction that made the access last described in a stop or
    // warning, when it was found (the PC then reads as its block's start).
    std::optional<std::uint32_t> access_pc() const { return machine_.access_pc(); }
    // VFP registers: d0..d31 and FPSCR.
    std::uint64_t vfp_d(unsigned n) const;
    void set_vfp_d(unsigned n, std::uint64_t value);
    std::uint32_t fpscr() const;
    void set_fpscr(std::uint32_t value);

    // ---- serial line
    void feed(std::string_view bytes);
    void feed(const std::vector<std::uint8_t> &bytes);
    // The newest output, up to BoardOptions::kept_output bytes.
    const std::string &output() const { return line_.output(); }
    void clear_output() { line_.clear_output(); }
    // `observer` sees every byte the firmware sends and may end the run.
    void observe_output(Line::Observer observer) { line_.add_observer(std::move(observer)); }
    // Routes the line's host side to `backend` (nullptr: the library only).
    void attach_serial(std::unique_ptr<SerialBackend> backend);
    SerialBackend *serial() { return line_.backend(); }
    void set_idle_ratio(double ratio) { pacer_.set_idle_ratio(ratio); }
    std::uint64_t overruns() const;
    Sci &sci() { return sci_; }

    // ---- memory and CPU state (throw on an address outside flash and RAM)
    // Whether `length` bytes from `address` lie wholly in flash, or in RAM.
    static bool in_flash(std::uint32_t address, std::size_t length);
    static bool in_ram(std::uint32_t address, std::size_t length);
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length);
    void write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
    std::uint32_t read_u32(std::uint32_t address);
    void write_u32(std::uint32_t address, std::uint32_t value);
    std::uint8_t *ram() { return machine_.ram(); }
    std::uint8_t *flash() { return machine_.flash(); }
    FlashFile &flash_file() { return machine_.flash_file(); }

    // Core registers by number: 0..15 (13 SP, 14 LR, 15 PC) of the current mode.
    std::uint32_t reg(unsigned n) const;
    void set_reg(unsigned n, std::uint32_t value);
    std::uint32_t pc() const { return reg(15); }
    std::uint32_t cpsr() const;
    void set_cpsr(std::uint32_t value);
    std::uint32_t spsr() const; // of the current mode
    std::uint32_t banked_sp(Mode mode) const;
    void set_banked_sp(Mode mode, std::uint32_t value);
    std::uint32_t banked_lr(Mode mode) const;
    std::uint32_t banked_spsr(Mode mode) const;
    // A CP15 register (e.g. SCTLR: crn 1, crm 0, opc1 0, opc2 0).
    std::uint32_t cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2) const;

    // ---- observation
    std::uint64_t now() const { return machine_.now(); }
    std::uint64_t instructions() const { return machine_.now(); }
    AccessCount accesses(std::uint32_t address) const;
    // Accesses to any word of [address, address + length).
    AccessCount accesses(std::uint32_t address, std::uint32_t length) const;
    void clear_access_counts();
    // Counts how often the instruction at `address` is passed (counted per
    // translated block that holds it, so cheap). Persists across resets.
    void watch_pc(std::uint32_t address);
    std::uint64_t pc_hits(std::uint32_t address) const;
    // Problems seen in non-strict mode, and the message of the last stop.
    const std::vector<std::string> &warnings() const { return machine_.warnings(); }
    // Passes of polling loops skipped by fast-forward since the board was made.
    std::uint64_t skipped_passes() const { return fast_forward_.skipped_passes(); }
    // Wall time spent in paced waits (idle pacing, real time, delays) since
    // the board was made; of it, the waits for the host on an idle line and
    // those in the firmware's delays.
    std::chrono::nanoseconds paced_wait() const { return pacer_.waited(); }
    std::chrono::nanoseconds idle_wait() const { return pacer_.waited(Pacer::Wait::Idle); }
    std::chrono::nanoseconds delay_wait() const { return pacer_.waited(Pacer::Wait::Delay); }

    // ---- models
    FlashController &flash_controller() { return *flash_controller_; }
    Gio &gio() { return *gio_; }
    SystemFrame1 &system1() { return *sys1_; }
    Esm &esm() { return *esm_; }
    Vim &vim() { return *vim_; }
    VimRam &vim_ram() { return *vim_ram_; }
    Iomm &iomm() { return *iomm_; }
    BoardServices &services() { return machine_; }
    const BoardOptions &options() const { return options_; }

    // The parts, for code that works with one of them.
    Machine &machine() { return machine_; }
    Line &line() { return line_; }
    Pacer &pacer() { return pacer_; }
    Debugger &debugger() { return debugger_; }

private:
    RunResult run_target(Machine::Target &target, const Limits &limits);

    BoardOptions options_;
    Machine machine_;
    Line line_;
    Pacer pacer_;
    Debugger debugger_;
    Sci sci_;
    std::unique_ptr<Gio> gio_;
    std::unique_ptr<SystemFrame1> sys1_;
    std::unique_ptr<SystemFrame2> sys2_;
    std::unique_ptr<Pcr> pcr1_, pcr2_, pcr3_;
    std::unique_ptr<Iomm> iomm_;
    std::unique_ptr<VimRam> vim_ram_;
    std::unique_ptr<Vim> vim_;
    std::unique_ptr<Esm> esm_;
    std::unique_ptr<FlashController> flash_controller_;
    FastForward fast_forward_;
};

} // namespace kestrel::board
