@ Start-up of an application for the Kestrel bootloader: the vector table at
@ the image's start, the entry the bootloader calls, and default exception
@ handlers. The entry keeps the bootloader's stack and registers, so that
@ returning from main returns to the bootloader, which then opens its menu.
@ The application gets stacks of its own for every mode (the bootloader's
@ are 256 bytes each, in its RAM); a return gives the bootloader its own back.

    .syntax unified
    .arm

@ SVC immediates of a semihosting call, ARM and Thumb state.
#define SEMIHOSTING_SVC_ARM 0x123456
#define SEMIHOSTING_SVC_THUMB 0xAB
#define SYS_EXIT_EXTENDED 0x20
#define ADP_Stopped_ApplicationExit 0x20026
#define PSR_T 0x20

@ The bootloader enters offset 0x00 by a call and forwards undefined
@ instruction, SVC, prefetch abort and data abort to 0x04..0x10 (0x14 is
@ never taken). IRQ and FIQ come through the VIM; 0x18 and 0x1C complete the
@ table for an application that routes them here. Loads of the PC reach a
@ handler anywhere, in flash or in RAM.
    .section .app_vectors, "ax", %progbits
    .global app_vectors
app_vectors:
    b       app_entry
    ldr     pc, .Lundefined
    ldr     pc, .Lsvc
    ldr     pc, .Lprefetch_abort
    ldr     pc, .Ldata_abort
    ldr     pc, .Lreserved
    ldr     pc, .Lirq
    ldr     pc, .Lfiq
.Lundefined:        .word app_undefined_handler
.Lsvc:              .word app_svc_handler
.Lprefetch_abort:   .word app_prefetch_abort_handler
.Ldata_abort:       .word app_data_abort_handler
.Lreserved:         .word app_reserved_handler
.Lirq:              .word app_irq_handler
.Lfiq:              .word app_fiq_handler
    .word 0

