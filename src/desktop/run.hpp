#pragma once
// The desktop application's start-up: logging, plug-ins, the state, the command table, the
// embedded page checked on a thread of its own, then the window's event loop.

namespace zolv_desktop_lib {

// Returns the process's exit code: 0 after Quit or when a running instance took over, 2 for a
// bad command line, 101 when the embedded page is damaged.
int run(int argc, char** argv);

}  // namespace zolv_desktop_lib
