// kestrel-load: flashes, verifies, dumps and starts applications through the
// Kestrel bootloader's menu, on one or several serial ports at once.
#include "bootloader.hpp"
#include "display.hpp"
#include "expect.hpp"
#include "image.hpp"
#include "jobs.hpp"
#include "port.hpp"
#include "running_boards.hpp"
#include "version.hpp"

#include <CLI/CLI.hpp>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace kestrel::load;

namespace {

// Turns a command line into one Job, resolves the ports it applies to, and runs that Job on one
// thread per port. The command line, the ports and then the input or output files are checked in
// that order before a thread starts, so a usage error ends the program with no board touched. The
// threads share the Job, the Display and the interrupt flag, and each leaves its Outcome in its
// own slot. After the last join the outcomes become the exit status. Listing ports branches off
// early and needs no port.
const std::string EXIT_TEXT = std::string(R"(Exit status (with several ports the highest one):
  0  done
  2  usage error, an input file refused before anything was sent, or an
     output file that cannot be written
  3  a port cannot be opened or is in use, or no bootloader answered within --wait
  4  the bootloader refused or failed a command (its own text is shown),
     or the board stopped answering
  5  verify: the image read back differs from the one sent
  130 interrupted (Ctrl-C; during a run without --expect, --expect-regex,
     --fail or --timeout it ends the run, with 0)
While the application runs with --expect, --expect-regex, --fail or --timeout:
)") + kestrel::runner::EXIT_STATUS_HELP;

// Set by the signal handler and read through job.interrupted; nothing here sets it back to false.
std::atomic<bool> g_interrupted{false};

void on_signal(int)
{
    // A single atomic store is all the handler does, because printing, locking or allocating is
    // not allowed in a signal handler.
    g_interrupted = true;
}

int list(bool json)
{
    // Built without ports and with quiet set; it is used here for the JSON entries and the final
    // exit record.
    Display display({}, true, json);
    try {
        std::vector<PortInfo> ports = list_ports();
        // The inner try keeps a failure with the virtual boards from hiding the serial ports
        // already found: the list is still printed and the status stays 0.
        try {
            // The virtual boards running here, by the port -p takes.
            for (const kestrel::announce::RunningBoard &b : kestrel::announce::running_boards())
                ports.push_back({b.port, "Kestrel virtual board, flash " + (b.flash.empty() ? "temporary" : b.flash), ""});
        } catch (const std::exception &e) {
            if (!json)
                std::fprintf(stderr, "kestrel-load: cannot list the virtual boards: %s\n", e.what());
        }
        // An empty list is no failure: the note goes to stderr and the status is 0.
        if (ports.empty() && !json)
            std::fprintf(stderr, "kestrel-load: no serial ports found\n");
        for (const PortInfo &p : ports) {
            if (json)
                display.listed(p.name, p.description, p.usb_id);
            else
                std::printf("%-16s %-40s %s\n", p.name.c_str(), p.description.c_str(), p.usb_id.c_str());
        }
        display.exit(0, ports.empty() ? "no serial ports found" : std::to_string(ports.size()) + (ports.size() == 1 ? " serial port" : " serial ports"));
        return 0;
    } catch (const std::exception &e) {
        if (!json)
            std::fprintf(stderr, "kestrel-load: %s\n", e.what());
        // A failed listing ends with the status used for ports that cannot be opened, in the JSON
        // exit record as well as in the return value.
        display.exit(static_cast<int>(Status::NoBootloader), e.what());
        return static_cast<int>(Status::NoBootloader);
    }
}

// CLI11's words for what it did not take, made to name it.
std::string usage_text(const CLI::ParseError &e, const std::vector<CLI::App *> &commands)
{
    const std::string what = e.what();
    const std::string extras = "The following argument";
    // rfind with position 0 is a prefix test. The prefix stops before "was" or "were", so it fits
    // CLI11's message for one leftover argument and for several.
    if (what.rfind(extras, 0) == 0) {
        const auto colon = what.find(": ");
        // Takes what follows ": ". From "...were not expected: flsh a.bin" arg is "flsh a.bin" and
        // first is "flsh", which gives "unknown command 'flsh'" and the command names.
        const std::string arg = colon == std::string::npos ? what : what.substr(colon + 2);
        const std::string first = arg.substr(0, arg.find(' '));
        if (!first.empty() && first[0] == '-')
            return "unknown option " + first;
        std::string names;
        for (const CLI::App *c : commands) {
            // The names collected so far are dropped here; they matter only when no command was
            // recognised.
            if (c->parsed()) // behind a command it is one argument too many, not another command
                return "unexpected argument '" + first + "' for " + c->get_name();
            names += (names.empty() ? "" : ", ") + c->get_name();
        }
        return "unknown command '" + first + "' (commands: " + names + ")";
    }
    return what;
}

int usage_error(const std::string &text)
{
    // Goes to stderr as text even with --json, and returns the status so that callers can write
    // return usage_error(...).
    std::fprintf(stderr, "kestrel-load: %s\nTry kestrel-load --help\n", text.c_str());
    return static_cast<int>(Status::Usage);
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Flashes, verifies, dumps and starts applications through the Kestrel bootloader."};
    // Zero commands are let through here so that the check after parsing can answer with its own
    // message naming the commands.
    app.require_subcommand(0, 1);
    // Lets -p, --wait and the other general options stand behind the command too, as in "flash
    // a.bin -p ttyACM0". Subcommands inherit this when they are added, so it has to come first.
    app.fallthrough();
    Job job;
    std::vector<std::string> ports;
    bool json = false;
    // The environment variable counts only when no -p is given; either way ports is then filled
    // and the search for a USB port is skipped.
    app.add_option("-p,--port", ports,
                   "serial port: a device (/dev/ttyACM0, or its name as `ports` lists it, ttyACM0), the virtual "
                   "board's /dev/pts/N or unix:PATH; give it more than once to work on several boards at once "
                   "[default: $KESTREL_PORT, else the only USB serial port]")
        ->envname("KESTREL_PORT")
        ->type_name("PORT")
        ->allow_extra_args(false); // one port for each -p: a command behind it is no port
    app.add_option("--wait", job.wait, "seconds to wait for the bootloader (press reset meanwhile)")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str()
        ->type_name("SECONDS");
    app.add_flag("-q,--quiet", job.quiet, "no progress lines");
    app.set_version_flag("--version", kestrel::version_text("kestrel-load"), "show the version and the git revision");
    app.add_flag("--json", json, "one JSON object per line on stdout (NDJSON) instead of the text output");

    CLI::App *ports_cmd = app.add_subcommand("ports", "list the serial ports");
    CLI::App *flash = app.add_subcommand("flash", "download an image (ELF, Intel HEX, S-record or raw) into the "
                                                  "application region");
    flash->add_option("FILE", job.file, "the image")->required();
    flash->add_flag("--verify", job.verify, "read the image back and compare it byte for byte");
    flash->add_flag("--run", job.run, "start the application afterwards and show its output");
    // The option is kept because its count() is needed after parsing to tell whether it was given.
    auto *run_for_flash = flash->add_option("--run-for", job.run_for, "with --run: stop after SECONDS [default: at Ctrl-C]")
                              ->check(CLI::Range(0.0, 1e6))
                              ->type_name("SECONDS");
    // flash and run fill the same job.expect and job.run_for. They cannot mix, since at most one
    // subcommand is accepted.
    kestrel::runner::add_options(*flash, job.expect, "with --run: give up after SECONDS of wall time (status 3)",
                                 "With --run");
    CLI::App *dump = app.add_subcommand("dump", "upload the stored image into a file");
    dump->add_option("-o,--output", job.file, "where to write it (with several ports the port's name is added)")
        ->required()
        ->type_name("FILE");
    CLI::App *run = app.add_subcommand("run", "start the application and show its output");
    run->add_option("--run-for", job.run_for, "stop after SECONDS [default: at Ctrl-C]")
        ->check(CLI::Range(0.0, 1e6))
        ->type_name("SECONDS");
    kestrel::runner::add_options(*run, job.expect, "give up after SECONDS of wall time (status 3)");
    CLI::App *version = app.add_subcommand("version", "show the bootloader's version");
    // The exit statuses once, in the main help (subcommands copy the footer they are made with).
    app.footer(EXIT_TEXT);
    // This order is the one in which an unknown command's message lists the names.
    const std::vector<CLI::App *> commands = {ports_cmd, flash, dump, run, version};

    try {
        // The checks after parse throw CLI11's own error type, so they reach the user through the
        // same ParseError handler as a syntax error.
        app.parse(argc, argv);
        // Tests count() and not the value, because "--run-for 0" leaves run_for at its default and
        // would go unnoticed.
        if (run_for_flash->count() > 0 && !job.run)
            throw CLI::ValidationError("--run-for", "needs --run");
        // Only flash needs this check: run starts the application in any case, and the other
        // commands do not have these options.
        if (job.expect.any() && flash->parsed() && !job.run)
            throw CLI::ValidationError("--expect, --expect-regex, --fail and --timeout", "need --run");
        // A real board's button, pins and reset are out of reach of the serial line.
        for (const kestrel::runner::Step &step : job.expect.steps) {
            using K = kestrel::runner::Step::Kind;
            if (step.kind == K::Press || step.kind == K::Release || step.kind == K::ExpectPin || step.kind == K::Reset)
                throw CLI::ValidationError(step.as_given, "a step of the virtual board only: on a real board kestrel-load "
                                                          "takes the serial steps (--expect, --expect-regex, --send, --delay)");
        }
        if (!ports_cmd->parsed() && !flash->parsed() && !dump->parsed() && !run->parsed() && !version->parsed())
            throw CLI::ValidationError("no command given (ports, flash, dump, run or version)");
    } catch (const CLI::CallForHelp &e) {
        // Help and version requests derive from ParseError in CLI11, so their handlers must stand
        // before that one, or asking for help would be reported as a usage error.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(usage_text(e, commands));
    }

    // Has to come before the search for a default port, so that listing works with no board or
    // with several attached.
    if (ports_cmd->parsed())
        return list(json);
    // Version can be the remaining case because the check above has already refused a line without
    // a command.
    job.command = flash->parsed() ? Command::Flash : dump->parsed() ? Command::Dump
                                                   : run->parsed()  ? Command::Run
                                                                    : Command::Version;

    if (ports.empty()) {
        // Without -p, the one USB serial port there is, if there is exactly one.
        std::vector<std::string> usb;
        // A failed listing is swallowed and leaves usb empty, so it ends in the "no USB serial
        // port found" message below.
        try {
            for (const PortInfo &p : list_ports())
                if (!p.usb_id.empty())
                    usb.push_back(p.name);
        } catch (const std::exception &) {
        }
        // Ports without a USB id do not count: one USB adapter beside a built-in ttyS0 is still a
        // unique choice, while two adapters need -p.
        if (usb.size() != 1)
            return usage_error(std::string(usb.empty() ? "no USB serial port found" : "several USB serial ports") +
                               ": give the board's port with -p PORT (kestrel-load ports lists them)");
        ports = usb;
    }
    // One port under two names (a by-id link and its device) is one port.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Compares each port with those before it. "-p ttyACM0 -p /dev/ttyACM0" yields the same
        // device number twice and is refused; otherwise two threads would compete for one line.
        for (std::size_t k = 0; k < i; ++k) {
            if (port_identity(ports[k]) == port_identity(ports[i]))
                return usage_error(ports[k] == ports[i] ? ports[i] + " is given twice"
                                                        : ports[k] + " and " + ports[i] + " are the same port");
        }
    }

