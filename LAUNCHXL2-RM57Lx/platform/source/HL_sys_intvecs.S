@ Exception vectors at address 0. Reset enters the start-up; undefined
@ instruction, SVC, aborts and the reserved entry are forwarded to the
@ application's own table at 0x00020020; IRQ and FIQ jump to the address the
@ VIM offers.

    .syntax unified
    .arm
    .section .intvecs, "ax", %progbits

    .global resetEntry
resetEntry:
    b       _c_int00
    @ Address-relative branches: entry N goes to 0x00020020 + N whatever the
    @ application region holds.
undefEntry:
    b       . + 0x00020020          @ -> 0x00020024
svcEntry:
    b       . + 0x00020020          @ -> 0x00020028
prefetchEntry:
    b       . + 0x00020020          @ -> 0x0002002C
dataEntry:
    b       . + 0x00020020          @ -> 0x00020030
reservedEntry:
    b       . + 0x00020020          @ -> 0x00020034
    @ PC reads as this address + 8: 0x20 - 0x1B0 = 0xFFFFFE70 (IRQVECREG),
    @ 0x24 - 0x1B0 = 0xFFFFFE74 (FIQVECREG).
irqEntry:
    ldr     pc, [pc, #-0x1b0]
fiqEntry:
    ldr     pc, [pc, #-0x1b0]
