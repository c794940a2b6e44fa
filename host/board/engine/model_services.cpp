// The models' view of the machine.
#include "model_services.hpp"

#include "machine.hpp"

namespace kestrel::board {

// Forwards what the register models ask for to the part of the machine that handles it, keeping no
// state of its own.
std::uint64_t ModelServices::now() const { return machine_.clock().now(); }
std::uint8_t *ModelServices::flash() { return machine_.memory().flash(); }
std::uint32_t ModelServices::flash_size() const { return MemoryMap::FLASH_SIZE; }
void ModelServices::set_flash_accessible(bool accessible) { machine_.memory().set_flash_accessible(accessible); }

void ModelServices::violation(const std::string &what)
{
    // stop_now() only records the stop and returns, so the model's code after this call still runs
    // in both cases.
    if (machine_.options().strict)
        machine_.stops().stop_now(StopReason::Violation, what);
    else
        machine_.diagnostics().warn(what);
}

void ModelServices::power_cut(const std::string &why) { machine_.stops().stop_now(StopReason::PowerCut, why); }

void ModelServices::event_scheduled(std::uint64_t time) { machine_.clock().end_slice_by(time); }

void ModelServices::flash_written(std::uint32_t offset, std::uint32_t length)
{
    // Goes through the machine, not straight to memory() as the accessibility change does.
    machine_.flash_written(offset, length);
}

} // namespace kestrel::board
