#pragma once
// The program entry shared by every role of the executable.

namespace kyt::cli {

// Makes a closed standard output end the process quietly (SIGPIPE ignored,
// EPIPE on a print exits 0) and turns an exception that escapes a thread into
// a report on standard error and exit code 101.
void install_panic_hook();

// Runs the command line of the process and returns its exit code: the
// handler's, or 101 when an unrecoverable error reaches the entry, or 0 when
// a print failed because the reader went away.
int program_main(int argc, char** argv);

}  // namespace kyt::cli
