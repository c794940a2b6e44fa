// Every peripheral register the firmware touches, as typed overlays with
// checked offsets. The virtual board includes this header too, so that the
// models and the firmware agree on one register map.
#ifndef HL_REG_MAP_H
#define HL_REG_MAP_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// SCI / LIN module in SCI mode (SCI1 at 0xFFF7E400)
// ---------------------------------------------------------------------------
struct sciBASE_t {
    volatile std::uint32_t GCR0;        // 0x00 module reset release (bit 0)
    volatile std::uint32_t GCR1;        // 0x04 mode, frame, SWnRST, RX/TX enable
    volatile std::uint32_t GCR2;        // 0x08
    volatile std::uint32_t SETINT;      // 0x0C
    volatile std::uint32_t CLEARINT;    // 0x10
    volatile std::uint32_t SETINTLVL;   // 0x14
    volatile std::uint32_t CLEARINTLVL; // 0x18
    volatile std::uint32_t FLR;         // 0x1C flags
    volatile std::uint32_t INTVECT0;    // 0x20
    volatile std::uint32_t INTVECT1;    // 0x24
    volatile std::uint32_t FORMAT;      // 0x28 character length - 1 in bits 0..2
    volatile std::uint32_t BRS;         // 0x2C baud rate prescaler (bits 0..23)
    volatile std::uint32_t ED;          // 0x30 emulation data
    volatile std::uint32_t RD;          // 0x34 receive data
    volatile std::uint32_t TD;          // 0x38 transmit data
    volatile std::uint32_t PIO0;        // 0x3C pin function
    volatile std::uint32_t PIO1;        // 0x40 pin direction
    volatile std::uint32_t PIO2;        // 0x44 pin data in
    volatile std::uint32_t PIO3;        // 0x48 pin data out
    volatile std::uint32_t PIO4;        // 0x4C pin data set
    volatile std::uint32_t PIO5;        // 0x50 pin data clear
    volatile std::uint32_t PIO6;        // 0x54 pin open drain
    volatile std::uint32_t PIO7;        // 0x58 pin pull disable
    volatile std::uint32_t PIO8;        // 0x5C pin pull select
    volatile std::uint32_t reserved1[12]; // 0x60..0x8C LIN-only registers
    volatile std::uint32_t IODFTCTRL;   // 0x90 loop-back and test control
};
static_assert(offsetof(sciBASE_t, GCR1) == 0x04);
static_assert(offsetof(sciBASE_t, SETINT) == 0x0C);
static_assert(offsetof(sciBASE_t, CLEARINT) == 0x10);
static_assert(offsetof(sciBASE_t, CLEARINTLVL) == 0x18);
static_assert(offsetof(sciBASE_t, FLR) == 0x1C);
static_assert(offsetof(sciBASE_t, FORMAT) == 0x28);
static_assert(offsetof(sciBASE_t, BRS) == 0x2C);
static_assert(offsetof(sciBASE_t, RD) == 0x34);
static_assert(offsetof(sciBASE_t, TD) == 0x38);
static_assert(offsetof(sciBASE_t, PIO0) == 0x3C);
static_assert(offsetof(sciBASE_t, PIO8) == 0x5C);
static_assert(offsetof(sciBASE_t, IODFTCTRL) == 0x90);

constexpr std::uint32_t SCI1_BASE = 0xFFF7E400u;

// FLR bits
constexpr std::uint32_t SCI_TXBRK_INT = 0x00000001u;
constexpr std::uint32_t SCI_IDLE      = 0x00000004u;
constexpr std::uint32_t SCI_BUSY      = 0x00000008u;
constexpr std::uint32_t SCI_TX_INT    = 0x00000100u; // TXRDY: TD can take a byte
constexpr std::uint32_t SCI_RX_INT    = 0x00000200u; // RXRDY: a byte waits in RD
constexpr std::uint32_t SCI_TX_EMPTY  = 0x00000800u; // TD and shift register empty
constexpr std::uint32_t SCI_PE_INT    = 0x01000000u; // parity error
constexpr std::uint32_t SCI_OE_INT    = 0x02000000u; // overrun
constexpr std::uint32_t SCI_FE_INT    = 0x04000000u; // framing error

// GCR1 bits
constexpr std::uint32_t SCI_GCR1_COMM_MODE = 1u << 0;  // 1: address-bit mode
constexpr std::uint32_t SCI_GCR1_TIMING    = 1u << 1;  // 1: asynchronous
constexpr std::uint32_t SCI_GCR1_PARITY_EN = 1u << 2;
constexpr std::uint32_t SCI_GCR1_PARITY    = 1u << 3;  // 1: even
constexpr std::uint32_t SCI_GCR1_STOP      = 1u << 4;  // 1: two stop bits
constexpr std::uint32_t SCI_GCR1_CLOCK     = 1u << 5;  // 1: internal baud clock
constexpr std::uint32_t SCI_GCR1_LIN_MODE  = 1u << 6;
constexpr std::uint32_t SCI_GCR1_SWNRST    = 1u << 7;  // 1: ready (out of software reset)
constexpr std::uint32_t SCI_GCR1_LOOPBACK  = 1u << 16;
constexpr std::uint32_t SCI_GCR1_CONT      = 1u << 17; // keep running under debugger
constexpr std::uint32_t SCI_GCR1_RXENA     = 1u << 24;
constexpr std::uint32_t SCI_GCR1_TXENA     = 1u << 25;

