// The line: input from the host, output to the host and to output(), and
// what a poll of the line flags does.
#include "line.hpp"

#include "machine.hpp"
#include "pacer.hpp"

#include <algorithm>

namespace kestrel::board {

Line::Line(Machine &machine, Pacer &pacer) : machine_(machine), pacer_(pacer) {}

Line::~Line() = default;

void Line::feed(std::string_view bytes)
{
    for (char c : bytes)
        sci_->receive(static_cast<std::uint8_t>(c));
}

void Line::feed(const std::vector<std::uint8_t> &bytes)
{
    for (std::uint8_t c : bytes)
        sci_->receive(c);
}

void Line::attach(std::unique_ptr<SerialBackend> backend)
{
    backend_ = std::move(backend);
    if (backend_)
        backend_->set_wake_fd(machine_.wake_fd());
}

bool Line::service(int wait_ms)
{
    if (!backend_)
        return false;
    backend_->flush();
    if (!backend_->can_receive(wait_ms))
        return false;
    std::uint8_t buf[4096];
    const std::size_t n = backend_->receive(buf, sizeof buf);
    for (std::size_t i = 0; i < n; ++i)
        sci_->receive(buf[i]);
    return n > 0;
}

void Line::transmitted(std::uint8_t byte)
{
    output_.push_back(static_cast<char>(byte));
    if (backend_)
        backend_->write(&byte, 1);
    Machine::Target *target = machine_.target();
    if (target != nullptr && target->kind == Machine::Target::Output && !target->matched) {
        const std::size_t n = target->text.size();
        const std::size_t from = std::max(target->from, output_.size() >= n ? output_.size() - n : 0);
        if (output_.find(target->text, from) != std::string::npos) {
            target->matched = true;
            machine_.stop_at_next_block();
        }
    }
}

void Line::flags_polled(bool idle)
{
    Machine::Target *target = machine_.target();
    if (target != nullptr && target->kind == Machine::Target::Polls && sci_->flag_reads() >= target->polls_end) {
        target->matched = true;
        machine_.stop_at_next_block();
    }
    pacer_.polled(idle);
}

} // namespace kestrel::board
