// Escape-key handling of the board's terminal console, in one place: C-a
// followed by a bound key runs that key's action (quit, reset, ...); C-a C-a
// sends one C-a to the line; any other key after C-a is dropped. Further
// commands are added with bind(), e.g. one that runs a file transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kestrel::board {

class Console {
public:
    static constexpr std::uint8_t ESCAPE = 0x01; // C-a
    using Action = std::function<void()>;

    // `key` is the byte that follows C-a (C-x is 0x18); `what` names it in help().
    void bind(std::uint8_t key, std::string what, Action action);
    // Filters keystrokes: returns the bytes meant for the line and runs the
    // actions of escape sequences, in order. An escape split across calls works.
    std::string filter(const std::uint8_t *keys, std::size_t n);
    // One line per command, "C-a C-x  quit" style, lines ending in "\r\n".
    std::string help() const;

    // Name of a control key, "C-x" for 0x18.
    static std::string key_name(std::uint8_t key);

private:
    struct Binding {
        std::string what;
        Action action;
    };
    std::map<std::uint8_t, Binding> bindings_;
    bool escaped_ = false;
};

} // namespace kestrel::board
