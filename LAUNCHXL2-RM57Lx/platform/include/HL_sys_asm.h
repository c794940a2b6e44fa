/* Register addresses and values the assembly start-up needs, as plain macros
   the assembler can read. HL_system.cpp checks each against HL_reg_map.h. */
#ifndef HL_SYS_ASM_H
#define HL_SYS_ASM_H

/* RAM hardware initialisation (system module frame 1). */
#define ASM_SYS_MINITGCR_ADDR   0xFFFFFF5C
#define ASM_SYS_MSINENA_ADDR    0xFFFFFF60
#define ASM_SYS_MSTCGSTAT_ADDR  0xFFFFFF68
#define ASM_SYS_MINITGCR_ENABLE  0xA
#define ASM_SYS_MINITGCR_DISABLE 0x5
#define ASM_SYS_MSINENA_CPU_RAM  0x1
#define ASM_SYS_MSTCGSTAT_MINIDONE 0x100

/* Reset sources as getResetSource reports them. */
#define ASM_POWERON_RESET 0x8000
#define ASM_DEBUG_RESET   0x0800
#define ASM_EXT_RESET     0x0008
#define ASM_CPU0_RESET    0x0020

/* PLL lock test attempts at power-on. */
#define ASM_PLL_LOCK_ATTEMPTS 5

#endif /* HL_SYS_ASM_H */
