// operator new and delete on malloc and free. Without exceptions a failed
// allocation cannot throw: the nothrow forms give nullptr, the others say so
// and abort (the C++ library's would try to throw and end in terminate).
#include "kestrel_board.h"

#include <cstdlib>
#include <new>

namespace {

void *allocate(std::size_t size)
{
    if (void *p = std::malloc(size != 0 ? size : 1))
        return p;
    kestrel_console_write("\r\n*** operator new: out of memory");
    std::abort();
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size != 0 ? size : 1); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size != 0 ? size : 1); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
