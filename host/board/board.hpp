// The virtual LAUNCHXL2-RM57L board: a Cortex-R5F in Unicorn running the
// firmware image from a persistent flash file, with models of the registers
// the firmware touches, a serial line in emulated time and a host-side
// serial backend. A library first (the tests drive it directly); the
// kestrel-board program is a thin command line around it.
//
// Time is the executed instruction count, taken as cycles at HCLK 150 MHz.
// The board runs in slices; between slices it services the serial backend
// and lets the peripherals' time pass.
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
#include "elf_image.hpp"
#include "flash_file.hpp"
#include "peripheral.hpp"
#include "sci.hpp"
#include "serial.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct uc_struct;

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

enum class ResetCause { PowerOn, Debug, External, Cpu, Software, Watchdog, Watchdog2, Osc, None };
// "poweron", "debug", "external", "cpu", "software", "watchdog", "watchdog2", "osc", "none".
std::optional<ResetCause> parse_reset_cause(std::string_view name);
const char *to_string(ResetCause cause);
// The SYSESR flags the cause leaves behind.
std::uint32_t reset_flags(ResetCause cause);

// Emulated seconds per wall second while idle: the autoboot window of
// 9,437,184 polls (56.6 million cycles, 0.377 s at 150 MHz) takes about 2.5 s
// of wall time, a YMODEM byte timeout (4,718,592 polls, 0.189 s) about 1.25 s,
// long enough for lrzsz, which waits about a second for some answers.
constexpr double DEFAULT_IDLE_RATIO = 0.15;

struct BoardOptions {
    std::string flash_path;          // empty: a temporary image, gone with the board
    LineMode line = LineMode::Paced;
    ResetCause reset_cause = ResetCause::PowerOn;
    bool gpio_a7_high = true;        // force-update pin: high = not pressed
    bool pll_lock = true;            // false: the PLLs never lock
    std::uint32_t esm_group3 = 0;    // ESM group-3 status at reset
    bool strict = true;              // unclaimed accesses and violations stop the board
    // Idle pacing: while the firmware polls an empty line with nothing to send
    // and a serial backend is attached, emulated time runs at most this many
    // seconds per second of wall time, waiting on the backend (an answer ends
    // the wait). Gives a real peer time to answer without changing what the
    // firmware sees. 0 runs free; DEFAULT_IDLE_RATIO is the program's default.
    double idle_ratio = 0;
    // The emulated clock never runs ahead of the wall clock (the board sleeps).
    bool realtime = false;
    // Skip the passes of polling loops whose outcome is known (see above).
    bool fast_forward = true;
    // Where warnings go (non-strict accesses, dropped output). Default: stderr.
    std::function<void(const std::string &)> warn;
};

enum class StopReason {
    OutputMatched,   // run_until_output: the text appeared
    PcReached,       // run_until_pc / run_until_symbol / call: the address was reached
    PollsReached,    // run_until_polls: that many FLR reads
    Done,            // run_for: the instructions ran
    Budget,          // the instruction budget ran out first
    WallClock,       // the wall-clock backstop ran out first
    Unclaimed,       // strict: an access to an address no model or memory claims
    Violation,       // strict: a rule of the device was broken
    PowerCut,        // a model cut the power
    Fault,           // the emulator failed (message says why)
    Stopped,         // request_stop() (signal, console quit)
    Breakpoint,      // in front of an instruction at a breakpoint
    Stepped,         // step: the one instruction ran
    Interrupted,     // the interrupt poll asked for it
};
const char *to_string(StopReason reason);
std::ostream &operator<<(std::ostream &os, StopReason reason);

struct RunResult {
    StopReason reason;
    std::uint64_t instructions; // executed during this run
    std::string message;        // what stopped the board, for faults and violations
    bool ok(StopReason wanted) const { return reason == wanted; }
};
std::ostream &operator<<(std::ostream &os, const RunResult &r);

