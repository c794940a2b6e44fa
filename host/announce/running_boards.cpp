// The running boards' files: written at start, removed at exit, read (and
// cleaned of boards that are gone) by the port listing.
#include "running_boards.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrel::announce {

namespace {

constexpr const char *PREFIX = "board-";

std::string cause() { return std::strerror(errno); }

// The start time of process `pid` (field 22 of /proc/PID/stat, in clock
// ticks since boot), which tells it from a later process with its number;
// empty when there is no such process or it has ended (a zombie).
std::string start_time(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return "";
    const std::size_t name_end = stat.rfind(')'); // the name may hold spaces
    if (name_end == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3 && field == "Z")
            return "";
        if (i == 22)
            return field;
    }
    return "";
}

void make_directory(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + dir + ": " + cause());
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        throw std::runtime_error("cannot look at " + dir + ": " + cause());
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        throw std::runtime_error(dir + " is not a directory of this user's");
}

} // namespace

std::string boards_directory()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/')
        return std::string(runtime) + "/kestrel";
    return "/tmp/kestrel-" + std::to_string(geteuid());
}

Announcement::Announcement(const std::string &port, const std::string &flash)
{
    const std::string dir = boards_directory();
    make_directory(dir);
    const long pid = static_cast<long>(getpid());
    path_ = dir + "/" + PREFIX + std::to_string(pid);
    const std::string temporary = path_ + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "port " << port << "\nflash " << flash << "\npid " << pid << "\nstart " << start_time(pid) << "\n";
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) { // readers never see half a file
        const std::string why = cause();
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write " + path_ + ": " + why);
    }
}

Announcement::~Announcement() { std::remove(path_.c_str()); }

std::vector<RunningBoard> running_boards()
{
    const std::string dir = boards_directory();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT)
            return {};
        throw std::runtime_error("cannot read " + dir + ": " + cause());
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(PREFIX, 0) == 0 && name.find('.') == std::string::npos)
            names.push_back(name);
    }
    closedir(d);

    std::vector<RunningBoard> boards;
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        std::ifstream in(path);
        RunningBoard b;
        std::string start, line;
        while (std::getline(in, line)) {
            const std::size_t space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "port")
                b.port = value;
            else if (key == "flash")
                b.flash = value;
            else if (key == "pid")
                b.pid = std::strtol(value.c_str(), nullptr, 10);
            else if (key == "start")
                start = value;
        }
        if (b.pid <= 0 || b.port.empty() || start.empty() || start_time(b.pid) != start) {
            std::remove(path.c_str()); // its board is gone (or the file is not one of a board)
            continue;
        }
        boards.push_back(b);
    }
    std::sort(boards.begin(), boards.end(), [](const RunningBoard &a, const RunningBoard &b) { return a.pid < b.pid; });
    return boards;
}

} // namespace kestrel::announce
