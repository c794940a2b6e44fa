// Register offsets for the peripheral models, taken from the firmware's
// register overlays, so that a model and the firmware cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>

// Offset of a register in one of HL_reg_map.h's overlays, usable as a case label.
#define KREG(type, field) static_cast<std::uint32_t>(offsetof(type, field))