// Bounds of one run: an instruction budget and a wall-clock backstop.
struct Limits {
    std::uint64_t instructions = 4'000'000'000ull;
    std::chrono::milliseconds wall{std::chrono::minutes(5)};
};

struct AccessCount {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
};

struct CallResult {
    RunResult run;
    std::uint32_t r0 = 0;
    bool ok() const { return run.reason == StopReason::PcReached; }
};

enum class Mode : std::uint32_t {
    User = 0x10, Fiq = 0x11, Irq = 0x12, Supervisor = 0x13, Abort = 0x17, Undefined = 0x1B, System = 0x1F
};

class Board : private BoardServices, private Sci::Line {
public:
    static constexpr std::uint32_t FLASH_BASE = 0x00000000u;
    static constexpr std::uint32_t FLASH_SIZE = FlashFile::SIZE;
    static constexpr std::uint32_t RAM_BASE = 0x08000000u;
    static constexpr std::uint32_t RAM_SIZE = 0x00080000u;
    // A page outside the device's map that call() returns to.
    static constexpr std::uint32_t RETURN_PAGE = 0x0FFFF000u;
    // The bootloader's part of flash, sectors 0 to 6.
    static constexpr std::uint32_t BOOTLOADER_END = 0x00020000u;
    static constexpr std::uint32_t APP_STATUS = 0x00020000u; // the application status block
    static constexpr std::uint32_t APP_START = APP_IMAGE_START;
    // Polls between two looks at the wall clock when pacing without fast-forward.
    static constexpr std::uint64_t PACE_POLLS = 4096;
    // Emulated time a paced wait covers at most (1 ms).
    static constexpr std::uint64_t PACE_QUANTUM = HCLK_HZ / 1000;
    static constexpr std::uint64_t SLICE = 2'000'000; // instructions between services

    explicit Board(BoardOptions options = {});
    ~Board() override;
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
    const ElfImage *firmware() const { return firmware_.get(); }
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

    // ---- debugging (what a debugger drives; see board_debug.cpp)
    // Every run stops in front of the instruction at a breakpoint address
    // (StopReason::Breakpoint), except in front of the one it starts from.
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    const std::vector<std::uint32_t> &breakpoints() const { return breakpoints_; }
    // Runs exactly one instruction (StopReason::Stepped) unless the board
    // stops for another reason; one that raises an exception ends with the
    // exception entered, at its vector.
    RunResult step(Limits limits = {});
    // Asked between slices while running: true ends the run with
    // StopReason::Interrupted. Empty: never.
    void set_interrupt_poll(std::function<bool()> poll) { interrupt_poll_ = std::move(poll); }
    // The board was held between runs (e.g. by a debugger): the wall time
    // that passed does not count for the pacing, which starts anew.
    void restart_pacing();
    // The instruction that made the access last described in a stop or
    // warning, when it was found (the PC then reads as its block's start).
    std::optional<std::uint32_t> access_pc() const { return access_pc_; }
    // VFP registers: d0..d31 and FPSCR.
    std::uint64_t vfp_d(unsigned n) const;
    void set_vfp_d(unsigned n, std::uint64_t value);
    std::uint32_t fpscr() const;
    void set_fpscr(std::uint32_t value);

    // ---- serial line
    void feed(std::string_view bytes);
    void feed(const std::vector<std::uint8_t> &bytes);
    const std::string &output() const { return output_; }
    void clear_output() { output_.clear(); }
    // Routes the line's host side to `backend` (nullptr: the library only).
    void attach_serial(std::unique_ptr<SerialBackend> backend);
    SerialBackend *serial() { return backend_.get(); }
    void set_idle_ratio(double ratio) { options_.idle_ratio = ratio; }
    std::uint64_t overruns() const;
    Sci &sci() { return *sci_; }