// PIO0 bits (pin function)
constexpr std::uint32_t SCI_PIO_RX = 1u << 1;
constexpr std::uint32_t SCI_PIO_TX = 1u << 2;

// ---------------------------------------------------------------------------
// GIO (module at 0xFFF7BC00, port A at 0xFFF7BC34, port B at 0xFFF7BC54)
// ---------------------------------------------------------------------------
struct gioBASE_t {
    volatile std::uint32_t GCR0;      // 0x00 module reset release (bit 0)
    volatile std::uint32_t reserved0; // 0x04
    volatile std::uint32_t INTDET;    // 0x08
    volatile std::uint32_t POL;       // 0x0C
    volatile std::uint32_t ENASET;    // 0x10
    volatile std::uint32_t ENACLR;    // 0x14
    volatile std::uint32_t LVLSET;    // 0x18
    volatile std::uint32_t LVLCLR;    // 0x1C
    volatile std::uint32_t FLG;       // 0x20
    volatile std::uint32_t OFF1;      // 0x24
    volatile std::uint32_t OFF2;      // 0x28
    volatile std::uint32_t EMU1;      // 0x2C
    volatile std::uint32_t EMU2;      // 0x30
};
static_assert(offsetof(gioBASE_t, INTDET) == 0x08);
static_assert(offsetof(gioBASE_t, ENACLR) == 0x14);
static_assert(offsetof(gioBASE_t, LVLCLR) == 0x1C);
static_assert(offsetof(gioBASE_t, FLG) == 0x20);
static_assert(offsetof(gioBASE_t, EMU2) == 0x30);

struct gioPORT_t {
    volatile std::uint32_t DIR;    // 0x00 1: output
    volatile std::uint32_t DIN;    // 0x04 pin levels
    volatile std::uint32_t DOUT;   // 0x08
    volatile std::uint32_t DSET;   // 0x0C
    volatile std::uint32_t DCLR;   // 0x10
    volatile std::uint32_t PDR;    // 0x14 open drain
    volatile std::uint32_t PULDIS; // 0x18 1: pull disabled
    volatile std::uint32_t PSL;    // 0x1C 1: pull-up, 0: pull-down
};
static_assert(offsetof(gioPORT_t, DIN) == 0x04);
static_assert(offsetof(gioPORT_t, PULDIS) == 0x18);
static_assert(offsetof(gioPORT_t, PSL) == 0x1C);
static_assert(sizeof(gioPORT_t) == 0x20);

constexpr std::uint32_t GIO_BASE       = 0xFFF7BC00u;
constexpr std::uint32_t GIO_PORTA_BASE = 0xFFF7BC34u;
constexpr std::uint32_t GIO_PORTB_BASE = 0xFFF7BC54u;

