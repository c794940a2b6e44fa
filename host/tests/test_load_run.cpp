// kestrel-load's run with expectations, as CI runs it against the virtual
// board or a LaunchPad: the statuses of the board's runner, on a real pty.
#include "load_support.hpp"

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;

struct RunCase {
    const char *label;
    bool flash;                    // flash --run (else run, with the application stored already)
    std::vector<std::string> args; // the expectations
    int status;
    const char *says; // in stderr, or in stdout for a pass
    const char *ends = ""; // how the passed-through output ends: at the deciding byte
    const char *app = "sample-app.bin";
};
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.label; }

class LoadRunExpect : public ::testing::TestWithParam<RunCase> {};

TEST_P(LoadRunExpect, EndsWithTheRunnersStatus)
{
    const RunCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> board_args;
    if (!c.flash)
        board_args = {"--app", require_firmware_file(c.app)};
    BoardProcess board(dir.path(), dir.file("flash.img"), board_args);
    std::vector<std::string> args = {"-p", board.port()};
    if (c.flash)
        args.insert(args.end(), {"flash", require_firmware_file(c.app), "--run"});
    else
        args.push_back("run");
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto t0 = std::chrono::steady_clock::now();
    Process load(loader(args), dir.path(), "load");
    EXPECT_EQ(load.wait(120s), c.status) << load.out() << load.err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "no expectation kept it waiting for ever";
    const std::string where = c.status == 0 ? load.out() : load.err();
    EXPECT_NE(where.find(c.says), std::string::npos) << load.out() << load.err();
    if (c.status != 2 && std::string(c.app) == "sample-app.bin") {
        // Up to where the run ended at least (a fail text ends it at once).
        EXPECT_NE(load.out().find("Kestrel sample"), std::string::npos) << "the output is passed through";
    }
    if (*c.ends != '\0') {
        const std::string out = load.out();
        const std::string through = out.substr(0, c.status == 0 ? out.rfind("run: passed") : out.size());
        EXPECT_EQ(through.substr(through.size() - std::min(through.size(), std::strlen(c.ends))), c.ends) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRunExpect,
    ::testing::Values(
        RunCase{"RunPasses", false, {"--expect", "Kestrel", "--expect", "application\r\n", "--timeout", "60"}, 0,
                "run: passed: every expectation met", "Kestrel sample application\r\n"},
        RunCase{"FlashRunPasses", true, {"--expect-regex", "sample appl.cation$", "--timeout", "60"}, 0,
                "run: passed: every expectation met"},
        // The run goes on to the end of the fail text's line and quotes it.
        RunCase{"FailText", false, {"--expect", "never printed", "--fail", "sample", "--timeout", "60"}, 1,
                "run: failed: fail text \"sample\" seen: \"Kestrel sample application\"", "Kestrel sample application\r\n"},
        // The serial steps drive a real board too: input after a prompt, a pause.
        RunCase{"SendAfterExpect", false,
                {"--expect", "> ", "--delay", "50ms", "--send", "echo hi\\r", "--expect", "\r\nhi\r\n", "--timeout", "60"}, 0,
                "run: passed: every expectation met", "> echo hi\r\nhi\r\n", "console-app.bin"},
        RunCase{"BoardOnlyStepsAreRefused", false, {"--expect", "> ", "--press"}, 2,
                "--press: a step of the virtual board only"},
        RunCase{"FlashRunTimeout", true, {"--expect", "Kestrel", "--expect", "never printed", "--timeout", "3"}, 3,
                "run: time limit: 3.0 s reached; expectation 2 of 2 not met: \"never printed\""},
        RunCase{"InvalidRegex", false, {"--expect-regex", "(unclosed"}, 2, "invalid pattern"}),
    [](const auto &info) { return std::string(info.param.label); });

// The last words on a line of their own: an application whose output ends
// mid-line (a prompt, then it waits) and a run that ends on it.
TEST(LoadRunExpect, TheResultStartsALineOfItsOwn)
{
    TempDir dir;
    const std::string app = dir.file("prompt.elf");
    assemble_elf(R"(
    b start
start:
    ldr r0, =0xFFF7E400
    adr r1, text
1:  ldrb r2, [r1], #1
    cmp r2, #0
    beq .
2:  ldr r3, [r0, #0x1C]
    tst r3, #0x100
    beq 2b
    str r2, [r0, #0x38]
    b 1b
text: .asciz "ready> "
    .align 2
    .ltorg
)",
                 app, 0x00020020u);
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--app", app});
    Process load(loader({"-p", board.port(), "run", "--expect", "ready> ", "--timeout", "60"}), dir.path(), "load");
    EXPECT_EQ(load.wait(120s), 0) << load.out() << load.err();
    EXPECT_NE(load.out().find("ready> \nrun: passed: every expectation met"), std::string::npos) << load.out();
}

} // namespace
