// The diagnostic line on standard error: coloured prefix naming the project, the caller's
// process/thread text, the source position and the function, then a printf-style message.
#pragma once

// The format is checked against its arguments at every call site.
void horalith_print_here(const char* _pid_tid, const char* _file, int _line, const char* _func,
                         const char* _format, ...) __attribute__((format(printf, 5, 6)));
