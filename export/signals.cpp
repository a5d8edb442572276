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

namespace {

// The stop signals as a set, made once by set_signals: a sigaddset for each of
// them at every use would cost more than the rest of the signal handling.
sigset_t stop_set;

} // namespace

void add_stop_signals(sigset_t *set) { sigorset(set, set, &stop_set); }

namespace {

void note_stop(int signal_number)
{
    if (exporter_stop_signal == 0) {
        exporter_stop_signal = signal_number;
    }
}

// nohup starts a command with SIGHUP ignored, a shell its background jobs with
// SIGINT ignored, and both promise it stays so; a signal ignored from the
// start never ends the exporter, so it stays ignored. SIGTERM, a service
// manager's stop, ends a run whatever it was started with.
void catch_stop(int signal_number, const struct sigaction *action)
{
    struct sigaction inherited; // NOLINT(cppcoreguidelines-pro-type-member-init): sigaction fills it
    if (sigaction(signal_number, action, &inherited) == 0 && inherited.sa_handler == SIG_IGN &&
        signal_number != SIGTERM) {
        sigaction(signal_number, &inherited, nullptr);
    }
}

} // namespace

void set_signals()
{
    // A parent may start the exporter with signals blocked, and a blocked mask
    // survives exec: a stop would then never arrive, and the tool's exit would
    // only be seen at the deadline.
    sigemptyset(&stop_set);
    for (const int signal_number : STOP_SIGNALS) {
        sigaddset(&stop_set, signal_number);
    }
    const int last_real_time = SIGRTMAX;
    for (int signal_number = SIGRTMIN; signal_number <= last_real_time; ++signal_number) {
        sigaddset(&stop_set, signal_number);
    }
    // Blocked while each is caught and, if it came ignored, ignored again: one
    // that comes in between is dropped with the SIG_IGN, not taken as a stop.
    sigprocmask(SIG_BLOCK, &stop_set, nullptr);
    struct sigaction action = {};
    action.sa_handler = note_stop; // no SA_RESTART: a wait in progress returns at once
    sigemptyset(&action.sa_mask);
    for (const int signal_number : STOP_SIGNALS) {
        catch_stop(signal_number, &action);
    }
    for (int signal_number = SIGRTMIN; signal_number <= last_real_time; ++signal_number) {
        catch_stop(signal_number, &action);
    }
    sigset_t ours = stop_set;
    sigaddset(&ours, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &ours, nullptr);
    // A closed reader and a file-size limit show as write errors, handled like
    // any other, rather than as a silent death that leaves a temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void block_stop_signals(sigset_t *old) { sigprocmask(SIG_BLOCK, &stop_set, old); }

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
