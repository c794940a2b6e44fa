// kestrel-board run once as CI runs it: the bootloader and an application,
// the runner's options, stdin closed; its status, stdout and stderr.
#pragma once

#include "harness.hpp"
#include "program.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrel::test {

struct BoardRun {
    int status = -1;
    std::string out, err;
};

// kestrel-board with the bootloader and `app`, and `args` (bounded by an
// instruction limit unless `args` give one, and a wall-clock backstop).
inline BoardRun board_run(const std::string &app, std::vector<std::string> args)
{
    std::vector<std::string> all = {"--firmware", require_firmware_file("kestrel.elf"), "--app", app,
                                    "--wall-timeout", "120"};
    if (std::find(args.begin(), args.end(), "--max-instructions") == args.end())
        all.insert(all.end(), {"--max-instructions", "3000000000"});
    all.insert(all.end(), args.begin(), args.end());
    Program p(KESTREL_BOARD_EXE, all);
    p.close_stdin();
    const std::optional<int> status = p.wait(std::chrono::seconds(180));
    return {status.value_or(-1), p.out, p.err};
}

} // namespace kestrel::test
