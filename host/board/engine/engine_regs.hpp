// The engine's register numbers, the core's status bits and the engine's
// error check, shared by the machine's sources, fast-forward and the debugger.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrel::board {

// The engine's numbers of r0..r15.
inline constexpr int CORE_REGS[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC};

inline constexpr std::uint32_t NEVER = 0xFFFFFFFFu; // no instruction lives at an odd address
inline constexpr std::uint32_t CPSR_T = 1u << 5, CPSR_F = 1u << 6, CPSR_I = 1u << 7, CPSR_A = 1u << 8;
inline constexpr std::uint32_t CPSR_E = 1u << 9, CPSR_MODE = 0x1Fu;
inline constexpr std::uint32_t CPSR_IT = 0x0600FC00u, CPSR_J = 1u << 24;
inline constexpr std::uint32_t SCTLR_V = 1u << 13, SCTLR_EE = 1u << 25, SCTLR_TE = 1u << 30;

// Throws naming `what` and the engine's reason when `err` is an error.
inline void check_engine(int err, const char *what)
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(static_cast<uc_err>(err)));
}

} // namespace kestrel::board
