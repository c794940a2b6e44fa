// Prints on the console and returns to the bootloader, which opens its menu.
#include <cstdio>

int main()
{
    std::puts("Hello from the application");
    return 0;
}
