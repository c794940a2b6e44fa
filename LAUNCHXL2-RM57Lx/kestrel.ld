/* Link map of the Kestrel bootloader on the RM57L843: vectors at 0, the
   RAM-run flash code stored right behind them, the rest of the image below
   the application status block; mode stacks, the flash code and the
   variables in RAM. Sizes and addresses in bytes. */

ENTRY(_c_int00)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM   (rwx) : ORIGIN = 0x08000000, LENGTH = 512K
}

/* The bootloader ends where the application status block begins. */
APP_STATUS_ADDRESS = 0x00020000;
/* RAM from its start: the stacks, then flashAPI's run address. */
STACK_AREA_SIZE = 0x2000;
FLASH_API_RUN = ORIGIN(RAM) + STACK_AREA_SIZE;

/* Mode stacks (they grow down). The tops are fixed: the start-up and the
   application hand-off rely on them. */
STACK_SYS_SIZE = 0x1000;
STACK_MODE_SIZE = 0x100;

SECTIONS
{
    .intvecs 0x00000000 :
    {
        KEEP(*(.intvecs))
    } > FLASH

    .stacks (NOLOAD) :
    {
        __stack_sys_bottom__ = .;
        . += STACK_SYS_SIZE;
        __stack_sys_top__ = .;
        . += STACK_MODE_SIZE;
        __stack_svc_top__ = .;
        . += STACK_MODE_SIZE;
        __stack_fiq_top__ = .;
        . += STACK_MODE_SIZE;
        __stack_irq_top__ = .;
        . += STACK_MODE_SIZE;
        __stack_abt_top__ = .;
        . += STACK_MODE_SIZE;
        __stack_und_top__ = .;
        /* Unused up to the run address of flashAPI. */
        . = STACK_AREA_SIZE; /* offset in the section */
    } > RAM

    /* Flash code run from RAM: flash is not readable while its state machine
       works. Stored behind the vectors; main copies it before any flash call.
       Everything of these files goes here, data too, and stays (KEEP): the
       flash module's whole interface is in the image, called or not. */
    flashAPI :
    {
        KEEP(*bl_flash.cpp.o*(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.* COMMON))
        KEEP(*Fapi_UserDefinedFunctions.cpp.o*(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.* COMMON))
        KEEP(*/F021/*(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.* COMMON))
        /* Members of a flash library archive kept under a folder F021. */
        KEEP(*/F021/*:*(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.* COMMON))
        . = ALIGN(8);
    } > RAM AT > FLASH

    apiLoadStart = LOADADDR(flashAPI);
    apiRunStart = ADDR(flashAPI);
    apiLoadSize = SIZEOF(flashAPI);

    .text : ALIGN(8)
    {
        /* The console modules' whole interface stays in the image, called or
           not, so that every routine can be reached (and tested) on the device. */
        KEEP(*sci_common.cpp.o*(.text .text.*))
        KEEP(*ustdlib.cpp.o*(.text .text.*))
        KEEP(*uartstdio.cpp.o*(.text .text.*))
        KEEP(*main.cpp.o*(.text .text.*))
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > FLASH

    .rodata : ALIGN(8)
    {
        *(.rodata .rodata.*)
        /* Initialisation records: the start-up runs no constructors, so
           these must stay empty (checked below). */
        . = ALIGN(4);
        __init_records_start__ = .;
        KEEP(*(.preinit_array .preinit_array.*))
        KEEP(*(.init_array .init_array.*))
        KEEP(*(.fini_array .fini_array.*))
        KEEP(*(.ctors .ctors.* .dtors .dtors.*))
        KEEP(*(.init .fini))
        __init_records_end__ = .;
    } > FLASH

    /* Initialised variables: stored in flash, copied word by word (the stored
       image is not compressed) by the start-up. They and the zeroed ones start
       on a 1 KiB boundary of their own in RAM: the packet buffer's stores then
       never share a page with the flash code run from RAM, which an emulator
       would translate anew after each of them. */
    .data ALIGN(ADDR(flashAPI) + SIZEOF(flashAPI), 0x400) : ALIGN(8)
    {
        __data_start__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > RAM AT > FLASH
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > RAM AT > RAM /* load address = run address: nothing of it is in flash */

    __image_end__ = LOADADDR(.data) + SIZEOF(.data);
    __ram_end__ = __bss_end__;

    /* No exception unwinding in this image. */
    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
        *(.eh_frame .gcc_except_table)
    }
}

ASSERT(SIZEOF(.intvecs) == 0x20, "the vector table is eight instructions")
ASSERT(apiLoadStart == 0x20, "flashAPI must be stored directly behind the vectors")
ASSERT(apiRunStart == FLASH_API_RUN, "flashAPI runs at 0x08002000")
ASSERT(__image_end__ <= APP_STATUS_ADDRESS, "the bootloader image reaches the application status block")
ASSERT(__init_records_end__ == __init_records_start__, "static constructors or init records are not supported")

ASSERT(__stack_sys_top__ == 0x08001000, "System stack top")
ASSERT(__stack_svc_top__ == 0x08001100, "Supervisor stack top")
ASSERT(__stack_fiq_top__ == 0x08001200, "FIQ stack top")
ASSERT(__stack_irq_top__ == 0x08001300, "IRQ stack top")
ASSERT(__stack_abt_top__ == 0x08001400, "Abort stack top")
ASSERT(__stack_und_top__ == 0x08001500, "Undefined stack top")

/* RAM ranges in order, without overlap: stacks, flashAPI, .data, .bss. */
ASSERT(__stack_und_top__ <= apiRunStart, "the stacks overlap flashAPI")
ASSERT(apiRunStart + apiLoadSize <= __data_start__, "flashAPI overlaps .data")
ASSERT(__data_end__ <= __bss_start__, ".data overlaps .bss")
ASSERT(__bss_end__ <= ORIGIN(RAM) + LENGTH(RAM), "RAM is full")
/* Applications that return to the menu use RAM from 0x08010000 on (the
   application kit's script holds them to it). */
ASSERT(__ram_end__ <= 0x08010000, "the bootloader's RAM reaches 0x08010000, where an application's RAM begins")
