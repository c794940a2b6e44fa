// Vectored interrupt manager set-up: every vector to one default handler,
// requests mapped one to one onto channels, every request masked.
#ifndef HL_SYS_VIM_H
#define HL_SYS_VIM_H

extern "C" {
void vimInit(void);
// Where an unexpected IRQ or FIQ ends: an endless loop.
[[noreturn]] void vimDefaultHandler(void);
}

#endif // HL_SYS_VIM_H
