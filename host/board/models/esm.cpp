// ESM model.
#include "esm.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <array>

namespace kestrel::board {

namespace {
constexpr std::uint32_t LTCR_RESET = 0x3FFFu;
constexpr std::uint32_t EPSR_PIN_INACTIVE = 1u; // the error pin is high: no error
constexpr std::uint32_t STATUS[3] = {KREG(esmBASE_t, SR1), KREG(esmBASE_t, SR4), KREG(esmBASE_t, SR7)};

constexpr std::uint32_t BANK[3] = {KREG(esmBASE_t, EEPAPR1), KREG(esmBASE_t, IEPSR4), KREG(esmBASE_t, IEPSR7)};
static_assert(KREG(esmBASE_t, SR1) == BANK[0] + 0x18u && KREG(esmBASE_t, ILCR4) == BANK[1] + 0x14u &&
              KREG(esmBASE_t, SR7) == BANK[2] + 0x18u && STATUS[1] == BANK[1] + 0x18u);

// Each of the three banks: the channels' error pin, interrupt enable and
// level, as set/clear pairs (EEPAPR1/DEPAPR1, IESR1/IECR1, ILSR1/ILCR1 in
// bank 1), then the status of its three groups; bank 1 has the module's own
// registers behind it.
constexpr std::array<Reg, 3 * 7 + 7> esm_table()
{
    std::array<Reg, 3 * 7 + 7> t{};
    std::size_t i = 0;
    for (const std::uint32_t b : BANK) {
        for (const std::uint32_t pair : {0x00u, 0x08u, 0x10u}) {
            t[i++] = set("set", b + pair);
            t[i++] = clear("clear", b + pair + 4u).of(b + pair);
        }
        t[i++] = w1c("SR", b + 0x18u).times(3);
    }
    t[i++] = ro("EPSR", KREG(esmBASE_t, EPSR)).resets_to(EPSR_PIN_INACTIVE);
    t[i++] = ro("IOFFHR", KREG(esmBASE_t, IOFFHR)); // no interrupt pending
    t[i++] = ro("IOFFLR", KREG(esmBASE_t, IOFFLR));
    t[i++] = rw("LTCR", KREG(esmBASE_t, LTCR)).bits(0xFFFFu).resets_to(LTCR_RESET);
    t[i++] = rw("LTCRPR", KREG(esmBASE_t, LTCRPR)).bits(0xFFFFu).resets_to(LTCR_RESET);
    t[i++] = rw("EKR", KREG(esmBASE_t, EKR)).bits(0xFu);
    t[i++] = w1c("SSR2", KREG(esmBASE_t, SSR2));
    return t;
}
constexpr std::array<Reg, 3 * 7 + 7> ESM_REGS = esm_table();
static_assert(well_formed(ESM_REGS.data(), ESM_REGS.size()));
} // namespace

Esm::Esm(std::uint32_t group3) : RegisterModel(ESM_REGS.data(), ESM_REGS.size()), group3_at_reset_(group3) { reset(); }

void Esm::reset()
{
    RegisterModel::reset();
    reg(STATUS[0] + 8u) = group3_at_reset_;
}

std::uint32_t Esm::status(unsigned reg_set, unsigned group) const { return reg(STATUS[reg_set] + 4u * group); }

} // namespace kestrel::board