    Display display(ports, job.quiet, json);
    // Everything is checked before any board is asked for anything.
    Outcome refused;
    // The image is loaded once, before the threads start, and all boards are sent this same copy.
    if (job.command == Command::Flash) {
        try {
            job.image = load_image(job.file);
        } catch (const ImageError &e) {
            refused = {Status::Usage, e.what()};
        }
    } else if (job.command == Command::Dump) {
        // With several ports each has its own output path, and the first one that cannot be
        // written refuses the whole run.
        for (const std::string &p : ports) {
            const Outcome o = check_output(dump_path(job.file, p, ports.size() > 1));
            if (o.status != Status::Ok) {
                refused = o;
                break;
            }
        }
    }
    if (refused.status != Status::Ok) {
        if (!json)
            std::fprintf(stderr, "kestrel-load: %s\n", refused.message.c_str());
        display.exit(static_cast<int>(refused.status), refused.message);
        return static_cast<int>(refused.status);
    }

    // Installed only now, so Ctrl-C during the checks still ends the program at once. The flags
    // stay 0, without SA_RESTART, so a blocking call interrupted by the handler can return with
    // EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        std::fprintf(stderr, "kestrel-load: sigaction: %s\n", std::strerror(errno));
        return 1;
    }
    // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process and
    // the work on the other boards.
    signal(SIGPIPE, SIG_IGN);
    job.interrupted = &g_interrupted;

    // Sized before any thread starts: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<Outcome> outcomes(ports.size());
    std::vector<std::thread> threads;
    // i is captured by value because the loop goes on changing it; the rest may be captured by
    // reference since the joins below come before main's locals end.
    for (std::size_t i = 0; i < ports.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = run_job(job, ports[i], i, display); });
    // The outcomes may be read only after these joins, and destroying a thread that is still
    // joinable would terminate the program.
    for (std::thread &t : threads)
        t.join();
    return summarize(ports, outcomes, display);
}
