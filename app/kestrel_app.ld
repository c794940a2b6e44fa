/* Link map of an application for the Kestrel bootloader on the RM57L843.
   Sizes and addresses in bytes.

   Flash: the image starts at APP_START_ADDRESS (0x00020020) with its vector
   table (the bootloader calls its first entry and forwards undefined
   instruction, SVC, prefetch abort and data abort to the next four) and ends
   below 0x00400000.
   RAM: the application's own region, by default 0x08010000-0x0807FFFF
   (448 KiB). The bootloader keeps its mode stacks at 0x08000000-0x080014FF
   and its flash code and variables from 0x08002000, and an application that
   returns lands in its menu: the region therefore starts at 0x08010000 or
   above. KESTREL_APP_RAM_ORIGIN, KESTREL_APP_RAM_SIZE and
   KESTREL_APP_STACK_SIZE (--defsym) change it; the checks below hold it.
   Below the stack (System mode, main's) lie the stacks of IRQ, FIQ,
   Supervisor, Abort and Undefined mode, KESTREL_APP_IRQ_STACK_SIZE and so
   on: 2 KiB for IRQ and Supervisor, 512 bytes for the others by default,
   room for an RTOS port's interrupt and system-call handlers. */

ENTRY(app_entry)

KESTREL_APP_RAM_ORIGIN = DEFINED(KESTREL_APP_RAM_ORIGIN) ? KESTREL_APP_RAM_ORIGIN : 0x08010000;
KESTREL_APP_RAM_SIZE = DEFINED(KESTREL_APP_RAM_SIZE) ? KESTREL_APP_RAM_SIZE : 0x00070000;
KESTREL_APP_STACK_SIZE = DEFINED(KESTREL_APP_STACK_SIZE) ? KESTREL_APP_STACK_SIZE : 0x4000;
KESTREL_APP_IRQ_STACK_SIZE = DEFINED(KESTREL_APP_IRQ_STACK_SIZE) ? KESTREL_APP_IRQ_STACK_SIZE : 0x800;
KESTREL_APP_FIQ_STACK_SIZE = DEFINED(KESTREL_APP_FIQ_STACK_SIZE) ? KESTREL_APP_FIQ_STACK_SIZE : 0x200;
KESTREL_APP_SVC_STACK_SIZE = DEFINED(KESTREL_APP_SVC_STACK_SIZE) ? KESTREL_APP_SVC_STACK_SIZE : 0x800;
KESTREL_APP_ABORT_STACK_SIZE = DEFINED(KESTREL_APP_ABORT_STACK_SIZE) ? KESTREL_APP_ABORT_STACK_SIZE : 0x200;
KESTREL_APP_UNDEFINED_STACK_SIZE = DEFINED(KESTREL_APP_UNDEFINED_STACK_SIZE) ? KESTREL_APP_UNDEFINED_STACK_SIZE : 0x200;
KESTREL_APP_MODE_STACKS = KESTREL_APP_IRQ_STACK_SIZE + KESTREL_APP_FIQ_STACK_SIZE + KESTREL_APP_SVC_STACK_SIZE +
                          KESTREL_APP_ABORT_STACK_SIZE + KESTREL_APP_UNDEFINED_STACK_SIZE;

MEMORY
{
    APP_FLASH (rx)  : ORIGIN = 0x00020020, LENGTH = 0x003DFFE0
    APP_RAM   (rwx) : ORIGIN = KESTREL_APP_RAM_ORIGIN, LENGTH = KESTREL_APP_RAM_SIZE
}

/* The bootloader's RAM ends below this address; the device's RAM ends at the second. */
KESTREL_BOOTLOADER_RAM_END = 0x08010000;
KESTREL_RAM_END = 0x08080000;

