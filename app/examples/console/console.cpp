// A command interpreter on the console (SCI1): it echoes what is typed and
// answers help, led on|off, echo TEXT, button and exit; an unknown command
// gets an error. Enter ends a line whether the terminal sends CR or LF.
#include "kestrel_board.h"

#include <cstdio>
#include <cstring>

namespace {

// One line from the console into `line`, echoed as it is typed; backspace
// takes back a character. False when stdin has ended.
bool read_line(char *line, std::size_t size)
{
    std::size_t n = 0;
    for (;;) {
        const int c = std::getchar();
        if (c == EOF)
            return false;
        if (c == '\n') {
            std::putchar('\n');
            line[n] = '\0';
            return true;
        }
        if ((c == '\b' || c == 0x7F) && n > 0) {
            --n;
            std::fputs("\b \b", stdout);
        } else if (c >= ' ' && n + 1 < size) {
            line[n++] = static_cast<char>(c);
            std::putchar(c);
        }
    }
}

} // namespace

int main()
{
    std::puts("Kestrel console: type help");
    char line[80];
    for (;;) {
        std::fputs("> ", stdout);
        if (!read_line(line, sizeof line))
            return 1;
        if (std::strcmp(line, "help") == 0) {
            std::puts("commands: help, led on|off, echo TEXT, button, exit");
        } else if (std::strcmp(line, "led on") == 0 || std::strcmp(line, "led off") == 0) {
            const bool on = line[5] == 'n';
            kestrel_led(KESTREL_LED_A_PIN, on);
            std::printf("LED %s\n", on ? "on" : "off");
        } else if (std::strncmp(line, "echo ", 5) == 0) {
            std::puts(line + 5);
        } else if (std::strcmp(line, "button") == 0) {
            std::puts(kestrel_button_pressed() ? "button pressed" : "button released");
        } else if (std::strcmp(line, "exit") == 0) {
            return 0;
        } else if (line[0] != '\0') {
            std::printf("error: unknown command '%s' (try help)\n", line);
        }
    }
}