// ---------------------------------------------------------------------------
// System module, frame 1 (0xFFFFFF00)
// ---------------------------------------------------------------------------
struct systemBASE1_t {
    volatile std::uint32_t SYSPC1;      // 0x00
    volatile std::uint32_t SYSPC2;      // 0x04
    volatile std::uint32_t SYSPC3;      // 0x08
    volatile std::uint32_t SYSPC4;      // 0x0C
    volatile std::uint32_t SYSPC5;      // 0x10
    volatile std::uint32_t SYSPC6;      // 0x14
    volatile std::uint32_t SYSPC7;      // 0x18
    volatile std::uint32_t SYSPC8;      // 0x1C
    volatile std::uint32_t SYSPC9;      // 0x20
    volatile std::uint32_t reserved1[3];// 0x24
    volatile std::uint32_t CSDIS;       // 0x30 clock source disable
    volatile std::uint32_t CSDISSET;    // 0x34
    volatile std::uint32_t CSDISCLR;    // 0x38
    volatile std::uint32_t CDDIS;       // 0x3C clock domain disable
    volatile std::uint32_t CDDISSET;    // 0x40
    volatile std::uint32_t CDDISCLR;    // 0x44
    volatile std::uint32_t GHVSRC;      // 0x48 GCLK/HCLK/VCLK source
    volatile std::uint32_t VCLKASRC;    // 0x4C
    volatile std::uint32_t RCLKSRC;     // 0x50
    volatile std::uint32_t CSVSTAT;     // 0x54 clock source valid
    volatile std::uint32_t MSTGCR;      // 0x58
    volatile std::uint32_t MINITGCR;    // 0x5C memory init key
    volatile std::uint32_t MSINENA;     // 0x60 memories to initialise
    volatile std::uint32_t MSTFAIL;     // 0x64
    volatile std::uint32_t MSTCGSTAT;   // 0x68 bit 8: memory init done
    volatile std::uint32_t MINISTAT;    // 0x6C
    volatile std::uint32_t PLLCTL1;     // 0x70
    volatile std::uint32_t PLLCTL2;     // 0x74
    volatile std::uint32_t SYSPC10;     // 0x78
    volatile std::uint32_t DIEIDL;      // 0x7C
    volatile std::uint32_t DIEIDH;      // 0x80
    volatile std::uint32_t reserved2;   // 0x84
    volatile std::uint32_t LPOMONCTL;   // 0x88
    volatile std::uint32_t CLKTEST;     // 0x8C
    volatile std::uint32_t DFTCTRLREG1; // 0x90
    volatile std::uint32_t DFTCTRLREG2; // 0x94
    volatile std::uint32_t reserved3[2];// 0x98
    volatile std::uint32_t GPREG1;      // 0xA0
    volatile std::uint32_t reserved4[3];// 0xA4
    volatile std::uint32_t SSIR1;       // 0xB0
    volatile std::uint32_t SSIR2;       // 0xB4
    volatile std::uint32_t SSIR3;       // 0xB8
    volatile std::uint32_t SSIR4;       // 0xBC
    volatile std::uint32_t RAMGCR;      // 0xC0
    volatile std::uint32_t BMMCR1;      // 0xC4
    volatile std::uint32_t reserved5;   // 0xC8
    volatile std::uint32_t CPURSTCR;    // 0xCC
    volatile std::uint32_t CLKCNTL;     // 0xD0 peripheral enable, VCLK dividers
    volatile std::uint32_t ECPCNTL;     // 0xD4
    volatile std::uint32_t reserved6;   // 0xD8
    volatile std::uint32_t DEVCR1;      // 0xDC
    volatile std::uint32_t SYSECR;      // 0xE0 software reset request
    volatile std::uint32_t SYSESR;      // 0xE4 reset source flags (write 1 to clear)
    volatile std::uint32_t SYSTASR;     // 0xE8
    volatile std::uint32_t GLBSTAT;     // 0xEC oscillator and PLL slip flags
    volatile std::uint32_t DEVID;       // 0xF0
    volatile std::uint32_t SSIVEC;      // 0xF4
    volatile std::uint32_t SSIF;        // 0xF8
};
static_assert(offsetof(systemBASE1_t, CSDIS) == 0x30);
static_assert(offsetof(systemBASE1_t, CSDISCLR) == 0x38);
static_assert(offsetof(systemBASE1_t, GHVSRC) == 0x48);
static_assert(offsetof(systemBASE1_t, CSVSTAT) == 0x54);
static_assert(offsetof(systemBASE1_t, MINITGCR) == 0x5C);
static_assert(offsetof(systemBASE1_t, MSTCGSTAT) == 0x68);
static_assert(offsetof(systemBASE1_t, PLLCTL1) == 0x70);
static_assert(offsetof(systemBASE1_t, LPOMONCTL) == 0x88);
static_assert(offsetof(systemBASE1_t, RAMGCR) == 0xC0);
static_assert(offsetof(systemBASE1_t, CLKCNTL) == 0xD0);
static_assert(offsetof(systemBASE1_t, SYSESR) == 0xE4);
static_assert(offsetof(systemBASE1_t, GLBSTAT) == 0xEC);
static_assert(offsetof(systemBASE1_t, SSIF) == 0xF8);

constexpr std::uint32_t SYS1_BASE = 0xFFFFFF00u;

// CSDIS / CSVSTAT bits: clock sources
constexpr std::uint32_t SYS_CS_OSC   = 1u << 0;
constexpr std::uint32_t SYS_CS_PLL1  = 1u << 1;
constexpr std::uint32_t SYS_CS_LPO_L = 1u << 4;
constexpr std::uint32_t SYS_CS_LPO_H = 1u << 5;
constexpr std::uint32_t SYS_CS_PLL2  = 1u << 6;
// MSTCGSTAT
constexpr std::uint32_t SYS_MSTCGSTAT_MINIDONE = 1u << 8;
// MINITGCR keys
constexpr std::uint32_t SYS_MINITGCR_ENABLE  = 0xAu;
constexpr std::uint32_t SYS_MINITGCR_DISABLE = 0x5u;
// MSINENA: CPU RAM is memory 0
constexpr std::uint32_t SYS_MSINENA_CPU_RAM = 1u << 0;
// GLBSTAT: oscillator fail and PLL slip flags
constexpr std::uint32_t SYS_GLBSTAT_OSCFAIL = 1u << 0;
constexpr std::uint32_t SYS_GLBSTAT_RFSLIP  = 1u << 8;
constexpr std::uint32_t SYS_GLBSTAT_FBSLIP  = 1u << 9;
// CLKCNTL: peripheral enable
constexpr std::uint32_t SYS_CLKCNTL_PENA = 1u << 8;
// CLKCNTL: VCLK = HCLK / (VCLKR + 1), VCLK2 = HCLK / (VCLK2R + 1)
constexpr std::uint32_t SYS_CLKCNTL_VCLKR_SHIFT  = 16u;
constexpr std::uint32_t SYS_CLKCNTL_VCLK2R_SHIFT = 24u;
constexpr std::uint32_t SYS_CLKCNTL_VCLKR_MASK   = 0xFu << SYS_CLKCNTL_VCLKR_SHIFT;
constexpr std::uint32_t SYS_CLKCNTL_VCLK2R_MASK  = 0xFu << SYS_CLKCNTL_VCLK2R_SHIFT;

