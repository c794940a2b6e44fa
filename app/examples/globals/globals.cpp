// What the start-up does before main: a global with an initial value (.data),
// a zeroed one (.bss), a static constructor, and printf with numbers (a
// double too).
#include <cstdio>

int initial = 42;
int zeroed;

struct Counter {
    Counter() : value(7) {}
    int value;
};
Counter constructed;

int main()
{
    std::printf("initial %d, zeroed %d, constructed %d\n", initial, zeroed, constructed.value);
    if (initial != 42 || zeroed != 0 || constructed.value != 7)
        std::puts("wrong start-up");
    for (int i = 1; i <= 50; ++i)
        zeroed += i;
    std::printf("sum %d\n", zeroed);
    std::printf("mean %.2f\n", zeroed / 50.0);
    return 0;
}
