@ Reset entry _c_int00: core and stacks, reset-source dispatch (RAM init, PLL
@ lock test, clocks, pins, VIM, ESM), MPU, caches, variables, then main.
@ Until _memInit_ has run nothing may live in RAM, so the dispatch is written
@ here and keeps its state in callee-saved registers only.
#include "HL_sys_asm.h"

    .syntax unified
    .arm
    .text

    .global _c_int00
    .type _c_int00, %function
_c_int00:
    bl      _coreInitRegisters_
    bl      _coreInitStackPointer_  @ System mode from here on
    bl      getResetSource          @ leaf, no stack use
    mov     r4, r0

    ldr     r1, =ASM_POWERON_RESET
    cmp     r4, r1
    beq     .Lpower_on
    ldr     r1, =ASM_DEBUG_RESET
    cmp     r4, r1
    beq     .Ldebug_or_external
    cmp     r4, #ASM_EXT_RESET
    beq     .Ldebug_or_external
    cmp     r4, #ASM_CPU0_RESET
    beq     .Lcpu_reset
    b       .Lprotect               @ software, watchdog, oscillator, none: nothing

.Lpower_on:
    bl      _memInit_
    mov     r0, #ASM_PLL_LOCK_ATTEMPTS
    bl      _errata_SSWF021_45_both_plls
    cmp     r0, #0
    bne     handlePLLLockFail       @ does not return
    b       .Lsystem_setup          @ RAM is initialised already

.Ldebug_or_external:
    bl      _memInit_
.Lsystem_setup:
    bl      _coreEnableEventBusExport_
    bl      esmGroup3Status
    cmp     r0, #0
    bne     esmGroup3Notification   @ does not return; r0 holds the status
    bl      systemInit
    bl      _coreEnableIrqVicOffset_
    bl      vimInit
    bl      esmInit
    b       .Lprotect

.Lcpu_reset:
    bl      _coreEnableEventBusExport_

.Lprotect:
    bl      _mpuInit_
    bl      _cacheEnable_

    @ Initialised variables: a plain word copy of their stored image (the
    @ image is not compressed), then the zero-initialised ones cleared.
    ldr     r0, =__data_load__
    ldr     r1, =__data_start__
    ldr     r2, =__data_end__
1:  cmp     r1, r2
    ldrlo   r3, [r0], #4
    strlo   r3, [r1], #4
    blo     1b
    ldr     r1, =__bss_start__
    ldr     r2, =__bss_end__
    mov     r3, #0
2:  cmp     r1, r2
    strlo   r3, [r1], #4
    blo     2b

    bl      main
3:  b       3b                      @ main does not return; should it, stop here
    .size _c_int00, . - _c_int00

    .ltorg
