@ Core operations of the start-up: registers, VFP, mode stacks, RAM
@ hardware initialisation, CP15 settings, caches and the IRQ mask.
#include "HL_sys_asm.h"

    .syntax unified
    .arm
    .text

@ Mode numbers of the CPSR.
    .equ MODE_FIQ, 0x11
    .equ MODE_IRQ, 0x12
    .equ MODE_SVC, 0x13
    .equ MODE_ABT, 0x17
    .equ MODE_UND, 0x1B
    .equ MODE_SYS, 0x1F

@ Clears r1-r12 and LR of every mode (FIQ's own r8-r12 too), copies the CPSR
@ into each mode's SPSR, then enables the VFP and clears d0-d15 and FPSCR.
@ SPs are left to _coreInitStackPointer_. LR is banked, so the return address
@ travels in r0; the caller's mode (Supervisor after reset) is restored.
    .global _coreInitRegisters_
    .type _coreInitRegisters_, %function
_coreInitRegisters_:
    mov     r0, lr
    mrs     r2, cpsr
    mov     r1, #0
    mov     r3, #0
    mov     r4, #0
    mov     r5, #0
    mov     r6, #0
    mov     r7, #0
    mov     r8, #0
    mov     r9, #0
    mov     r10, #0
    mov     r11, #0
    mov     r12, #0

    cps     #MODE_FIQ
    mov     r8, #0
    mov     r9, #0
    mov     r10, #0
    mov     r11, #0
    mov     r12, #0
    mov     lr, #0
    mrs     r1, cpsr
    msr     spsr_cxsf, r1

    cps     #MODE_IRQ
    mov     lr, #0
    mrs     r1, cpsr
    msr     spsr_cxsf, r1

    cps     #MODE_ABT
    mov     lr, #0
    mrs     r1, cpsr
    msr     spsr_cxsf, r1

    cps     #MODE_UND
    mov     lr, #0
    mrs     r1, cpsr
    msr     spsr_cxsf, r1

    cps     #MODE_SYS               @ System has no SPSR; its LR is User's
    mov     lr, #0

    msr     cpsr_c, r2              @ back to the caller's mode
    mrs     r1, cpsr
    msr     spsr_cxsf, r1
    mov     lr, r0
    mov     r2, #0

    @ VFP: full access to cp10/cp11, then FPEXC.EN, then defined register values.
    mrc     p15, 0, r1, c1, c0, 2
    orr     r1, r1, #(0xF << 20)
    mcr     p15, 0, r1, c1, c0, 2
    isb
    mov     r1, #0x40000000
    vmsr    fpexc, r1
    mov     r1, #0
    vmsr    fpscr, r1
    vmov    d0, r1, r1
    vmov    d1, r1, r1
    vmov    d2, r1, r1
    vmov    d3, r1, r1
    vmov    d4, r1, r1
    vmov    d5, r1, r1
    vmov    d6, r1, r1
    vmov    d7, r1, r1
    vmov    d8, r1, r1
    vmov    d9, r1, r1
    vmov    d10, r1, r1
    vmov    d11, r1, r1
    vmov    d12, r1, r1
    vmov    d13, r1, r1
    vmov    d14, r1, r1
    vmov    d15, r1, r1
    mov     r0, #0
    bx      lr
    .size _coreInitRegisters_, . - _coreInitRegisters_

@ Stack pointers of FIQ, IRQ, Supervisor, Abort and Undefined mode, then System
@ mode, in which it returns (IRQ and FIQ stay masked). Tops come from the
@ linker script.
    .global _coreInitStackPointer_
    .type _coreInitStackPointer_, %function
_coreInitStackPointer_:
    mov     r0, lr                  @ LR is banked: keep the return address
    cps     #MODE_FIQ
    ldr     sp, =__stack_fiq_top__
    cps     #MODE_IRQ
    ldr     sp, =__stack_irq_top__
    cps     #MODE_SVC
    ldr     sp, =__stack_svc_top__
    cps     #MODE_ABT
    ldr     sp, =__stack_abt_top__
    cps     #MODE_UND
    ldr     sp, =__stack_und_top__
    cps     #MODE_SYS
    ldr     sp, =__stack_sys_top__
    bx      r0
    .size _coreInitStackPointer_, . - _coreInitStackPointer_

@ Hardware initialisation of the CPU RAM: every word of it, stacks included,
@ is cleared. Uses no stack and keeps nothing in RAM.
    .global _memInit_
    .type _memInit_, %function
_memInit_:
    ldr     r0, =ASM_SYS_MINITGCR_ADDR
    mov     r1, #ASM_SYS_MINITGCR_ENABLE
    str     r1, [r0]
    ldr     r2, =ASM_SYS_MSINENA_ADDR
    mov     r1, #ASM_SYS_MSINENA_CPU_RAM
    str     r1, [r2]
    ldr     r2, =ASM_SYS_MSTCGSTAT_ADDR
1:  ldr     r1, [r2]
    tst     r1, #ASM_SYS_MSTCGSTAT_MINIDONE
    beq     1b
    mov     r1, #ASM_SYS_MINITGCR_DISABLE
    str     r1, [r0]
    bx      lr
    .size _memInit_, . - _memInit_

@ PMCR.X (bit 4): export events to the event bus.
    .global _coreEnableEventBusExport_
    .type _coreEnableEventBusExport_, %function
_coreEnableEventBusExport_:
    mrc     p15, 0, r0, c9, c12, 0
    orr     r0, r0, #0x10
    mcr     p15, 0, r0, c9, c12, 0
    bx      lr
    .size _coreEnableEventBusExport_, . - _coreEnableEventBusExport_

@ SCTLR.VE (bit 24): IRQ handler addresses straight from the VIM.
    .global _coreEnableIrqVicOffset_
    .type _coreEnableIrqVicOffset_, %function
_coreEnableIrqVicOffset_:
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #0x01000000
    mcr     p15, 0, r0, c1, c0, 0
    bx      lr
    .size _coreEnableIrqVicOffset_, . - _coreEnableIrqVicOffset_

@ Invalidate both caches, then enable them (SCTLR.I bit 12, SCTLR.C bit 2).
@ The MPU marks flash and RAM non-cacheable, so no line is filled from them.
    .global _cacheEnable_
    .type _cacheEnable_, %function
_cacheEnable_:
    mov     r1, #0
    dsb
    mcr     p15, 0, r1, c15, c5, 0  @ invalidate all data cache (Cortex-R5 specific)
    mcr     p15, 0, r1, c7, c5, 0   @ invalidate all instruction cache
    dsb
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #0x1000
    orr     r0, r0, #0x4
    dsb
    mcr     p15, 0, r0, c1, c0, 0
    isb
    bx      lr
    .size _cacheEnable_, . - _cacheEnable_

    .global _enable_IRQ_interrupt_
    .type _enable_IRQ_interrupt_, %function
_enable_IRQ_interrupt_:
    cpsie   i
    bx      lr
    .size _enable_IRQ_interrupt_, . - _enable_IRQ_interrupt_

    .global _disable_IRQ_interrupt_
    .type _disable_IRQ_interrupt_, %function
_disable_IRQ_interrupt_:
    cpsid   i
    bx      lr
    .size _disable_IRQ_interrupt_, . - _disable_IRQ_interrupt_

    .global _getCPSRValue_
    .type _getCPSRValue_, %function
_getCPSRValue_:
    mrs     r0, cpsr
    bx      lr
    .size _getCPSRValue_, . - _getCPSRValue_

    .ltorg