SECTIONS
{
    .app_vectors :
    {
        KEEP(*(.app_vectors))
    } > APP_FLASH

    /* The flash sections end 8-aligned, their padding as erased flash reads
       (0xFF): no gap lies between them, so the raw image (objcopy) and the
       ELF program the same bytes. */
    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(8);
    } > APP_FLASH =0xFF

    .rodata :
    {
        *(.rodata .rodata.*)
        . = ALIGN(8);
    } > APP_FLASH =0xFF

    /* Constructor tables, run by the start-up in this order before main. */
    .init_array : ALIGN(4)
    {
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        /* Destructors never run: main returns to the bootloader, not to exit. */
        KEEP(*(.fini_array .fini_array.*))
        . = ALIGN(8);
    } > APP_FLASH =0xFF

    /* Initialised variables: stored behind the code, copied word by word by
       the start-up. */
    .data : ALIGN(8)
    {
        __data_start__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > APP_RAM AT > APP_FLASH
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > APP_RAM

    /* The stacks at the top of the region, the mode stacks below main's; the
       heap (malloc, and newlib's stdio) takes what lies between .bss and them. */
    __heap_start__ = ALIGN(__bss_end__, 8);
    __heap_end__ = ORIGIN(APP_RAM) + LENGTH(APP_RAM) - KESTREL_APP_STACK_SIZE - KESTREL_APP_MODE_STACKS;
    .stack __heap_end__ (NOLOAD) :
    {
        . += KESTREL_APP_UNDEFINED_STACK_SIZE;
        __undefined_stack_top__ = .;
        . += KESTREL_APP_ABORT_STACK_SIZE;
        __abort_stack_top__ = .;
        . += KESTREL_APP_SVC_STACK_SIZE;
        __svc_stack_top__ = .;
        . += KESTREL_APP_FIQ_STACK_SIZE;
        __fiq_stack_top__ = .;
        . += KESTREL_APP_IRQ_STACK_SIZE;
        __irq_stack_top__ = .;
        __app_stack_bottom__ = .;
        . += KESTREL_APP_STACK_SIZE;
        __app_stack_top__ = .;
    } > APP_RAM

    __image_end__ = LOADADDR(.data) + SIZEOF(.data);

    /* The linker's tables for indirect functions: always empty here. */
    .iplt : { *(.iplt) } > APP_FLASH
    .rel.iplt : { *(.rel.iplt) } > APP_FLASH
    .igot.plt : { *(.igot.plt) } > APP_FLASH

    /* No exception unwinding in an application. */
    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.* .eh_frame .gcc_except_table)
    }

    /* Not loaded: build attributes, notes and debug information. */
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .comment 0 : { *(.comment) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_macro 0 : { *(.debug_macro) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
}

ASSERT(SIZEOF(.iplt) + SIZEOF(.rel.iplt) + SIZEOF(.igot.plt) == 0, "indirect functions (ifunc) are not supported")
ASSERT(ADDR(.app_vectors) == 0x00020020, "the vector table must start the image at 0x00020020")
ASSERT(SIZEOF(.app_vectors) == 0x40, "the vector table is eight instructions and their eight addresses")
ASSERT(ADDR(.text) >= ORIGIN(APP_FLASH) && ADDR(.init_array) + SIZEOF(.init_array) <= ORIGIN(APP_FLASH) + LENGTH(APP_FLASH),
       "the application's code lies outside the application region 0x00020020-0x003FFFFF")
ASSERT(__image_end__ <= 0x00400000, "the application image ends beyond the flash (0x00400000)")
ASSERT(ORIGIN(APP_RAM) >= KESTREL_BOOTLOADER_RAM_END,
       "the application's RAM overlaps the bootloader's (0x08000000-0x0800FFFF): KESTREL_APP_RAM_ORIGIN must be 0x08010000 or above")
ASSERT(ORIGIN(APP_RAM) + LENGTH(APP_RAM) <= KESTREL_RAM_END,
       "the application's RAM ends beyond the device's RAM (0x08080000)")
ASSERT(__bss_end__ <= __heap_end__,
       "the application's variables (.data and .bss) do not fit its RAM beside the stacks (KESTREL_APP_STACK_SIZE and the mode stacks)")
ASSERT(KESTREL_APP_IRQ_STACK_SIZE >= 0x100 && KESTREL_APP_IRQ_STACK_SIZE % 8 == 0 &&
       KESTREL_APP_FIQ_STACK_SIZE >= 0x100 && KESTREL_APP_FIQ_STACK_SIZE % 8 == 0 &&
       KESTREL_APP_SVC_STACK_SIZE >= 0x100 && KESTREL_APP_SVC_STACK_SIZE % 8 == 0 &&
       KESTREL_APP_ABORT_STACK_SIZE >= 0x100 && KESTREL_APP_ABORT_STACK_SIZE % 8 == 0 &&
       KESTREL_APP_UNDEFINED_STACK_SIZE >= 0x100 && KESTREL_APP_UNDEFINED_STACK_SIZE % 8 == 0,
       "the mode stacks (KESTREL_APP_IRQ_STACK_SIZE, _FIQ_, _SVC_, _ABORT_, _UNDEFINED_): at least 256 bytes each, a multiple of 8")
ASSERT((ORIGIN(APP_RAM) + LENGTH(APP_RAM)) % 8 == 0,
       "the application's stack top (KESTREL_APP_RAM_ORIGIN + KESTREL_APP_RAM_SIZE) must be a multiple of 8, as calls require")
ASSERT(KESTREL_APP_STACK_SIZE >= 0x400 && KESTREL_APP_STACK_SIZE % 8 == 0,
       "KESTREL_APP_STACK_SIZE: at least 1 KiB, a multiple of 8")
