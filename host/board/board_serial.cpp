// The board's side of the serial line: input from the host, output to the
// host and to output(), and what a poll of the line flags does.
#include "board.hpp"

#include "board_internal.hpp"

#include <algorithm>

namespace kestrel::board {

void Board::feed(std::string_view bytes)
{
    for (char c : bytes)
        sci_->receive(static_cast<std::uint8_t>(c));
}

void Board::feed(const std::vector<std::uint8_t> &bytes)
{
    for (std::uint8_t c : bytes)
        sci_->receive(c);
}

void Board::attach_serial(std::unique_ptr<SerialBackend> backend)
{
    backend_ = std::move(backend);
    if (backend_)
        backend_->set_wake_fd(wake_pipe_[0]);
}

bool Board::service_serial(int wait_ms)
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

void Board::transmitted(std::uint8_t byte)
{
    output_.push_back(static_cast<char>(byte));
    if (backend_)
        backend_->write(&byte, 1);
    if (target_ != nullptr && target_->kind == Target::Output && !target_->matched) {
        const std::size_t n = target_->text.size();
        const std::size_t from = std::max(target_->from, output_.size() >= n ? output_.size() - n : 0);
        if (output_.find(target_->text, from) != std::string::npos) {
            target_->matched = true;
            stop_at_next_block();
        }
    }
}

void Board::flags_polled(bool idle)
{
    if (target_ != nullptr && target_->kind == Target::Polls && sci_->flag_reads() >= target_->polls_end) {
        target_->matched = true;
        stop_at_next_block();
    }
    if (!idle)
        idle_run_ = false;
    // Polls that fast-forward does not skip look at the pace now and then.
    if (++polls_since_pace_ < PACE_POLLS)
        return;
    polls_since_pace_ = 0;
    if (paced_limit(idle) < icount_)
        wait_for(icount_, idle);
}

} // namespace kestrel::board
