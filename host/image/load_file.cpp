// Intel HEX and Motorola S-record files through libsrecord: the data
// records with their lines; a damaged record ends the reading with the
// library's own reason.
#include "elf_image.hpp"

#include <srecord/input/file.h>
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// Debian's libsrecord-dev 1.64 ships no header for the S-record reader,
// although the library has it; this is its creator as the library defines it.
namespace srecord {
class input_file_motorola : public input_file {
public:
    static pointer create(const std::string &file_name);
};
} // namespace srecord

namespace kestrel::board {

namespace {

// libsrecord reports through a quit object: its message is kept, its exit
// becomes an exception, and its warnings are kept apart.
class Quit : public srecord::quit {
public:
    std::string last;
    std::vector<std::string> warnings;

    // The warning that contains `what`, or "".
    std::string warning(const char *what) const
    {
        for (const std::string &w : warnings)
            if (w.find(what) != std::string::npos)
                return w;
        return "";
    }

protected:
    // Warnings arrive here too, through the input's prefixing quit object.
    void message_v(const char *fmt, va_list ap) override
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        last = buf;
        if (last.find("warning: ") != std::string::npos)
            warnings.push_back(last);
    }
    void exit(int) override { throw std::runtime_error(last.empty() ? "unreadable" : last); }
};

// "FILE: 12" -> 12 (the library's filename_and_line).
unsigned line_of(const std::string &where)
{
    const auto colon = where.rfind(": ");
    return colon == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(where.c_str() + colon + 2, nullptr, 10));
}

} // namespace

std::vector<ElfImage::Record> read_load_file(const std::string &path, ImageFormat format)
{
    Quit quit;
    std::vector<ElfImage::Record> records;
    try {
        const srecord::input_file::pointer in = format == ImageFormat::IntelHex
                                                    ? srecord::input_file_intel::create(path)
                                                    : srecord::input_file_motorola::create(path);
        in->set_quit(quit);
        srecord::record r;
        while (in->read(r)) {
            if (r.get_type() != srecord::record::type_data || r.get_length() == 0)
                continue;
            const unsigned line = line_of(static_cast<const srecord::input &>(*in).filename_and_line());
            records.push_back({r.get_address(), {r.get_data(), r.get_data() + r.get_length()}, line});
        }
        // The library only warns of a file that stops before its end record
        // (at the line after the last one): a file cut at a line boundary
        // would pass as a shorter image.
        const bool hex = format == ImageFormat::IntelHex;
        const std::string cut = quit.warning(hex ? "no end-of-file record" : "no execution start address record");
        if (!cut.empty()) {
            const std::size_t at = cut.rfind(path + ": ", 0) == 0 ? path.size() + 2 : cut.size();
            const unsigned end = static_cast<unsigned>(std::strtoul(cut.c_str() + at, nullptr, 10));
            throw std::runtime_error(path + ": truncated: line " + std::to_string(end > 0 ? end - 1 : 0) +
                                     ", the last line read, is not followed by the end-of-file record (" +
                                     (hex ? ":00000001FF" : "S7, S8 or S9") + ")");
        }
    } catch (const std::runtime_error &e) {
        // The library's messages begin with "FILE: LINE: ": say which number it is.
        std::string what = e.what();
        if (what.rfind(path + ": ", 0) != 0)
            throw std::runtime_error(path + ": " + what);
        const std::size_t at = path.size() + 2;
        if (at < what.size() && std::isdigit(static_cast<unsigned char>(what[at])))
            what.insert(at, "line ");
        throw std::runtime_error(what);
    }
    return records;
}

} // namespace kestrel::board
