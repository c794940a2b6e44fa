// The bootloader's menu as a program drives it: getting into the menu, and
// menu items 1 to 4, each read back to the menu that follows it.
#pragma once

#include "ymodem.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace kestrel::load {

// Exit statuses of kestrel-load; with several ports the highest one wins.
enum class Status {
    Ok = 0,
    Usage = 2,        // bad command line, or an input file refused before anything was sent
    NoBootloader = 3, // the port cannot be opened, or no bootloader answered
    Failed = 4,       // a command refused or failed (the bootloader's text is shown), or the line was lost
    Mismatch = 5,     // verify: the image read back differs
    Interrupted = 130,
};

struct Outcome {
    Status status = Status::Ok;
    std::string message; // one line
};

class Bootloader {
public:
    explicit Bootloader(ymodem::Channel &ch) : ch_(ch) {}

    // Called about once a second while no bootloader has answered, with the seconds waited.
    using Waiting = std::function<void(double seconds)>;
    // Answers the autoboot prompt at once, recognises a board already in
    // the menu by one Enter, and brings a board left in its receiver back
    // with CAN CAN; gives up after `wait`.
    Outcome enter_menu(std::chrono::seconds wait, const std::string &port, const Waiting &waiting = {});
    // Menu item 4: the version text, e.g. "V1.0".
    Outcome version(std::string &version);
    // Menu item 1 with our sender; checks the success report against what was sent.
    Outcome download(const std::string &name, const ymodem::Bytes &image, const ymodem::Progress &progress);
    // Menu item 2 with our receiver: the stored image, cut to its size.
    Outcome upload(ymodem::Bytes &image, const ymodem::Progress &progress);
    // Menu item 3: ok once the board says the application runs.
    Outcome start_application();

    // Whether the board's menu came back after the last command: where
    // another try can start.
    bool at_menu() const { return at_menu_; }
    // Whether the last upload was refused for want of an image (no use trying again).
    bool upload_refused() const { return refused_; }

    // The name as the bootloader stores it (it keeps 95 characters).
    static std::string stored_name(const std::string &name);
    // The bootloader's report of a good download, byte-exact.
    static std::string success_report(const std::string &name, std::size_t size);

private:
    // Reads until one of `texts` has arrived: its index, or -1 on timeout or
    // a lost line. What came before it goes to `before`.
    // Gives up after `quiet` without a byte, too.
    int read_until(const std::vector<std::string> &texts, std::chrono::milliseconds timeout, std::string *before,
                   std::chrono::milliseconds quiet = std::chrono::milliseconds::max());
    // The menu that ends a command, recognised also with a byte hit by the
    // line; what came before it goes to `before`.
    bool read_menu(std::chrono::milliseconds timeout, std::string *before, std::chrono::milliseconds quiet);
    // Sends a menu key and reads until one of `texts`: its index, or -1.
    int command(char key, const std::vector<std::string> &texts, std::string *before);
    Outcome lost(const std::string &what) const;
    // The menu that ends a command; `text` gets what the command printed.
    Outcome finish(const std::string &what, std::string *text = nullptr);
    // After our end of a transfer `what`: the menu back and the board's report
    // equal to `done`, else what failed (the transfer's own error added).
    Outcome after_transfer(const std::string &what, const ymodem::Result &r, const std::string &done);

    ymodem::Channel &ch_;
    bool at_menu_ = false;
    bool refused_ = false;
};

// A board's text made one line: control characters out, lines joined.
std::string one_line(const std::string &text);

} // namespace kestrel::load