    // ---- memory and CPU state (throw on an address outside flash and RAM)
    // Whether `length` bytes from `address` lie wholly in flash, or in RAM.
    static bool in_flash(std::uint32_t address, std::size_t length);
    static bool in_ram(std::uint32_t address, std::size_t length);
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length);
    void write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
    std::uint32_t read_u32(std::uint32_t address);
    void write_u32(std::uint32_t address, std::uint32_t value);
    std::uint8_t *ram() { return ram_.get(); }
    std::uint8_t *flash() override { return flash_file_->data(); }
    FlashFile &flash_file() { return *flash_file_; }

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
    std::uint64_t now() const override { return icount_; }
    std::uint64_t instructions() const { return icount_; }
    AccessCount accesses(std::uint32_t address) const;
    // Accesses to any word of [address, address + length).
    AccessCount accesses(std::uint32_t address, std::uint32_t length) const;
    void clear_access_counts();
    // Counts how often the instruction at `address` is passed (counted per
    // translated block that holds it, so cheap). Persists across resets.
    void watch_pc(std::uint32_t address);
    std::uint64_t pc_hits(std::uint32_t address) const;
    // Problems seen in non-strict mode, and the message of the last stop.
    const std::vector<std::string> &warnings() const { return warnings_; }
    // Passes of polling loops skipped by fast-forward since the board was made.
    std::uint64_t skipped_passes() const { return skipped_passes_; }
    // Wall time spent in paced waits (idle pacing, real time) since the board was made.
    std::chrono::nanoseconds paced_wait() const { return paced_wait_; }

    // ---- models
    FlashController &flash_controller() { return *flash_controller_; }
    Gio &gio() { return *gio_; }
    SystemFrame1 &system1() { return *sys1_; }
    Esm &esm() { return *esm_; }
    Vim &vim() { return *vim_; }
    VimRam &vim_ram() { return *vim_ram_; }
    Iomm &iomm() { return *iomm_; }
    BoardServices &services() { return *this; }
    const BoardOptions &options() const { return options_; }

    // Peripheral dispatch per 4 KiB page (internal, used by the engine hooks).
    struct Page;

private:
    struct Target; // what the current run waits for
    struct Exception;

    // BoardServices
    std::uint32_t flash_size() const override { return FLASH_SIZE; }
    void set_flash_accessible(bool accessible) override;
    void violation(const std::string &what) override;
    void power_cut(const std::string &why) override;
    void flash_written(std::uint32_t offset, std::uint32_t length) override;
    // Sci::Line
    void transmitted(std::uint8_t byte) override;
    void flags_polled(bool idle) override;

    void add_peripheral(Peripheral &p);
    void open_engine();
    void close_engine();
    void map_engine_memory();
    void install_hooks();
    void tick_all();
    // Sends pending output and takes what the host sent, waiting up to
    // `wait_ms` for it; true when something came.
    bool service_serial(int wait_ms);
    // Pacing: the emulated time the board may have reached by now (UINT64_MAX:
    // no limit), and a wait on the backend until the wall clock allows `goal`
    // (ends early when the host sends or a stop is asked for).
    std::uint64_t paced_limit(bool idle);
    void wait_for(std::uint64_t goal, bool idle);
    void pace_anchor();
    // Fast-forward of polling loops.
    struct Skipper;
    void note_read(Page &page, std::uint32_t offset, Peripheral &p);
    void note_write();
    void skip_at_block(std::uint64_t address, std::uint32_t size);
    void skip_passes(std::uint32_t head);
    void ram_init();
    RunResult run_target(Target &target, const Limits &limits);
    void run_slice(Target &target, std::uint64_t end, bool from_target, std::uint64_t &stuck);
    void take_exception(int err);
    // Debugging: the exits of a slice (breakpoints, `until`), one stepped
    // instruction, and whether the PC is at a breakpoint.
    void set_exits(std::uint32_t until, std::uint32_t skip = 0xFFFFFFFFu);
    void step_slice();
    bool at_breakpoint(std::uint32_t address) const;
    // Drops the code translated from the word at `address`: translated anew, a
    // block ends in front of an exit there.
    void drop_code(std::uint32_t address);
    // Stops the current uc_emu_start as soon as possible, for `reason`.
    void stop_now(StopReason reason, std::string message);
    // Stops in front of the next block (for stops asked inside an access).
    void stop_at_next_block();
    std::string describe_access(const char *kind, std::uint32_t address, unsigned size, std::uint64_t value,
                                bool is_write);
    void enter_exception(unsigned vector_offset, Mode mode, std::uint32_t return_address);
    void check(int err, const char *what) const;

    void warn(const std::string &what);