@ r0 the exit code to the host: SYS_EXIT_EXTENDED (reason, code) on the
@ stack. Without a debugger or a board that serves semihosting the default
@ SVC handler answers -1 and the code goes on.
    .macro semihosting_exit
    ldr     r1, =ADP_Stopped_ApplicationExit
    sub     sp, sp, #8
    str     r1, [sp]
    str     r0, [sp, #4]
    mov     r1, sp
    mov     r0, #SYS_EXIT_EXTENDED
    svc     #SEMIHOSTING_SVC_ARM
    .endm

    .text
@ Called by the bootloader in System mode on its own stack. The
@ bootloader's registers and stack pointer are kept on that stack; the
@ application runs on its own stack (__app_stack_top__) from here on.
    .global app_entry
    .type app_entry, %function
app_entry:
    push    {r4-r11, lr}
    vpush   {d8-d15}                @ callee-saved too (VFP is on: the bootloader's start-up enabled it)
    mov     r4, sp                  @ the bootloader's stack, back before returning
    ldr     sp, =__app_stack_top__

    @ Initialised variables from their stored image, then the zeroed ones.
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

    ldr     r0, =kestrel_boot_sp
    str     r4, [r0]

    @ The stacks of IRQ, FIQ, Supervisor, Abort and Undefined mode: the
    @ bootloader's kept for a return, then the application's own (an RTOS
    @ runs its interrupt and system-call handlers on them).
    ldr     r0, =kestrel_boot_mode_sp
    cps     #0x12
    str     sp, [r0], #4
    ldr     sp, =__irq_stack_top__
    cps     #0x11
    str     sp, [r0], #4
    ldr     sp, =__fiq_stack_top__
    cps     #0x13
    str     sp, [r0], #4
    ldr     sp, =__svc_stack_top__
    cps     #0x17
    str     sp, [r0], #4
    ldr     sp, =__abort_stack_top__
    cps     #0x1B
    str     sp, [r0], #4
    ldr     sp, =__undefined_stack_top__
    cps     #0x1F

    @ Constructors: the preinit table, then the init table, in order.
    ldr     r5, =__preinit_array_start
    ldr     r6, =__init_array_end
3:  cmp     r5, r6
    bhs     4f
    ldr     r0, [r5], #4
    blx     r0
    b       3b
4:
    bl      main
    b       app_return
    .size app_entry, . - app_entry

@ exit(code) ends the application as a return from main with that code.
    .weak _exit
    .type _exit, %function
_exit:
    b       app_return
    .size _exit, . - _exit

@ r0: main's result. Back to the bootloader on its own stack, with its
@ registers as they were at the call.
    .type app_return, %function
app_return:
#ifdef KESTREL_APP_SEMIHOSTING
    @ The result to the host; without one the application returns to the bootloader.
    semihosting_exit
#endif
    @ IRQ and FIQ masked while the bootloader's mode stacks come back.
    cpsid   if
    ldr     r1, =kestrel_boot_mode_sp
    cps     #0x12
    ldr     sp, [r1], #4
    cps     #0x11
    ldr     sp, [r1], #4
    cps     #0x13
    ldr     sp, [r1], #4
    cps     #0x17
    ldr     sp, [r1], #4
    cps     #0x1B
    ldr     sp, [r1], #4
    cps     #0x1F
    ldr     r1, =kestrel_boot_sp
    ldr     sp, [r1]
    vpop    {d8-d15}
    pop     {r4-r11, lr}
    bx      lr
    .size app_return, . - app_return

    .ltorg

    .bss
    .align 2
kestrel_boot_sp:
    .space 4
kestrel_boot_mode_sp:               @ IRQ, FIQ, Supervisor, Abort, Undefined
    .space 20
    .text

@ Default handlers, weak: an application's own handler of the same name
@ replaces one. Each says which exception and where on SCI1
@ (app_unhandled_exception) and stops there for good.
    .macro default_handler name, kind, arm_offset, thumb_offset
    .weak \name
    .type \name, %function
\name:
    mrs     r2, spsr
    tst     r2, #PSR_T
    subeq   r1, lr, #\arm_offset
    subne   r1, lr, #\thumb_offset
    mov     r0, #\kind
    b       app_stop
    .size \name, . - \name
    .endm

    default_handler app_undefined_handler, 0, 4, 2
    default_handler app_prefetch_abort_handler, 2, 4, 4
    default_handler app_data_abort_handler, 3, 8, 8
    default_handler app_reserved_handler, 4, 4, 4
    default_handler app_irq_handler, 5, 4, 4
    default_handler app_fiq_handler, 6, 4, 4

@ SVC: a semihosting call without a host to serve it answers -1 (and the
@ application goes on); any other SVC is unhandled.
    .weak app_svc_handler
    .type app_svc_handler, %function
app_svc_handler:
    push    {r2, r3}
    mrs     r2, spsr
    tst     r2, #PSR_T
    bne     5f
    ldr     r3, [lr, #-4]           @ ARM: SVC #imm24
    bic     r3, r3, #0xFF000000
    ldr     r2, =SEMIHOSTING_SVC_ARM
    b       6f
5:  ldrh    r3, [lr, #-2]           @ Thumb: SVC #imm8
    and     r3, r3, #0xFF
    mov     r2, #SEMIHOSTING_SVC_THUMB
6:  cmp     r3, r2
    pop     {r2, r3}
    mvneq   r0, #0
    movseq  pc, lr
    mrs     r2, spsr
    tst     r2, #PSR_T
    subeq   r1, lr, #4
    subne   r1, lr, #2
    mov     r0, #1
    b       app_stop
    .size app_svc_handler, . - app_svc_handler

@ r0 the exception, r1 the address of the instruction: the message, then
@ interrupts masked and a branch to itself, which nothing can leave.
    .type app_stop, %function
app_stop:
    bl      app_unhandled_exception
    cpsid   if
7:  b       7b
    .size app_stop, . - app_stop

@ abort() and a failed assert end here after their message, r0 the exit
@ code: with SEMIHOSTING it goes to the host (SYS_EXIT_EXTENDED); then, or
@ without a host, interrupts masked and a branch to itself.
    .global kestrel_app_halt
    .type kestrel_app_halt, %function
kestrel_app_halt:
#ifdef KESTREL_APP_SEMIHOSTING
    semihosting_exit
#endif
    cpsid   if
8:  b       8b
    .size kestrel_app_halt, . - kestrel_app_halt
    .ltorg