// Clock source numbers as GHVSRC, VCLKASRC, RCLKSRC and VCLKACON1 take them.
constexpr std::uint32_t SYS_CLKSRC_OSC  = 0u;
constexpr std::uint32_t SYS_CLKSRC_PLL1 = 1u;
constexpr std::uint32_t SYS_CLKSRC_LPO_L = 4u;
constexpr std::uint32_t SYS_CLKSRC_LPO_H = 5u;
constexpr std::uint32_t SYS_CLKSRC_PLL2 = 6u;
constexpr std::uint32_t SYS_CLKSRC_VCLK = 9u;
// GHVSRC: GHVSRC (bits 0..3) normal source, HVLPM (16..19) low-power source,
// GHVWAKE (24..27) source after wake-up.
constexpr std::uint32_t sysGhvsrc(std::uint32_t src) { return (src << 24) | (src << 16) | src; }
// VCLKASRC: VCLKA1 source in bits 0..3, VCLKA2 source in bits 8..11.
constexpr std::uint32_t sysVclkasrc(std::uint32_t a1, std::uint32_t a2) { return (a2 << 8) | a1; }
// RCLKSRC: RTI1 source in bits 0..3, RTI1 divider (1, 2, 4, 8 as 0..3) in bits 8..9.
constexpr std::uint32_t sysRclksrc(std::uint32_t src, std::uint32_t divCode) { return (divCode << 8) | src; }

// PLLCTL1 (PLL1): ROS bit 31, BPOS bits 29..30, PLLDIV = R - 1 in bits 24..28,
// ROF bit 23, REFCLKDIV = NR - 1 in bits 16..21, PLLMUL = (NF - 1) << 8 in bits 0..15.
constexpr std::uint32_t SYS_PLLCTL1_BPOS_DISABLE = 2u << 29; // no bypass on a slip
constexpr std::uint32_t SYS_PLLCTL1_PLLDIV_SHIFT = 24u;
constexpr std::uint32_t SYS_PLLCTL1_PLLDIV_MASK  = 0x1Fu << SYS_PLLCTL1_PLLDIV_SHIFT;
constexpr std::uint32_t sysPllctl1(std::uint32_t nr, std::uint32_t nf, std::uint32_t r)
{
    return SYS_PLLCTL1_BPOS_DISABLE | ((r - 1u) << SYS_PLLCTL1_PLLDIV_SHIFT) | ((nr - 1u) << 16) | ((nf - 1u) << 8);
}
// PLLCTL2 (PLL1): FMENA bit 31 (frequency modulation, left off), ODPLL = OD - 1 in bits 9..11.
constexpr std::uint32_t sysPllctl2(std::uint32_t od) { return (od - 1u) << 9; }
// PLLCTL3 (PLL2): ODPLL2 = OD - 1 in bits 29..31, PLLDIV2 = R - 1 in bits 24..28,
// REFCLKDIV2 = NR - 1 in bits 16..21, PLLMUL2 = (NF - 1) << 8 in bits 0..15.
constexpr std::uint32_t sysPllctl3(std::uint32_t nr, std::uint32_t nf, std::uint32_t od, std::uint32_t r)
{
    return ((od - 1u) << 29) | ((r - 1u) << 24) | ((nr - 1u) << 16) | ((nf - 1u) << 8);
}

// LPOMONCTL: BIAS_ENABLE bit 24, HFTRIM bits 8..12, LFTRIM bits 0..4 (16 is 100 %).
constexpr std::uint32_t SYS_LPOMONCTL_BIAS_ENABLE = 1u << 24;
constexpr std::uint32_t sysLpomonctl(std::uint32_t hfTrim, std::uint32_t lfTrim)
{
    return SYS_LPOMONCTL_BIAS_ENABLE | (hfTrim << 8) | lfTrim;
}

// SYSESR: every reset flag the register holds.
constexpr std::uint32_t SYS_SYSESR_ALL = 0xF838u;

// Reset source values (SYSESR flags) as the start-up distinguishes them.
constexpr std::uint32_t POWERON_RESET     = 0x8000u;
constexpr std::uint32_t OSC_FAILURE_RESET = 0x4000u;
constexpr std::uint32_t WATCHDOG_RESET    = 0x2000u;
constexpr std::uint32_t WATCHDOG2_RESET   = 0x1000u;
constexpr std::uint32_t DEBUG_RESET       = 0x0800u;
constexpr std::uint32_t CPU0_RESET        = 0x0020u;
constexpr std::uint32_t SW_RESET          = 0x0010u;
constexpr std::uint32_t EXT_RESET         = 0x0008u;
constexpr std::uint32_t NO_RESET          = 0x0000u;
static_assert((POWERON_RESET | OSC_FAILURE_RESET | WATCHDOG_RESET | WATCHDOG2_RESET | DEBUG_RESET |
               CPU0_RESET | SW_RESET | EXT_RESET) == SYS_SYSESR_ALL);

