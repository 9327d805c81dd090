// The agent's log: one line (or part of one) on stderr, printf-formatted and
// checked by the compiler. Callers pass the whole text, newline included; the
// bytes written are exactly what the format produces, so the texts other
// programs and tests look for stay as they are. Write errors are ignored: a
// log line has nowhere else to go.
#pragma once

#include <cstdarg>

void agent_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void agent_vlog(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
