// The board as one object: builds the parts and the register models and
// wires them together.
#include "board.hpp"

#include "HL_reg_map.h"
#include "core_interrupts.hpp"
#include "esm.hpp"
#include "flash_controller.hpp"
#include "gio.hpp"
#include "iomm.hpp"
#include "pcr.hpp"
#include "rti.hpp"
#include "system.hpp"
#include "vim.hpp"

namespace kestrel::board {

// Members are built in the order board.hpp declares them, not the order written here: options_
// comes first, so the parts after it can read it, while the moved-from parameter must not be used
// again. line_ and pacer_ refer to each other, so line_ is handed a pacer_ that is not constructed
// yet and may only bind the reference.
Board::Board(BoardOptions options)
    : options_(std::move(options)), machine_(options_), images_(machine_), line_(machine_, pacer_),
      pacer_(machine_, line_, options_), debugger_(machine_), sci_(machine_.services(), line_, options_.line),
      fast_forward_(machine_, pacer_, debugger_)
{
    // sci_ took line_ in its constructor, so the way back can only be set here.
    line_.set_sci(sci_);
    line_.set_kept_output(options_.kept_output);
    gio_ = std::make_unique<Gio>(options_.gpio_a7_high);
    sys1_ = std::make_unique<SystemFrame1>(reset_flags(options_.reset_cause), options_.pll_lock,
                                           [this] { machine_.memory().ram_init(); });
    sys2_ = std::make_unique<SystemFrame2>();
    pcr1_ = std::make_unique<Pcr>("PCR1", PCR1_BASE);
    pcr2_ = std::make_unique<Pcr>("PCR2", PCR2_BASE);
    pcr3_ = std::make_unique<Pcr>("PCR3", PCR3_BASE);
    iomm_ = std::make_unique<Iomm>();
    vim_ram_ = std::make_unique<VimRam>();
    // The VIM and the core's interrupt lines also need each other: the VIM is built first on its
    // RAM, then connected once interrupts_ exists.
    vim_ = std::make_unique<Vim>(*vim_ram_);
    esm_ = std::make_unique<Esm>(options_.esm_group3);
    rti_ = std::make_unique<Rti>(machine_.services(), *vim_);
    interrupts_ = std::make_unique<CoreInterrupts>(machine_, *vim_);
    vim_->connect(*interrupts_);
    sci_.connect(*vim_);
    gio_->connect(*vim_);
    flash_controller_ = std::make_unique<FlashController>(machine_.services());
    flash_controller_->set_logging(options_.flash_log);
    for (Peripheral *p : std::initializer_list<Peripheral *>{&sci_, gio_.get(), sys1_.get(), sys2_.get(),
                                                             pcr1_.get(), pcr2_.get(), pcr3_.get(), iomm_.get(),
                                                             vim_ram_.get(), vim_.get(), esm_.get(),
                                                             rti_.get(), flash_controller_.get()})
        machine_.add_peripheral(*p);
    // The constructor gave sys1_ the flags of the first cause only; a later reset brings its own.
    machine_.on_reset([this](ResetCause cause) { sys1_->set_reset_flags(reset_flags(cause)); });
    machine_.connect(Machine::Parts{line_, pacer_, fast_forward_, debugger_, *interrupts_});
    // Last, since a reset needs the models, the hook and the parts in place.
    machine_.reset(options_.reset_cause);
}

Board::~Board()
{
    // Detaches the serial backend while every member still exists; they are destroyed only after
    // this body.
    line_.attach(nullptr);
}

} // namespace kestrel::board