// ---------------------------------------------------------------------------
// System module, frame 2 (0xFFFFE100)
// ---------------------------------------------------------------------------
struct systemBASE2_t {
    volatile std::uint32_t PLLCTL3;      // 0x00 PLL2 control
    volatile std::uint32_t reserved1;    // 0x04
    volatile std::uint32_t STCCLKDIV;    // 0x08
    volatile std::uint32_t reserved2[12];// 0x0C
    volatile std::uint32_t CLK2CNTRL;    // 0x3C VCLK3 divider
    volatile std::uint32_t VCLKACON1;    // 0x40 VCLKA4 source and divider
    volatile std::uint32_t reserved3[4]; // 0x44
    volatile std::uint32_t HCLKCNTL;     // 0x54 HCLK divider from GCLK
    volatile std::uint32_t reserved4[6]; // 0x58
    volatile std::uint32_t CLKSLIP;      // 0x70
};
static_assert(offsetof(systemBASE2_t, STCCLKDIV) == 0x08);
static_assert(offsetof(systemBASE2_t, CLK2CNTRL) == 0x3C);
static_assert(offsetof(systemBASE2_t, VCLKACON1) == 0x40);
static_assert(offsetof(systemBASE2_t, HCLKCNTL) == 0x54);
static_assert(offsetof(systemBASE2_t, CLKSLIP) == 0x70);

constexpr std::uint32_t SYS2_BASE = 0xFFFFE100u;

// ---------------------------------------------------------------------------
// Peripheral central resource controllers (power-down of peripheral frames)
// ---------------------------------------------------------------------------
struct pcrBASE_t {
    volatile std::uint32_t PMPROTSET0;     // 0x00
    volatile std::uint32_t PMPROTSET1;     // 0x04
    volatile std::uint32_t reserved1[2];   // 0x08
    volatile std::uint32_t PMPROTCLR0;     // 0x10
    volatile std::uint32_t PMPROTCLR1;     // 0x14
    volatile std::uint32_t reserved2[2];   // 0x18
    volatile std::uint32_t PPROTSET[4];    // 0x20
    volatile std::uint32_t reserved3[4];   // 0x30
    volatile std::uint32_t PPROTCLR[4];    // 0x40
    volatile std::uint32_t reserved4[4];   // 0x50
    volatile std::uint32_t PCSPWRDWNSET0;  // 0x60
    volatile std::uint32_t PCSPWRDWNSET1;  // 0x64
    volatile std::uint32_t reserved5[2];   // 0x68
    volatile std::uint32_t PCSPWRDWNCLR0;  // 0x70
    volatile std::uint32_t PCSPWRDWNCLR1;  // 0x74
    volatile std::uint32_t reserved6[2];   // 0x78
    volatile std::uint32_t PSPWRDWNSET[4]; // 0x80
    volatile std::uint32_t reserved7[4];   // 0x90
    volatile std::uint32_t PSPWRDWNCLR[4]; // 0xA0
};
static_assert(offsetof(pcrBASE_t, PCSPWRDWNCLR0) == 0x70);
static_assert(offsetof(pcrBASE_t, PSPWRDWNSET) == 0x80);
static_assert(offsetof(pcrBASE_t, PSPWRDWNCLR) == 0xA0);

constexpr std::uint32_t PCR1_BASE = 0xFFFF1000u;
constexpr std::uint32_t PCR2_BASE = 0xFCFF1000u;
constexpr std::uint32_t PCR3_BASE = 0xFFF78000u;

// ---------------------------------------------------------------------------
// I/O multiplexing module (pin mux), 0xFFFF1C00
// ---------------------------------------------------------------------------
struct iommBASE_t {
    volatile std::uint32_t REVISION_REG;  // 0x00
    volatile std::uint32_t reserved1[7];  // 0x04
    volatile std::uint32_t ENDIAN_REG;    // 0x20
    volatile std::uint32_t reserved2[5];  // 0x24
    volatile std::uint32_t KICK_REG0;     // 0x38 unlock key 0
    volatile std::uint32_t KICK_REG1;     // 0x3C unlock key 1
    volatile std::uint32_t reserved3[40]; // 0x40
    volatile std::uint32_t ERR_RAW_STATUS_REG;     // 0xE0
    volatile std::uint32_t ERR_ENABLED_STATUS_REG; // 0xE4
    volatile std::uint32_t ERR_ENABLE_REG;         // 0xE8
    volatile std::uint32_t ERR_ENABLE_CLR_REG;     // 0xEC
    volatile std::uint32_t reserved4;              // 0xF0
    volatile std::uint32_t FAULT_ADDRESS_REG;      // 0xF4
    volatile std::uint32_t FAULT_STATUS_REG;       // 0xF8
    volatile std::uint32_t FAULT_CLEAR_REG;        // 0xFC
    volatile std::uint32_t reserved5[4];           // 0x100
    volatile std::uint32_t PINMMR[48];             // 0x110
};
static_assert(offsetof(iommBASE_t, KICK_REG0) == 0x38);
static_assert(offsetof(iommBASE_t, ERR_RAW_STATUS_REG) == 0xE0);
static_assert(offsetof(iommBASE_t, FAULT_CLEAR_REG) == 0xFC);
static_assert(offsetof(iommBASE_t, PINMMR) == 0x110);

