// kestrel-load: flashes, verifies, dumps and starts applications through the
// Kestrel bootloader's menu, on one or several serial ports at once.
#include "bootloader.hpp"
#include "display.hpp"
#include "image.hpp"
#include "jobs.hpp"
#include "port.hpp"
#include "version.hpp"

#include <CLI/CLI.hpp>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace kestrel::load;

namespace {

const char *const EXIT_TEXT = R"(Exit status (the highest of all boards):
  0  done
  2  usage error, an input file refused before anything was sent, or an
     output file that cannot be written
  3  a port cannot be opened, or no bootloader answered within --wait
  4  the bootloader refused or failed a command (its own text is shown),
     or the board stopped answering
  5  verify: the image read back differs from the one sent
  130 interrupted (Ctrl-C; during --run it ends the run, with 0))";

std::atomic<bool> g_interrupted{false};

void on_signal(int)
{
    g_interrupted = true;
}

int list()
{
    try {
        const std::vector<PortInfo> ports = list_ports();
        if (ports.empty())
            std::fprintf(stderr, "kestrel-load: no serial ports found\n");
        for (const PortInfo &p : ports)
            std::printf("%-16s %-40s %s\n", p.name.c_str(), p.description.c_str(), p.usb_id.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrel-load: %s\n", e.what());
        return static_cast<int>(Status::NoBootloader);
    }
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Flashes, verifies, dumps and starts applications through the Kestrel bootloader."};
    app.footer(EXIT_TEXT);
    app.require_subcommand(1);
    app.fallthrough();
    Job job;
    std::vector<std::string> ports;
    app.add_option("-p,--port", ports,
                   "serial port (e.g. /dev/ttyACM0, or the virtual board's /dev/pts/N; default: the only USB serial "
                   "port); give it more than once to work on several boards at once");
    app.add_option("--wait", job.wait, "seconds to wait for the bootloader (press reset meanwhile)")
        ->check(CLI::Range(1, 3600));
    app.add_flag("-q,--quiet", job.quiet, "no progress lines");
    app.set_version_flag("--version", kestrel::version_text("kestrel-load"), "show the version and the git revision");

    CLI::App *ports_cmd = app.add_subcommand("ports", "list the serial ports");
    CLI::App *flash = app.add_subcommand("flash", "download an image (raw or ELF) into the application region");
    flash->add_option("FILE", job.file, "the image")->required();
    flash->add_flag("--verify", job.verify, "read the image back and compare it byte for byte");
    flash->add_flag("--run", job.run, "start the application afterwards and show its output");
    auto *run_for_flash = flash->add_option("--run-for", job.run_for, "with --run: stop after SECONDS (default: at Ctrl-C)")
                              ->check(CLI::Range(0.0, 1e6));
    CLI::App *dump = app.add_subcommand("dump", "upload the stored image into a file");
    dump->add_option("-o,--output", job.file, "where to write it (with several ports the port's name is added)")
        ->required();
    CLI::App *run = app.add_subcommand("run", "start the application and show its output");
    run->add_option("--run-for", job.run_for, "stop after SECONDS (default: at Ctrl-C)")->check(CLI::Range(0.0, 1e6));
    CLI::App *version = app.add_subcommand("version", "show the bootloader's version");

    try {
        app.parse(argc, argv);
        if (run_for_flash->count() > 0 && !job.run)
            throw CLI::ValidationError("--run-for", "needs --run");
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "kestrel-load: %s\nTry kestrel-load --help\n", e.what());
        return static_cast<int>(Status::Usage);
    }

    if (ports_cmd->parsed())
        return list();
    job.command = flash->parsed() ? Command::Flash : dump->parsed() ? Command::Dump
                                                   : run->parsed()  ? Command::Run
                                                                    : Command::Version;
    (void)version;

    if (ports.empty()) {
        // Without -p, the one USB serial port there is, if there is exactly one.
        std::vector<std::string> usb;
        try {
            for (const PortInfo &p : list_ports())
                if (!p.usb_id.empty())
                    usb.push_back(p.name);
        } catch (const std::exception &) {
        }
        if (usb.size() != 1) {
            std::fprintf(stderr, "kestrel-load: %s: give the board's port with -p PORT (kestrel-load ports lists them)\n",
                         usb.empty() ? "no USB serial port found" : "several USB serial ports");
            return static_cast<int>(Status::Usage);
        }
        ports = usb;
    }
    // One port under two names (a by-id link and its device) is one port.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            if (port_identity(ports[k]) == port_identity(ports[i])) {
                if (ports[k] == ports[i])
                    std::fprintf(stderr, "kestrel-load: %s is given twice\n", ports[i].c_str());
                else
                    std::fprintf(stderr, "kestrel-load: %s and %s are the same port\n", ports[k].c_str(),
                                 ports[i].c_str());
                return static_cast<int>(Status::Usage);
            }
        }
    }
    if (job.command == Command::Flash) {
        try {
            job.image = load_image(job.file);
        } catch (const ImageError &e) {
            std::fprintf(stderr, "kestrel-load: %s\n", e.what());
            return static_cast<int>(Status::Usage);
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        std::fprintf(stderr, "kestrel-load: sigaction: %s\n", std::strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    job.interrupted = &g_interrupted;

    Display display(ports, job.quiet);
    std::vector<Outcome> outcomes(ports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = run_job(job, ports[i], i, display); });
    for (std::thread &t : threads)
        t.join();
    return summarize(ports, outcomes, display);
}
