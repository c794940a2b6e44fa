// The application image rules shared by the board's --app and the loader:
// every format gives the same bytes, and whatever the bootloader would not
// start, or would not land in the region unchanged, is refused by name.
#include "app_image.hpp"
#include "harness.hpp"
#include "load_support.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;
using kestrel::board::load_application_image;
using Bytes = std::vector<std::uint8_t>;
// The address the image's first byte is loaded at, 0x00020020 in the messages expected below;
// offset 4 in an image is therefore 0x00020024.
constexpr std::uint32_t APP_ADDR = kestrel::board::APP_IMAGE_START;

// objcopy's output for the sample application in `format` ("ihex", "srec").
std::string objcopy(const TempDir &dir, const std::string &format)
{
    const std::string out = dir.file("sample." + format);
    // The single quotes keep the shell from splitting a path that holds spaces.
    const std::string cmd = "arm-none-eabi-objcopy -O " + format + " '" + require_firmware_file("sample-app.elf") +
                            "' '" + out + "'";
    // A failed conversion ends the test here, so a missing output file is not mistaken for an
    // image refused by the rules.
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error(cmd + " failed");
    return out;
}

// Copies `text` line by line and hands line number `line`, counted from 1, to `edit` together with
// its newline. An edit may therefore append whole lines after it as well as change characters in
// it. A number past the last line leaves the text as it was.
std::string edit_line(const std::string &text, std::size_t line, const std::function<void(std::string &)> &edit)
{
    std::string out;
    std::size_t n = 1;
    for (std::size_t at = 0; at < text.size(); ++n) {
        const std::size_t end = text.find('\n', at);
        // The newline belongs to the line: "ab\ncd" gives "ab\n", then "cd", whose missing newline
        // makes the rest of the text the last line.
        std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (n == line)
            edit(l);
        out += l;
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

std::string text_file(const TempDir &dir, const std::string &name, const std::string &text)
{
    write_file(dir.file(name), Bytes(text.begin(), text.end()));
    return dir.file(name);
}

// Reads a word in the host's byte order, which must be little-endian to match the ELF fields and
// ARM words here. memcpy allows an unaligned `at`; the caller must make sure that four bytes are
// there.
std::uint32_t u32(const Bytes &b, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}

TEST(ImageRules, ElfHexAndSRecordGiveTheBinsBytes)
{
    TempDir dir;
    const Bytes bin = read_bytes(require_firmware_file("sample-app.bin"));
    // The bin goes through the same function too, which shows that it comes back unchanged and is
    // a fair reference for the other three formats.
    for (const std::string &file :
         {require_firmware_file("sample-app.elf"), objcopy(dir, "ihex"), objcopy(dir, "srec"),
          require_firmware_file("sample-app.bin")})
        EXPECT_EQ(load_application_image(file), bin) << file;
}

TEST(ImageRules, TheRegionsSizeIsTheLimitAndIsCheckedBeforeReading)
{
    TempDir dir;
    Bytes exact(kestrel::board::APP_IMAGE_MAX, 0x00);
    // Byte 3 is the top byte of the little-endian first word, which becomes 0xEA000000, a branch.
    // With all zeros the image would break the rule on the first word, and the test would not be
    // about size.
    exact[3] = 0xEA; // b .+8
    write_file(dir.file("exact.bin"), exact);
    // The size is written out so that a change to the constant shows up here: 0x00020020 +
    // 0x003DFFE0 = 0x00400000, the end of the region.
    EXPECT_EQ(load_application_image(dir.file("exact.bin")).size(), 0x003DFFE0u);
    // One byte more than the region holds, the smallest file that is too large.
    exact.push_back(0);
    write_file(dir.file("over.bin"), exact);
    EXPECT_THROW(load_application_image(dir.file("over.bin")), std::runtime_error);
    // 64 GiB, sparse: refused by its size, not after reading it.
    const int fd = open(dir.file("sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file takes almost no disk space. The
    // cast comes before the shift because 64 << 30 does not fit an int; the result is the
    // 68719476736 expected in the message.
    ASSERT_EQ(ftruncate(fd, off_t(64) << 30), 0);
    close(fd);
    try {
        load_application_image(dir.file("sparse.bin"));
        ADD_FAILURE() << "a 64 GiB file accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("68719476736 bytes do not fit"), std::string::npos) << e.what();
    }
}

// One file that must be refused. The file is made by a function because the table is built before
// a test has its directory; `says` needs to match just a part of the message.
struct Refusal {
    const char *label;
    std::function<std::string(const TempDir &)> make; // the file's path
    const char *says;                                  // after "PATH: "
};
// googletest finds this by argument lookup and prints the label for a parameter in place of its
// raw bytes.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.label; }

class ImageRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(ImageRefused, WithOneLineNamingTheFile)
{
    TempDir dir;
    // Made outside the try block: a helper that fails also throws runtime_error, which must not
    // pass for a refusal.
    const std::string file = GetParam().make(dir);
    try {
        load_application_image(file);
        ADD_FAILURE() << file << " accepted";
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        // rfind from position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(what.rfind(file + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(GetParam().says), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

// An ELF file whose second segment is moved onto the first one's second word.
std::string overlapping_elf(const TempDir &dir, std::uint32_t second_word)
{
    const std::string elf = dir.file("overlap.elf");
    // The first segment holds two words, the branch at 0x00020020 and 0x11111111 at 0x00020024;
    // .data becomes the second segment with one word. Equal words give a harmless overlap,
    // different ones a conflict.
    assemble_elf("b .\n.word 0x11111111\n.section .data\n.word " + std::to_string(second_word) + "\n", elf, APP_ADDR);
    Bytes b = read_bytes(elf);
    // The offsets are those of the 32-bit ELF header: e_phoff at 28, e_phentsize at 42. The
    // program headers lie one after another, so the second starts at phoff + phentsize, and
    // p_paddr is 12 bytes into it.
    const std::uint32_t phoff = u32(b, 28);
    const std::uint16_t phentsize = static_cast<std::uint16_t>(b[42] | (b[43] << 8));
    const std::uint32_t paddr = APP_ADDR + 4;
    std::memcpy(&b[phoff + phentsize + 12], &paddr, 4); // the second header's p_paddr
    write_file(elf, b);
    return elf;
}

// Each case breaks one rule, and its text tells which rule refused it. In the Text case the file
// starts with "# Ke", bytes 23 20 4B 65, which read as a little-endian word give 0x654B2023.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageRefused,
    ::testing::Values(
        Refusal{"TheBootloadersBin", [](const TempDir &) { return require_firmware_file("kestrel.bin"); },
                "a bootloader image"},
        Refusal{"TheBootloadersElf", [](const TempDir &) { return require_firmware_file("kestrel.elf"); },
                "a bootloader image"},
        Refusal{"Text", [](const TempDir &d) { return text_file(d, "README.md", "# Kestrel\nA bootloader.\n"); },
                "the first word at 0x00020020 is 0x654B2023, no branch (B) or load of the PC"},
        Refusal{"ErasedFirstWord",
                [](const TempDir &d) {
                    // The second word, 0xEAFFFFFE, is a valid branch, so the file is not blank as
                    // a whole: the erased first word alone must be enough to refuse it.
                    write_file(d.file("erased.bin"), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xEA});
                    return d.file("erased.bin");
                },
                "the first word at 0x00020020 is erased"},
        Refusal{"HexChecksum",
                [](const TempDir &d) {
                    // Line 3 is a data record: one data digit changed.
                    const std::string hex = read_file(objcopy(d, "ihex"));
                    // In a data record the data starts at character 9, after the colon, length,
                    // address and type, so character 12 is the low digit of the second byte. The
                    // swap changes the digit whatever it was, while the record's checksum stays.
                    return text_file(d, "bad.hex", edit_line(hex, 3, [](std::string &l) { l[12] = l[12] == '0' ? '1' : '0'; }));
                },
                "line 3: checksum mismatch"},
        Refusal{"HexRecordInTheBootloader",
                [](const TempDir &d) {
                    // Lines 2 and 3: the upper address 0, four bytes at 0x00000000.
                    const std::string hex = read_file(objcopy(d, "ihex"));
                    return text_file(d, "low.hex", edit_line(hex, 1, [](std::string &l) {
                                         // Both checksums are right, so the address is what gets
                                         // refused: 02 + 04 = 06 gives FA, and 04 + 01 + 02 + 03 +
                                         // 04 = 0E gives F2, each the two's complement of the sum.
                                         l += ":020000040000FA\r\n:0400000001020304F2\r\n";
                                     }));
                },
                "a record at 0x00000000 (line 3) lies in the bootloader's sectors"},
        Refusal{"SRecordInTheStatusBlock",
                [](const TempDir &d) {
                    // Line 2: an S2 record of four bytes at 0x020000.
                    const std::string srec = read_file(objcopy(d, "srec"));
                    // The length 08 counts three address bytes, four data bytes and the checksum.
                    // The bytes add up to 14 in hex, whose complement is EB, so the record is
                    // valid but for its address.
                    return text_file(d, "status.srec",
                                     edit_line(srec, 1, [](std::string &l) { l += "S20802000001020304EB\n"; }));
                },
                "a record at 0x00020000 (line 2) lies in the status block (0x00020000-0x0002001F)"},
        Refusal{"ElfOverlapDisagrees", [](const TempDir &d) { return overlapping_elf(d, 0x22222222); },
                "two parts of the file give different bytes at 0x00020024 (0x11, then 0x22)"},
        Refusal{"ElfTruncatedInTheSectionTable",
                [](const TempDir &d) {
                    Bytes b = read_bytes(require_firmware_file("sample-app.elf"));
                    // A section header takes 40 bytes, so the file ends 20 bytes into the second
                    // one.
                    b.resize(u32(b, 32) + 60); // e_shoff, then one section header and a bit
                    write_file(d.file("cut.elf"), b);
                    return d.file("cut.elf");
                },
                "truncated: the section header table ends at byte"}),
    [](const auto &info) { return std::string(info.param.label); });

// A file both programs must refuse at once, made in the test's directory,
// and what they say after its name.
struct Made {
    // `says` starts right after the file's name, with its own colon or space, and is compared in
    // full, unlike Refusal's.
    std::string file, says;
};
struct BadFile {
    const char *label;
    // Returns the message along with the file, since some messages hold line and record counts
    // known once the file is made.
    std::function<Made(const TempDir &)> make;
};
void PrintTo(const BadFile &f, std::ostream *os) { *os << f.label; }

// Counts newlines, so a last line without one would not be counted.
std::size_t lines_of(const std::string &text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The sample application's text in `format` without its last line (the end record).
Made cut_last_line(const TempDir &d, const std::string &format, const std::string &end_record)
{
    std::string text = read_file(objcopy(d, format));
    // Searching from size - 2 skips the newline that ends the text and finds the one before it:
    // "a\nb\n" is cut to "a\n". The text must end with a newline.
    text.resize(text.rfind('\n', text.size() - 2) + 1);
    return {text_file(d, "cut." + format, text), ": truncated: line " + std::to_string(lines_of(text)) +
                                                     ", the last line read, is not followed by the end-of-file "
                                                     "record (" + end_record + ")"};
}

// S-record text with an S5 record counting `extra` data records more than it holds, before its end record.
Made with_count(const TempDir &d, int extra)
{
    std::string text = read_file(objcopy(d, "srec"));
    const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
    const unsigned data = static_cast<unsigned>(lines_of(text) - 2); // less the S0 and the end record
    const unsigned count = data + static_cast<unsigned>(extra);
    // An S-record checksum is the ones' complement of the low byte of the sum of length, address
    // and data. Here the length is 3, two count bytes and the checksum: a count of 0x0102 gives 3
    // + 1 + 2 = 6, so F9.
    const unsigned sum = 3 + (count >> 8) + (count & 0xFF);
    char s5[16];
    // S5 has a 16-bit count, so the sample must stay below 65,536 data records.
    std::snprintf(s5, sizeof s5, "S503%04X%02X\n", count, ~sum & 0xFF);
    text.insert(last, s5);
    return {text_file(d, "count.srec", text), ": line " + std::to_string(data + 2) + ": data record count mismatch (file " +
                                                  std::to_string(count) + ", read " + std::to_string(data) + ")"};
}

Made irregular(const std::string &file, const std::string &kind)
{
    return {file, " is not a regular file (" + kind + ")"};
}

class RefusedByBothPrograms : public ::testing::TestWithParam<BadFile> {};

// Status 2 and one line, from the loader before it sends anything and from
// the board before it touches its flash file; a hang fails on the wait.
TEST_P(RefusedByBothPrograms, AtOnceWithStatus2AndOneLine)
{
    TempDir dir;
    const Made m = GetParam().make(dir);
    SilentPort port;
    Process load(loader({"-p", port.name(), "flash", m.file}), dir.path(), "load");
    EXPECT_EQ(load.wait(20s), 2) << load.err();
    // The whole of stderr is compared, so a second line of output fails the test as well.
    EXPECT_EQ(load.err(), "kestrel-load: " + m.file + m.says + "\n");
    EXPECT_TRUE(port.received_nothing()) << "bytes were sent";
    Process board({KESTREL_BOARD_EXE, "--firmware", require_firmware_file("kestrel.elf"), "--app", m.file, "--flash",
                   dir.file("flash.img")},
                  dir.path(), "board");
    EXPECT_EQ(board.wait(20s), 2) << board.err();
    EXPECT_EQ(board.err(), "kestrel-board: " + m.file + m.says + "\n");
    // access must fail: the board was given this path for its flash file, and a refused image must
    // leave none behind.
    EXPECT_NE(access(dir.file("flash.img").c_str(), F_OK), 0) << "flash file created";
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedByBothPrograms,
    ::testing::Values(
        BadFile{"Fifo",
                [](const TempDir &d) {
                    // Opening a FIFO for reading blocks until a writer comes, and none does here.
                    // A program that opens the file before checking its type hangs until the
                    // test's wait runs out.
                    if (mkfifo(d.file("pipe").c_str(), 0644) != 0)
                        throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
                    return irregular(d.file("pipe"), "a FIFO");
                }},
        BadFile{"Directory", [](const TempDir &d) { return irregular(d.path(), "a directory"); }},
        BadFile{"CharacterDevice", [](const TempDir &) { return irregular("/dev/null", "a character device"); }},
        BadFile{"Socket",
                [](const TempDir &d) {
                    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un a{};
                    a.sun_family = AF_UNIX;
                    // The path must fit in sun_path, which is about a hundred bytes; snprintf cuts
                    // off a longer one, and the socket would then not be at the path the test
                    // names.
                    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", d.file("sock").c_str());
                    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
                    close(fd); // the socket file stays
                    if (!bound)
                        throw std::runtime_error("cannot bind " + d.file("sock"));
                    return irregular(d.file("sock"), "a socket");
                }},
        BadFile{"TruncatedHex", [](const TempDir &d) { return cut_last_line(d, "ihex", ":00000001FF"); }},
        BadFile{"TruncatedSRecord", [](const TempDir &d) { return cut_last_line(d, "srec", "S7, S8 or S9"); }},
        BadFile{"SRecordCountMismatch", [](const TempDir &d) { return with_count(d, 1); }}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ImageRules, AnSRecordCountThatAgreesIsAccepted)
{
    TempDir dir;
    // The counterpart of SRecordCountMismatch: the same file with the right count loads, so it is
    // the wrong number that is refused there and not the S5 record itself.
    EXPECT_EQ(load_application_image(with_count(dir, 0).file), read_bytes(require_firmware_file("sample-app.bin")));
}

// Segments that overlap with the same bytes end up in the region unchanged.
TEST(ImageRules, OverlappingBytesThatAgreeAreAccepted)
{
    TempDir dir;
    const Bytes image = load_application_image(overlapping_elf(dir, 0x11111111));
    // Two words: the moved segment lies within the first one and adds no length.
    EXPECT_EQ(image.size(), 8u);
    EXPECT_EQ(u32(image, 4), 0x11111111u);
}

} // namespace
