// SPDX-License-Identifier: MIT
// The stop signals: noted by a handler, answered between steps, and the end
// they ask for once the tool's group is ended and a temporary file gone.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "export.h"

volatile sig_atomic_t exporter_stop_signal = 0;

void add_stop_signals(sigset_t *set)
{
    for (const int signal_number : STOP_SIGNALS) {
        sigaddset(set, signal_number);
    }
}

namespace {

void note_stop(int signal_number)
{
    if (exporter_stop_signal == 0) {
        exporter_stop_signal = signal_number;
    }
}

// nohup starts a command with SIGHUP ignored, a shell its background jobs with
// SIGINT ignored, and both promise it stays so. SIGTERM, a service manager's
// stop, ends a run whatever it was started with.
bool left_ignored(int signal_number)
{
    struct sigaction inherited = {};
    return signal_number != SIGTERM && sigaction(signal_number, nullptr, &inherited) == 0 &&
           inherited.sa_handler == SIG_IGN;
}

} // namespace

void set_signals()
{
    // A parent may start the exporter with signals blocked, and a blocked mask
    // survives exec: a stop would then never arrive, and the tool's exit would
    // only be seen at the deadline.
    sigset_t ours;
    sigemptyset(&ours);
    add_stop_signals(&ours);
    sigaddset(&ours, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &ours, nullptr);
    struct sigaction action = {};
    action.sa_handler = note_stop; // no SA_RESTART: a wait in progress returns at once
    sigemptyset(&action.sa_mask);
    for (const int signal_number : STOP_SIGNALS) {
        if (!left_ignored(signal_number)) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    // A closed reader and a file-size limit show as write errors, handled like
    // any other, rather than as a silent death that leaves a temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void block_stop_signals(sigset_t *old)
{
    sigset_t stops;
    sigemptyset(&stops);
    add_stop_signals(&stops);
    sigprocmask(SIG_BLOCK, &stops, old);
}

[[noreturn]] void end_by_signal()
{
    const int signal_number = exporter_stop_signal;
    char stopped[64];
    std::snprintf(stopped, sizeof(stopped), "stopped by signal %d (%s)", signal_number, strsignal(signal_number));
    say(stopped);
    std::fflush(stderr);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(EXIT_SIGNAL_BASE + signal_number);
}