constexpr std::uint32_t IOMM_BASE = 0xFFFF1C00u;
constexpr std::uint32_t IOMM_KICK0_UNLOCK = 0x83E70B13u;
constexpr std::uint32_t IOMM_KICK1_UNLOCK = 0x95A4F1E0u;

// ---------------------------------------------------------------------------
// Vectored interrupt manager control registers (0xFFFFFE00) and its vector RAM
// ---------------------------------------------------------------------------
struct vimBASE_t {
    volatile std::uint32_t IRQINDEX;       // 0x00 (0xFFFFFE00)
    volatile std::uint32_t FIQINDEX;       // 0x04
    volatile std::uint32_t reserved1[2];   // 0x08
    volatile std::uint32_t FIRQPR[4];      // 0x10 1: channel is FIQ
    volatile std::uint32_t INTREQ[4];      // 0x20
    volatile std::uint32_t REQMASKSET[4];  // 0x30
    volatile std::uint32_t REQMASKCLR[4];  // 0x40
    volatile std::uint32_t WAKEMASKSET[4]; // 0x50
    volatile std::uint32_t WAKEMASKCLR[4]; // 0x60
    volatile std::uint32_t IRQVECREG;      // 0x70 (0xFFFFFE70)
    volatile std::uint32_t FIQVECREG;      // 0x74 (0xFFFFFE74)
    volatile std::uint32_t CAPEVT;         // 0x78
    volatile std::uint32_t reserved2;      // 0x7C
    volatile std::uint32_t CHANCTRL[32];   // 0x80 request-to-channel map
};
static_assert(offsetof(vimBASE_t, FIRQPR) == 0x10);
static_assert(offsetof(vimBASE_t, REQMASKSET) == 0x30);
static_assert(offsetof(vimBASE_t, REQMASKCLR) == 0x40);
static_assert(offsetof(vimBASE_t, IRQVECREG) == 0x70);
static_assert(offsetof(vimBASE_t, FIQVECREG) == 0x74);
static_assert(offsetof(vimBASE_t, CHANCTRL) == 0x80);
static_assert(sizeof(vimBASE_t) == 0x100);

constexpr std::uint32_t VIM_BASE     = 0xFFFFFE00u;
constexpr std::uint32_t VIM_RAM_BASE = 0xFFF82000u; // 128 vectors and the phantom vector
constexpr std::uint32_t VIM_CHANNELS = 128u;
static_assert(VIM_BASE + offsetof(vimBASE_t, IRQVECREG) == 0xFFFFFE70u);

// ---------------------------------------------------------------------------
// Error signalling module (0xFFFFF500)
// ---------------------------------------------------------------------------
struct esmBASE_t {
    volatile std::uint32_t EEPAPR1; // 0x00
    volatile std::uint32_t DEPAPR1; // 0x04
    volatile std::uint32_t IESR1;   // 0x08
    volatile std::uint32_t IECR1;   // 0x0C
    volatile std::uint32_t ILSR1;   // 0x10
    volatile std::uint32_t ILCR1;   // 0x14
    volatile std::uint32_t SR1[3];  // 0x18 status of groups 1, 2 and 3
    volatile std::uint32_t EPSR;    // 0x24
    volatile std::uint32_t IOFFHR;  // 0x28
    volatile std::uint32_t IOFFLR;  // 0x2C
    volatile std::uint32_t LTCR;    // 0x30
    volatile std::uint32_t LTCRPR;  // 0x34
    volatile std::uint32_t EKR;     // 0x38
    volatile std::uint32_t SSR2;    // 0x3C
    volatile std::uint32_t IEPSR4;  // 0x40
    volatile std::uint32_t IEPCR4;  // 0x44
    volatile std::uint32_t IESR4;   // 0x48
    volatile std::uint32_t IECR4;   // 0x4C
    volatile std::uint32_t ILSR4;   // 0x50
    volatile std::uint32_t ILCR4;   // 0x54
    volatile std::uint32_t SR4[3];  // 0x58
    volatile std::uint32_t reserved1[7]; // 0x64
    volatile std::uint32_t IEPSR7;  // 0x80
    volatile std::uint32_t IEPCR7;  // 0x84
    volatile std::uint32_t IESR7;   // 0x88
    volatile std::uint32_t IECR7;   // 0x8C
    volatile std::uint32_t ILSR7;   // 0x90
    volatile std::uint32_t ILCR7;   // 0x94
    volatile std::uint32_t SR7[3];  // 0x98
};
static_assert(offsetof(esmBASE_t, SR1) == 0x18);
static_assert(offsetof(esmBASE_t, EPSR) == 0x24);
static_assert(offsetof(esmBASE_t, LTCR) == 0x30);
static_assert(offsetof(esmBASE_t, EKR) == 0x38);
static_assert(offsetof(esmBASE_t, IEPSR4) == 0x40);
static_assert(offsetof(esmBASE_t, SR4) == 0x58);
static_assert(offsetof(esmBASE_t, IEPSR7) == 0x80);
static_assert(offsetof(esmBASE_t, SR7) == 0x98);

