// The Debian package as a user gets it: ./kestrel package builds it from the
// build, and the README's install section, run verbatim with the clone out of
// reach, builds and tests the kit's hello example against the unpacked
// package alone.
#include "harness.hpp"
#include "program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out; // stdout and stderr
};

Outcome run(const std::vector<std::string> &argv, std::chrono::seconds timeout = 240s)
{
    Program p(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    p.close_stdin();
    const std::optional<int> status = p.wait(timeout);
    return {status.value_or(-1), p.out + p.err};
}

// The field of a package's control file, e.g. "Depends".
std::string control_field(const std::string &deb, const std::string &field)
{
    const Outcome o = run({"dpkg-deb", "--field", deb, field});
    return o.status == 0 ? o.out : "";
}

// The package is named as Debian names packages and holds the programs,
// their man pages (from their --help), the bootloader and the kit where the
// README says; it depends on shared libraries only (what the kit needs is
// recommended). Then the README's commands, verbatim, in an empty home with the package in
// build/package/: the clone hidden under an empty directory (where the
// system lets a test mount one), hello builds and passes on the unpacked
// board and bootloader, and nothing of the build names the clone. (One test:
// two builds of the package at once would share CPack's directory.)
TEST(Package, HoldsWhatTheReadmeSaysAndItsInstallSectionBuildsHelloFromThePackageAlone)
{
    const Outcome built = run({KESTREL_SCRIPT, "package"});
    ASSERT_EQ(built.status, 0) << built.out;
    const std::size_t end = built.out.find_last_not_of('\n');
    const std::size_t begin = built.out.rfind('\n', end);
    const std::string deb = built.out.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
    ASSERT_TRUE(fs::is_regular_file(deb)) << built.out;

    EXPECT_EQ(fs::path(deb).filename(), "kestrel_" + control_field(deb, "Version").substr(0, 3) + "_amd64.deb");
    EXPECT_EQ(fs::path(deb).parent_path(), fs::path(KESTREL_SOURCE_DIR) / "build" / "package");
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb, root.path()}).status, 0);
    for (const char *file : {"usr/bin/kestrel-board", "usr/bin/kestrel-load", "usr/share/kestrel/kestrel.elf",
                             "usr/share/kestrel/kestrel.bin", "usr/share/KestrelApp/KestrelAppConfig.cmake",
                             "usr/share/KestrelApp/kestrel-toolchain.cmake", "usr/share/KestrelApp/arm-none-eabi.cmake",
                             "usr/share/doc/kestrel/examples/hello/CMakeLists.txt", "usr/share/doc/kestrel/README.md",
                             "usr/share/doc/kestrel/docs/applications.md"})
        EXPECT_TRUE(fs::is_regular_file(root.file(file))) << file;
    EXPECT_EQ(read_bytes(root.file("usr/share/kestrel/kestrel.elf")), read_bytes(require_firmware_file("kestrel.elf")));
    for (const char *program : {"kestrel-board", "kestrel-load"}) {
        const Outcome page = run({"zcat", root.file(std::string("usr/share/man/man1/") + program + ".1.gz")});
        ASSERT_EQ(page.status, 0) << program;
        EXPECT_TRUE(has(page.out, ".SH NAME\n" + std::string(program) + " \\-")) << page.out;
        EXPECT_TRUE(has(page.out, "\\-\\-version")) << page.out;
        EXPECT_FALSE(has(page.out, KESTREL_SOURCE_DIR)) << "a build path in the page";
    }
    const std::string depends = control_field(deb, "Depends");
    for (const char *lib : {"libunicorn2", "libelf1", "libserialport0", "libsrecord0"})
        EXPECT_TRUE(has(depends, lib)) << depends;
    for (const char *not_run_time : {"cmake", "gcc-arm-none-eabi", "lrzsz", "-dev"})
        EXPECT_FALSE(has(depends, not_run_time)) << depends;
    EXPECT_TRUE(has(control_field(deb, "Recommends"), "gcc-arm-none-eabi"));

    const std::string script = doc_block("README.md", "Unpacked into a directory of your own", "```sh");
    ASSERT_TRUE(has(script, "dpkg -x build/package/kestrel_*_amd64.deb")) << script;
    TempDir home;
    fs::create_directories(home.file("build/package"));
    fs::copy_file(deb, home.file("build/package") + "/" + fs::path(deb).filename().string());
    const std::string in_home = "cd '" + home.path() + "' && HOME='" + home.path() + "' bash -euc \"$0\"";
    const bool can_hide = run({"unshare", "--mount", "true"}).status == 0;
    const Outcome o = can_hide ? run({"unshare", "--mount", "bash", "-euc",
                                      "mount -t tmpfs tmpfs '" KESTREL_SOURCE_DIR "' && " + in_home, script})
                               : run({"bash", "-euc", in_home, script});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(has(o.out, "100% tests passed, 0 tests failed out of 1")) << o.out;
    for (const char *file : {"hello/build/CMakeCache.txt", "hello/build/CTestTestfile.cmake"}) {
        const std::string text = read_file(home.file(file));
        EXPECT_TRUE(has(text, home.file("kestrel-root/usr/"))) << file;
        EXPECT_FALSE(has(text, KESTREL_SOURCE_DIR)) << file << " names the clone";
    }
    EXPECT_TRUE(has(read_file(home.file("hello/build/CTestTestfile.cmake")),
                    home.file("kestrel-root/usr/share/kestrel/kestrel.elf")));
}

} // namespace
