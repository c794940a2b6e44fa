// A project of the application kit as a user has it, in a temporary
// directory outside the tree, and the programs a test runs on it.
#pragma once

#include "harness.hpp"
#include "program.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kestrel::test {

using namespace std::chrono_literals;


struct Outcome {
    int status = -1;
    std::string out; // stdout and stderr
};

inline Outcome run(const std::string &exe, const std::vector<std::string> &args, std::chrono::seconds timeout = 240s)
{
    Program p(exe, args);
    p.close_stdin();
    const std::optional<int> status = p.wait(timeout);
    return {status.value_or(-1), p.out + p.err};
}

// A project of the kit in a temporary directory: written from `files`, or
// copied from one of the kit's examples.
class KitProject {
public:
    explicit KitProject(const std::map<std::string, std::string> &files)
    {
        for (const auto &[name, text] : files)
            std::ofstream(dir_.file(name)) << text;
    }
    explicit KitProject(const std::string &example)
    {
        std::filesystem::copy(std::string(KESTREL_SOURCE_DIR) + "/app/examples/" + example, dir_.path(),
                              std::filesystem::copy_options::recursive);
    }
    std::string build_dir() const { return dir_.file("build"); }
    // Configured against this build's board and bootloader.
    Outcome configure(const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> args = {"-S", dir_.path(), "-B", build_dir(), "--toolchain",
                                         std::string(KESTREL_SOURCE_DIR) + "/app/kestrel-toolchain.cmake",
                                         "-DKESTREL_BOARD=" KESTREL_BOARD_EXE,
                                         "-DKESTREL_FIRMWARE=" + require_firmware_file("kestrel.elf")};
        args.insert(args.end(), more.begin(), more.end());
        return run("cmake", args);
    }
    Outcome build(const std::string &target = "") const
    {
        std::vector<std::string> args = {"--build", build_dir()};
        if (!target.empty())
            args.insert(args.end(), {"--target", target});
        return run("cmake", args);
    }
    Outcome ctest(std::vector<std::string> args = {}) const
    {
        args.insert(args.begin(), {"--test-dir", build_dir(), "--output-on-failure", "--timeout", "120"});
        return run("ctest", args);
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

} // namespace kestrel::test
