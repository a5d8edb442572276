// SPDX-License-Identifier: MIT
// How the simulator speaks to its user: texts shown escaped in its messages,
// and the end of the process for a fault in its own settings. Used by the
// scenario reader and by the trace, and using neither.
#ifndef QEN_MIL_SIM_MESSAGE_H
#define QEN_MIL_SIM_MESSAGE_H

#include <cstddef>

// The LENGTH bytes of TEXT as messages show them (see escape_sequence): one
// line of valid UTF-8, cut as utf8.h says. Valid until the third call after,
// so that one message can show a path and two texts.
const char *sim_shown(const char *text, size_t length);
const char *sim_shown(const char *text);

// Ends the process for a fault in the simulator's own settings. Marked as the
// compiler's attribute, which cppcheck also reads where it sees no definition.
void sim_fatal(const char *format, ...) __attribute__((noreturn, format(printf, 1, 2)));

#endif
