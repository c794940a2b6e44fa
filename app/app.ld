/* Link map of an application for the Kestrel bootloader. Copy it for your own
   application; keep:
   - APP_FLASH at 0x00020020 (APP_START_ADDRESS): the bootloader calls this
     address in ARM state, System mode, IRQ and FIQ masked, on its own stack
     (top 0x08001000), with SCI1 running at 115200 baud;
   - the vector table first (KEEP): reset entry at +0x00, then undefined
     instruction +0x04, SVC +0x08, prefetch abort +0x0C, data abort +0x10,
     reserved +0x14; the bootloader forwards those exceptions here;
   - APP_RAM clear of the bootloader's RAM (stacks 0x08000000-0x080014FF,
     flash code and variables from 0x08002000) if the application is to
     return to the bootloader's menu.
   The image ends below 0x00400000 (at most 0x003DFFE0 bytes). */

ENTRY(app_entry)

MEMORY
{
    APP_FLASH (rx)  : ORIGIN = 0x00020020, LENGTH = 0x003DFFE0
    APP_RAM   (rwx) : ORIGIN = 0x08010000, LENGTH = 0x00070000
}

SECTIONS
{
    .app_vectors :
    {
        KEEP(*(.app_vectors))
    } > APP_FLASH

    .text :
    {
        *(.text .text.*)
    } > APP_FLASH

    .rodata :
    {
        *(.rodata .rodata.*)
        /* Constructor tables: nothing runs them here, so they must be empty. */
        __init_records_start__ = .;
        KEEP(*(.preinit_array .preinit_array.* .init_array .init_array.* .fini_array .fini_array.*))
        KEEP(*(.ctors .ctors.* .dtors .dtors.*))
        __init_records_end__ = .;
    } > APP_FLASH

    /* This sample has no start-up code that copies .data or clears .bss; an
       application that needs them initialises them in its entry and drops
       the two checks below. */
    .data :
    {
        *(.data .data.*)
    } > APP_RAM AT > APP_FLASH
    .bss (NOLOAD) :
    {
        *(.bss .bss.* COMMON)
    } > APP_RAM

    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
    }
}

ASSERT(ADDR(.app_vectors) == 0x00020020, "the vector table must start the image")
ASSERT(SIZEOF(.app_vectors) == 0x20, "the vector table is eight instructions")
ASSERT(__init_records_end__ == __init_records_start__, "the sample runs no static constructors")
ASSERT(SIZEOF(.data) == 0, "the sample has no .data initialisation")
ASSERT(SIZEOF(.bss) == 0, "the sample has no .bss initialisation")
