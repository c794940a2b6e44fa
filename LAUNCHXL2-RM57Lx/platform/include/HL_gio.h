// GIO driver: the port set-up the bootloader starts with.
#ifndef HL_GIO_H
#define HL_GIO_H

#include "HL_reg_map.h"

// GIO out of reset, interrupts off, port A bits 3 and 4 outputs driven high,
// every other pin of ports A and B an input with pull-down.
void gioInit(void);

#endif // HL_GIO_H