constexpr std::uint32_t ESM_BASE = 0xFFFFF500u;

// ---------------------------------------------------------------------------
// Flash module controller / flash wrapper (0xFFF87000)
// Read-path set-up used by the start-up; the flash state machine registers
// used by the flash library layer are added beside it.
// ---------------------------------------------------------------------------
struct flashWBASE_t {
    volatile std::uint32_t FRDCNTL;       // 0x00 read wait states (RWAIT, bits 8..11)
    volatile std::uint32_t reserved0[12]; // 0x04
    volatile std::uint32_t Fbse;          // 0x34 bank sector enable (BSE, bits 0..15) of the active bank
    volatile std::uint32_t reserved1[6];  // 0x38
    volatile std::uint32_t Fmac;          // 0x50 active bank for the FSM (BANK, bits 0..2)
    volatile std::uint32_t FmStat;        // 0x54 flash state machine status
    volatile std::uint32_t reserved2[46]; // 0x58
    volatile std::uint32_t Faddr;         // 0x110 flash byte address of the next command
    volatile std::uint32_t FwpCount;      // 0x114 bytes to program, 1..32
    volatile std::uint32_t reserved2a[2]; // 0x118
    volatile std::uint32_t FwpWrite[8];   // 0x120 bytes to program, packed from byte 0 of FwpWrite[0]
    volatile std::uint32_t reserved2b[51];// 0x140
    volatile std::uint32_t FsmCommand;    // 0x20C command code of the next command
    volatile std::uint32_t reserved2c[30];// 0x210
    volatile std::uint32_t FsmWrEna;      // 0x288 FSM write enable (key 5 enables, 2 disables)
    volatile std::uint32_t reserved3[6];  // 0x28C
    volatile std::uint32_t FsmSector;     // 0x2A4 SECT_ERASED in bits 8..23
    volatile std::uint32_t reserved4[3];  // 0x2A8
    volatile std::uint32_t FsmExecute;    // 0x2B4 writing the start key runs the command
    volatile std::uint32_t EepromConfig;  // 0x2B8 EEPROM bank wait states (EWAIT, bits 16..19)
    volatile std::uint32_t reserved5[1];  // 0x2BC
    volatile std::uint32_t FsmSector1;    // 0x2C0
    volatile std::uint32_t FsmSector2;    // 0x2C4
};
static_assert(offsetof(flashWBASE_t, Fbse) == 0x34);
static_assert(offsetof(flashWBASE_t, Fmac) == 0x50);
static_assert(offsetof(flashWBASE_t, FmStat) == 0x54);
static_assert(offsetof(flashWBASE_t, Faddr) == 0x110);
static_assert(offsetof(flashWBASE_t, FwpCount) == 0x114);
static_assert(offsetof(flashWBASE_t, FwpWrite) == 0x120);
static_assert(offsetof(flashWBASE_t, FsmCommand) == 0x20C);
static_assert(offsetof(flashWBASE_t, FsmWrEna) == 0x288);
static_assert(offsetof(flashWBASE_t, FsmSector) == 0x2A4);
static_assert(offsetof(flashWBASE_t, FsmExecute) == 0x2B4);
static_assert(offsetof(flashWBASE_t, EepromConfig) == 0x2B8);
static_assert(offsetof(flashWBASE_t, FsmSector1) == 0x2C0);
static_assert(offsetof(flashWBASE_t, FsmSector2) == 0x2C4);

constexpr std::uint32_t FLASH_WRAPPER_BASE = 0xFFF87000u;
constexpr std::uint32_t FLASH_FSM_WR_ENA_KEY   = 0x5u;
constexpr std::uint32_t FLASH_FSM_WR_DISA_KEY  = 0x2u;
// FRDCNTL: RWAIT (read wait states) in bits 8..11.
constexpr std::uint32_t flashFrdcntl(std::uint32_t rwait) { return rwait << 8; }
// EEPROM_CONFIG: EWAIT (EEPROM bank wait states) in bits 16..19.
constexpr std::uint32_t FLASH_EEPROM_EWAIT_SHIFT = 16u;
constexpr std::uint32_t FLASH_EEPROM_EWAIT_MASK  = 0xFu << FLASH_EEPROM_EWAIT_SHIFT;

