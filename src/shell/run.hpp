#pragma once
// The process entry of the desktop program.

namespace lib {

// Assembles and runs the program: the single-instance hand-over (before anything touches the data
// folder), the window and its page, the start-up hook once the loop runs, the loop itself, then the exit
// path, and a restart when one was asked for. Answers the process's exit status; does not return while the
// program runs.
int run(int argc, char** argv);

}  // namespace lib
