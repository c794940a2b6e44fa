// The heap for malloc (and newlib's stdio): from the end of .bss to the
// bottom of the application's stack, as the linker script lays them out.
#include <cerrno>
#include <cstdint>

extern "C" char __heap_start__[], __heap_end__[];

extern "C" void *_sbrk(std::intptr_t increment)
{
    static char *top = __heap_start__;
    if (increment > __heap_end__ - top || increment < __heap_start__ - top) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    char *old = top;
    top += increment;
    return old;
}