// Command protocol of the flash state machine (shared with the board's model):
// with FsmWrEna = 5, write Faddr, FsmCommand and, for programming, FwpCount
// and FwpWrite; then write FLASH_FSM_EXECUTE_KEY to FsmExecute. FmStat shows
// BUSY until the command ends, then its result bits (0 = success), which stay
// until a ClearStatus command. Flash cannot be read while BUSY. A programming
// command must stay inside one 32-byte flash word.
constexpr std::uint32_t FLASH_FSM_EXECUTE_KEY     = 0x15u;
constexpr std::uint32_t FLASH_FSM_CMD_PROGRAM     = 0x02u;
constexpr std::uint32_t FLASH_FSM_CMD_ERASE_SECTOR = 0x06u;
constexpr std::uint32_t FLASH_FSM_CMD_CLEAR_STATUS = 0x10u;
constexpr std::uint32_t FLASH_WORD_BYTES          = 32u;
constexpr std::uint32_t FLASH_FBSE_BSE            = 0x0000FFFFu;
constexpr std::uint32_t FLASH_FSMSECTOR_SECT_ERASED = 0x00FFFF00u;
constexpr std::uint32_t FLASH_FMAC_BANK           = 0x7u;

// FmStat bits
constexpr std::uint32_t FLASH_FMSTAT_SLOCK   = 1u << 0;  // sector not enabled
constexpr std::uint32_t FLASH_FMSTAT_PSUSP   = 1u << 1;
constexpr std::uint32_t FLASH_FMSTAT_ESUSP   = 1u << 2;
constexpr std::uint32_t FLASH_FMSTAT_VOLSTAT = 1u << 3;
constexpr std::uint32_t FLASH_FMSTAT_CSTAT   = 1u << 4;  // command failed
constexpr std::uint32_t FLASH_FMSTAT_INVDAT  = 1u << 5;  // a 1 asked where a 0 is stored
constexpr std::uint32_t FLASH_FMSTAT_PGM     = 1u << 6;
constexpr std::uint32_t FLASH_FMSTAT_ERS     = 1u << 7;
constexpr std::uint32_t FLASH_FMSTAT_BUSY    = 1u << 8;
constexpr std::uint32_t FLASH_FMSTAT_CV      = 1u << 9;
constexpr std::uint32_t FLASH_FMSTAT_EV      = 1u << 10; // erase verify failed
constexpr std::uint32_t FLASH_FMSTAT_PCV     = 1u << 11;
constexpr std::uint32_t FLASH_FMSTAT_PGV     = 1u << 12; // program verify failed
constexpr std::uint32_t FLASH_FMSTAT_DBT     = 1u << 13;
constexpr std::uint32_t FLASH_FMSTAT_ILA     = 1u << 14; // illegal address or length
constexpr std::uint32_t FLASH_FMSTAT_RVF     = 1u << 15;
constexpr std::uint32_t FLASH_FMSTAT_RDVER   = 1u << 16;
constexpr std::uint32_t FLASH_FMSTAT_RVSUSP  = 1u << 17;
// Bits that mean the last command failed; the others only report progress.
constexpr std::uint32_t FLASH_FMSTAT_ERRORS =
    FLASH_FMSTAT_SLOCK | FLASH_FMSTAT_VOLSTAT | FLASH_FMSTAT_CSTAT | FLASH_FMSTAT_INVDAT |
    FLASH_FMSTAT_CV | FLASH_FMSTAT_EV | FLASH_FMSTAT_PCV | FLASH_FMSTAT_PGV |
    FLASH_FMSTAT_DBT | FLASH_FMSTAT_ILA | FLASH_FMSTAT_RVF;

// ---------------------------------------------------------------------------
// Typed pointers, one per block the firmware uses
// ---------------------------------------------------------------------------
#define sciREG1    (reinterpret_cast<sciBASE_t *>(SCI1_BASE))
#define gioREG     (reinterpret_cast<gioBASE_t *>(GIO_BASE))
#define gioPORTA   (reinterpret_cast<gioPORT_t *>(GIO_PORTA_BASE))
#define gioPORTB   (reinterpret_cast<gioPORT_t *>(GIO_PORTB_BASE))
#define systemREG1 (reinterpret_cast<systemBASE1_t *>(SYS1_BASE))
#define systemREG2 (reinterpret_cast<systemBASE2_t *>(SYS2_BASE))
#define pcrREG1    (reinterpret_cast<pcrBASE_t *>(PCR1_BASE))
#define pcrREG2    (reinterpret_cast<pcrBASE_t *>(PCR2_BASE))
#define pcrREG3    (reinterpret_cast<pcrBASE_t *>(PCR3_BASE))
#define iommREG    (reinterpret_cast<iommBASE_t *>(IOMM_BASE))
#define vimREG     (reinterpret_cast<vimBASE_t *>(VIM_BASE))
#define vimRAM     (reinterpret_cast<volatile std::uint32_t *>(VIM_RAM_BASE))
#define esmREG     (reinterpret_cast<esmBASE_t *>(ESM_BASE))
#define flashWREG  (reinterpret_cast<flashWBASE_t *>(FLASH_WRAPPER_BASE))

#endif // HL_REG_MAP_H
