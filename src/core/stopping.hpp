#pragma once
// The launcher is on its way out: its window has closed or headless mode has
// been told to end. Long work looks here and ends as a failure, cleaning up
// as any failure does, instead of holding the exit until it is done: every
// HTTP transfer at its next progress callback, a child process the launcher
// waits for (it is ended with its group), an SFTP request (its connection is
// shut). Set once by the program, never cleared; tests that set it do so in
// a process of their own.

namespace kelvo {

void begin_stopping();
bool stopping();

}  // namespace kelvo
