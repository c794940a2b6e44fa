@ Exception vector table of the sample application, the first bytes of its
@ image at 0x00020020. The bootloader calls offset 0x00 to start the
@ application and forwards undefined instruction, SVC, aborts and the reserved
@ entry to offsets 0x04..0x14; IRQ and FIQ reach the application through the
@ VIM, so 0x18 and 0x1C only complete the table.

    .syntax unified
    .arm
    .section .app_vectors, "ax", %progbits

    .global app_vectors
app_vectors:
    b       app_entry               @ start: called by the bootloader, returns to it
    b       app_undef_handler
    b       app_svc_handler
    b       app_prefetch_abort_handler
    b       app_data_abort_handler
    b       app_reserved_handler
    b       app_irq_handler
    b       app_fiq_handler

@ The sample handles no exception: each one stops here, at a distinct
@ address a debugger can tell apart.
    .text
    .type app_undef_handler, %function
app_undef_handler:
    b       app_undef_handler
    .type app_svc_handler, %function
app_svc_handler:
    b       app_svc_handler
    .type app_prefetch_abort_handler, %function
app_prefetch_abort_handler:
    b       app_prefetch_abort_handler
    .type app_data_abort_handler, %function
app_data_abort_handler:
    b       app_data_abort_handler
    .type app_reserved_handler, %function
app_reserved_handler:
    b       app_reserved_handler
    .type app_irq_handler, %function
app_irq_handler:
    b       app_irq_handler
    .type app_fiq_handler, %function
app_fiq_handler:
    b       app_fiq_handler
