// YMODEM sender: one file as a batch of one, in 1024-byte packets.
#include "ymodem.hpp"

#include <algorithm>
#include <chrono>

namespace kestrel::ymodem {

namespace {

using Clock = std::chrono::steady_clock;

enum class Reply { Ack, Retry, Cancel, Timeout, Closed };

// Waits for the answer to what was just sent. Junk (line noise, the rest of
// a text) is skipped; a single CAN followed by anything else is junk too.
Reply await_reply(Channel &ch, Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= Millis(0))
            return Reply::Timeout;
        const int b = ch.get(left);
        if (b == Channel::CLOSED)
            return Reply::Closed;
        if (b == Channel::TIMEOUT)
            return Reply::Timeout;
        if (b == ACK)
            return Reply::Ack;
        if (b == NAK || b == CRC_REQUEST)
            return Reply::Retry;
        if (b == CAN) {
            const int next = ch.get(Millis(1000));
            if (next == CAN)
                return Reply::Cancel;
            if (next == Channel::CLOSED)
                return Reply::Closed;
        }
    }
}

// Waits for a "C"; other bytes are skipped. False on timeout or a closed line;
// `cancelled` tells CAN CAN apart.
bool await_c(Channel &ch, Millis timeout, bool &cancelled)
{
    const auto deadline = Clock::now() + timeout;
    int previous = -1;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= Millis(0))
            return false;
        const int b = ch.get(left);
        if (b < 0)
            return false;
        if (b == CRC_REQUEST)
            return true;
        if (b == CAN && previous == CAN) {
            cancelled = true;
            return false;
        }
        previous = b;
    }
}

Result failure(const std::string &text, bool by_peer = false)
{
    Result r;
    r.error = text;
    r.cancelled_by_peer = by_peer;
    return r;
}

void abort_transfer(Channel &ch)
{
    const std::uint8_t cancel[] = {CAN, CAN};
    ch.put(cancel, sizeof cancel);
}

// Sends `packet` until it is acknowledged: "ok", or why not.
Result exchange(Channel &ch, const Bytes &packet, Millis timeout, const SendOptions &o, const std::string &what)
{
    unsigned silences = 0;
    for (unsigned attempt = 1;; ++attempt) {
        if (!ch.put(packet.data(), packet.size()))
            return failure("the line was lost while sending " + what);
        switch (await_reply(ch, timeout)) {
        case Reply::Ack: return Result{true, false, {}};
        case Reply::Cancel: return failure("the receiver cancelled at " + what, true);
        case Reply::Closed:
            return failure(ch.cancelled() ? "interrupted" : "the line was lost while waiting for the answer to " + what);
        case Reply::Timeout:
            if (++silences >= o.max_silences) {
                abort_transfer(ch);
                return failure("no answer to " + what + " (" + std::to_string(silences) + " times " +
                               std::to_string(timeout.count() / 1000) + " s)");
            }
            [[fallthrough]];
        case Reply::Retry:
            if (attempt >= o.max_tries) {
                abort_transfer(ch);
                return failure("no acknowledgement for " + what + " after " + std::to_string(o.max_tries) + " tries");
            }
            break;
        }
    }
}

} // namespace

Result send_file(Channel &ch, const std::string &name, const Bytes &data, const SendOptions &options)
{
    const Timeouts &t = options.timeouts;
    bool cancelled = false;
    if (!await_c(ch, t.start, cancelled)) {
        if (cancelled)
            return failure("the receiver cancelled before the transfer", true);
        if (ch.cancelled())
            return failure("interrupted");
        return failure(ch.closed() ? "the line was lost before the transfer" : "the receiver never asked for the file");
    }
    // "C"s that queued up while we were not reading ask for the same header.
    ch.purge();

    Result r = exchange(ch, make_header(name, data.size()), t.header, options, "the header");
    if (!r.ok)
        return r;
    // The receiver asks for the data with "C" once it is ready.
    if (!await_c(ch, t.header, cancelled))
        return failure(cancelled ? "the receiver cancelled after the header"
                                 : ch.closed() ? "the line was lost after the header"
                                               : "the receiver did not ask for the data");
    ch.purge();

    if (options.progress)
        options.progress(0, data.size());
    unsigned block = 1;
    for (std::size_t offset = 0; offset < data.size(); offset += LARGE_PACKET, ++block) {
        const std::size_t n = std::min(LARGE_PACKET, data.size() - offset);
        r = exchange(ch, make_packet(STX, block, data.data() + offset, n, options.fill), t.reply, options,
                     "packet " + std::to_string(block));
        if (!r.ok)
            return r;
        if (options.progress)
            options.progress(offset + n, data.size());
    }

    // End of the file: EOT until acknowledged. A "C" instead means the ACK
    // was lost and the receiver already asks for the next header.
    const std::uint8_t eot = EOT;
    bool asked = false;
    for (unsigned attempt = 1; !asked; ++attempt) {
        if (!ch.put(&eot, 1))
            return failure("the line was lost at the end of the file");
        const int b = ch.get(t.reply);
        if (b == ACK)
            break;
        if (b == CRC_REQUEST) {
            asked = true;
        } else if (b == CAN && ch.get(Millis(1000)) == CAN) {
            return failure("the receiver cancelled at the end of the file", true);
        } else if (b == Channel::CLOSED) {
            return failure(ch.cancelled() ? "interrupted" : "the line was lost at the end of the file");
        } else if (attempt >= options.max_tries) {
            abort_transfer(ch);
            return failure("no acknowledgement for the end of the file");
        }
    }
    if (!asked && !await_c(ch, t.reply, cancelled))
        return failure(cancelled ? "the receiver cancelled at the end of the batch"
                                 : "the receiver did not ask for the end of the batch");
    return exchange(ch, make_header("", 0), t.reply, options, "the end-of-batch header");
}

} // namespace kestrel::ymodem
