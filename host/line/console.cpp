// Console escape handling.
#include "console.hpp"

#include <utility>

namespace kestrel::board {

void Console::bind(std::uint8_t key, std::string what, Action action)
{
    // Binding a key again replaces its text and action.
    bindings_[key] = Binding{std::move(what), std::move(action)};
}

std::string Console::filter(const std::uint8_t *keys, std::size_t n)
{
    // escaped_ is a member, so an escape at the end of one call applies to the first key of the
    // next.
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t k = keys[i];
        if (!escaped_) {
            if (k == ESCAPE)
                escaped_ = true;
            else
                line.push_back(static_cast<char>(k));
            continue;
        }
        // Cleared before the key is looked at, so an escape covers exactly one key.
        escaped_ = false;
        if (k == ESCAPE) {
            line.push_back(static_cast<char>(ESCAPE));
            continue;
        }
        const auto b = bindings_.find(k);
        // An unbound key is dropped together with its escape.
        if (b != bindings_.end() && b->second.action)
            b->second.action();
    }
    return line;
}

std::string Console::key_name(std::uint8_t key)
{
    // Control codes count from 1 for 'a': 0x18 becomes "C-x".
    if (key < 0x20)
        return std::string("C-") + static_cast<char>('a' + key - 1);
    return std::string(1, static_cast<char>(key));
}

std::string Console::help() const
{
    std::string out = "C-a C-a  send C-a\r\n";
    for (const auto &[key, b] : bindings_)
        out += "C-a " + key_name(key) + "  " + b.what + "\r\n";
    return out;
}

} // namespace kestrel::board
