// YMODEM sender: one file as a batch of one, in 1024-byte packets.
//
// On a bad line it keeps its footing: a duplicated ACK is dropped before the
// next packet goes out, a NAK or "C" with an ACK close behind it counts as
// the ACK, and once the receiver prints text instead of answering (it has
// given up and is back in its menu) nothing more is sent to it.
#include "ymodem.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace kestrel::ymodem {

namespace {

using Clock = std::chrono::steady_clock;

enum class Reply { Ack, Retry, AskC, Cancel, Timeout, Closed, Gone };

// How long a NAK or "C" is watched for what follows it: an ACK (the NAK was
// noise, or stale) or text (it began the receiver's message).
constexpr Millis SETTLE{20};

// Waits for the answer to what was just sent. Line noise is skipped; a single
// CAN followed by anything else is noise too. Text is the receiver's own:
// Gone, with the text in `text`.
Reply await_reply(Channel &ch, Millis timeout, std::string &text)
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
        if (b == NAK || b == CRC_REQUEST) {
            const int next = ch.get(SETTLE);
            const Reply retry = b == NAK ? Reply::Retry : Reply::AskC;
            if (next == Channel::TIMEOUT)
                return retry;
            if (next == Channel::CLOSED)
                return Reply::Closed;
            if (next == ACK)
                return Reply::Ack;
            text = read_peer_text(ch, next);
            if (!text.empty()) {
                text.insert(text.begin(), static_cast<char>(b));
                return Reply::Gone;
            }
            return retry;
        }
        if (b == CAN) {
            const int next = ch.get(Millis(1000));
            if (next == CAN)
                return Reply::Cancel;
            if (next == Channel::CLOSED)
                return Reply::Closed;
            continue;
        }
        text = read_peer_text(ch, b);
        if (!text.empty())
            return Reply::Gone;
    }
}

// Waits for a "C"; other bytes are skipped. False on timeout, a closed line,
// CAN CAN (`cancelled`) or the receiver's text (`text`).
bool await_c(Channel &ch, Millis timeout, bool &cancelled, std::string &text)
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
        if (b == CRC_REQUEST) {
            // A "C" that begins a word is text.
            const int next = ch.get(SETTLE);
            if (next == Channel::TIMEOUT || next == CRC_REQUEST)
                return true;
            if (next == Channel::CLOSED)
                return false;
            text = read_peer_text(ch, next);
            if (!text.empty()) {
                text.insert(text.begin(), static_cast<char>(b));
                return false;
            }
            return true;
        }
        if (b == CAN && previous == CAN) {
            cancelled = true;
            return false;
        }
        if (b != CAN && b != ACK && b != NAK) {
            text = read_peer_text(ch, b);
            if (!text.empty())
                return false;
        }
        previous = b;
    }
}

Result failure(const std::string &text, bool by_peer = false, std::string peer_text = {})
{
    Result r;
    r.error = text;
    r.cancelled_by_peer = by_peer;
    r.peer_text = std::move(peer_text);
    return r;
}

void abort_transfer(Channel &ch)
{
    const std::uint8_t cancel[] = {CAN, CAN};
    ch.put(cancel, sizeof cancel);
}

std::string seconds_text(Millis t)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", static_cast<double>(t.count()) / 1000.0);
    return s;
}

// Sends `packet` until it is acknowledged: "ok", or why not. Whatever is
// waiting on the line before a send (a duplicated ACK) answers nothing.
Result exchange(Channel &ch, const Bytes &packet, Millis timeout, unsigned max_silences, const SendOptions &o,
                const std::string &what)
{
    unsigned silences = 0;
    for (unsigned attempt = 1;; ++attempt) {
        ch.purge();
        if (!ch.put(packet.data(), packet.size()))
            return failure("the line was lost while sending " + what);
        std::string text;
        switch (await_reply(ch, timeout, text)) {
        case Reply::Ack: return Result{true, false, {}, {}};
        case Reply::Cancel: return failure("the receiver cancelled at " + what, true);
        case Reply::Gone: return failure("the receiver left the transfer at " + what, false, text);
        case Reply::Closed:
            return failure(ch.cancelled() ? "interrupted" : "the line was lost while waiting for the answer to " + what);
        case Reply::Timeout:
            if (++silences >= max_silences) {
                abort_transfer(ch);
                return failure("no answer to " + what + " (" + std::to_string(silences) + " times " +
                               seconds_text(timeout) + " s)");
            }
            [[fallthrough]];
        case Reply::Retry:
        case Reply::AskC:
            if (attempt >= o.max_tries) {
                abort_transfer(ch);
                return failure("no acknowledgement for " + what + " after " + std::to_string(o.max_tries) + " tries");
            }
            break;
        }
    }
}