public:
    // Engine callbacks (internal; public so that the C hooks can reach them).
    std::uint64_t mmio_read(Page &page, std::uint32_t offset, unsigned size);
    void mmio_write(Page &page, std::uint32_t offset, unsigned size, std::uint64_t value);
    void on_block(std::uint64_t address, std::uint32_t size);
    void on_interrupt(std::uint32_t number);
    bool on_unmapped(int type, std::uint64_t address, int size, std::int64_t value);
    bool on_protection(int type, std::uint64_t address, int size, std::int64_t value);


private:
    BoardOptions options_;
    std::unique_ptr<FlashFile> flash_file_;
    std::unique_ptr<std::uint8_t[]> ram_;
    std::unique_ptr<std::uint8_t[]> return_page_;
    std::unique_ptr<ElfImage> firmware_;

    std::unique_ptr<Sci> sci_;
    std::unique_ptr<Gio> gio_;
    std::unique_ptr<SystemFrame1> sys1_;
    std::unique_ptr<SystemFrame2> sys2_;
    std::unique_ptr<Pcr> pcr1_, pcr2_, pcr3_;
    std::unique_ptr<Iomm> iomm_;
    std::unique_ptr<VimRam> vim_ram_;
    std::unique_ptr<Vim> vim_;
    std::unique_ptr<Esm> esm_;
    std::unique_ptr<FlashController> flash_controller_;
    std::vector<Peripheral *> peripherals_;
    std::vector<std::unique_ptr<Page>> pages_;

    uc_struct *uc_ = nullptr;
    std::uint64_t icount_ = 0;
    std::uint64_t slice_end_ = 0;
    bool leave_target_first_ = false; // run_until_pc from the address itself
    bool left_target_ = false;
    bool stop_at_block_ = false; // see stop_at_next_block()
    std::uint64_t last_block_ = 0;
    std::uint32_t last_block_size_ = 0;

    std::unique_ptr<SerialBackend> backend_;
    std::string output_;
    std::uint64_t polls_since_pace_ = 0;
    // Pacing anchors: emulated time and wall time taken together.
    bool idle_run_ = false;
    std::uint64_t last_idle_poll_ = 0;
    std::uint64_t idle_emu0_ = 0;
    std::chrono::steady_clock::time_point idle_wall0_{};
    bool realtime_anchored_ = false;
    std::uint64_t realtime_emu0_ = 0;
    std::chrono::steady_clock::time_point realtime_wall0_{};

    std::unique_ptr<Skipper> skipper_;
    std::uint64_t skipped_passes_ = 0;
    std::chrono::nanoseconds paced_wait_{0};

    // What stops the current run.
    Target *target_ = nullptr;
    bool stopping_ = false;
    StopReason stop_reason_ = StopReason::Done;
    std::string stop_message_;
    std::unique_ptr<Exception> pending_exception_;
    std::atomic<bool> stop_requested_{false};
    int wake_pipe_[2] = {-1, -1};
    std::optional<ResetCause> reset_requested_;

    bool flash_accessible_ = true;
    struct Watch {
        std::uint32_t address;
        std::uint64_t hits;
    };
    std::vector<Watch> watches_;

    std::vector<std::uint32_t> breakpoints_;
    std::optional<std::uint32_t> access_pc_;
    std::function<bool()> interrupt_poll_;
    bool exits_on_ = false;    // the engine stops at the exits list, not at `until`
    bool step_first_ = false;  // the run starts at a breakpoint: step over it first
    bool stepping_ = false;    // in step_slice()
    bool step_counted_ = false;
    std::vector<std::string> warnings_;
};

} // namespace kestrel::board
