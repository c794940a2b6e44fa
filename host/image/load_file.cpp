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
#include <stdexcept>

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
// becomes an exception (warnings only leave their message behind).
class Quit : public srecord::quit {
public:
    std::string last;

protected:
    void message_v(const char *fmt, va_list ap) override
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        last = buf;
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