// EOT until acknowledged. A "C" answers a damaged EOT, or follows an ACK
// that was lost: EOT goes again, and a second "C" in a row is taken for the
// request for the next header.
Result end_of_file(Channel &ch, const SendOptions &o, bool &asked)
{
    const std::uint8_t eot = EOT;
    unsigned silences = 0, cs = 0;
    for (unsigned attempt = 1;; ++attempt) {
        ch.purge();
        if (!ch.put(&eot, 1))
            return failure("the line was lost at the end of the file");
        std::string text;
        const Reply r = await_reply(ch, o.eot, text);
        if (r == Reply::Ack)
            return Result{true, false, {}, {}};
        if (r == Reply::Cancel)
            return failure("the receiver cancelled at the end of the file", true);
        if (r == Reply::Gone)
            return failure("the receiver left the transfer at the end of the file", false, text);
        if (r == Reply::Closed)
            return failure(ch.cancelled() ? "interrupted" : "the line was lost at the end of the file");
        cs = r == Reply::AskC ? cs + 1 : 0;
        if (cs >= 2) {
            asked = true;
            return Result{true, false, {}, {}};
        }
        if (r == Reply::Timeout && ++silences >= o.max_silences) {
            abort_transfer(ch);
            return failure("no answer to the end of the file (" + std::to_string(silences) + " times " +
                           seconds_text(o.eot) + " s)");
        }
        if (attempt >= o.max_tries) {
            abort_transfer(ch);
            return failure("no acknowledgement for the end of the file after " + std::to_string(o.max_tries) +
                           " tries");
        }
    }
}

} // namespace

Result send_file(Channel &ch, const std::string &name, const Bytes &data, const SendOptions &options)
{
    const Timeouts &t = options.timeouts;
    bool cancelled = false;
    std::string text;
    if (!await_c(ch, t.start, cancelled, text)) {
        if (cancelled)
            return failure("the receiver cancelled before the transfer", true);
        if (!text.empty())
            return failure("the receiver did not start the transfer", false, text);
        if (ch.cancelled())
            return failure("interrupted");
        return failure(ch.closed() ? "the line was lost before the transfer" : "the receiver never asked for the file");
    }
    // "C"s that queued up while we were not reading ask for the same header.
    ch.purge();

    Result r = exchange(ch, make_header(name, data.size()), t.header, options.header_silences, options, "the header");
    if (!r.ok)
        return r;
    // The receiver asks for the data with "C" once it is ready.
    if (!await_c(ch, t.reply, cancelled, text))
        return failure(cancelled          ? "the receiver cancelled after the header"
                       : !text.empty()    ? "the receiver left the transfer after the header"
                       : ch.closed()      ? "the line was lost after the header"
                                          : "the receiver did not ask for the data",
                       cancelled, text);
    ch.purge();

    if (options.progress)
        options.progress(0, data.size());
    unsigned block = 1;
    for (std::size_t offset = 0; offset < data.size(); offset += LARGE_PACKET, ++block) {
        const std::size_t n = std::min(LARGE_PACKET, data.size() - offset);
        r = exchange(ch, make_packet(STX, block, data.data() + offset, n, options.fill), t.reply,
                     options.max_silences, options, "packet " + std::to_string(block));
        if (!r.ok)
            return r;
        if (options.progress)
            options.progress(offset + n, data.size());
    }

    bool asked = false;
    r = end_of_file(ch, options, asked);
    if (!r.ok)
        return r;
    if (!asked && !await_c(ch, options.eot, cancelled, text))
        return failure(cancelled       ? "the receiver cancelled at the end of the batch"
                       : !text.empty() ? "the receiver left the transfer at the end of the batch"
                                       : "the receiver did not ask for the end of the batch",
                       cancelled, text);
    return exchange(ch, make_header("", 0), options.eot, options.max_silences, options, "the end-of-batch header");
}

} // namespace kestrel::ymodem
