#pragma once
// The desktop shell's entry: one running copy, deep links, file dialogs, the
// application context, then the window (or, with --headless, the UI and its
// WebSocket bridge on loopback) and its event loop.

namespace kelvo::shell {

// Command line: [--headless [--port N]] [kelvo:LINK]. Returns the process
// exit status: 0 after a normal end or after handing the command line to
// the running copy, 1 when start-up or the event loop fails, 2 on bad usage.
int run(int argc, char** argv);

}  // namespace kelvo::shell
