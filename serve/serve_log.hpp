#pragma once

#include <cstddef>

// tally-serve's standard error. A stalled reader (a full pipe, a busy
// journal, a console held in selection) must never hold the lamps back: the
// run hands each line to a queue of fixed size, which is written out only
// as fast as standard error takes it without waiting: on Linux whenever
// poll finds room (log_flush, from the run's loop), on Windows by a thread
// of its own, since a console cannot be polled. A line that finds no room
// is dropped and counted, and once the queue has drained, the count is said
// in a line of its own. The file description of standard error is never
// changed, so that the shell's terminal or the journal's stream it shares
// stays as it was.

// The queue. Until it runs, and where it cannot be had, lines are written
// at once by the caller.
void log_start() noexcept;

// One whole line, its newline included.
void log_line(char const* line, std::size_t size) noexcept;

// Writes what standard error takes now, without waiting.
void log_flush() noexcept;

// Lines wait for standard error: the caller's loop should come back soon
// to flush them.
bool log_waiting() noexcept;

// Waits at most wait_ms for the queued lines to be written: the end of a
// run says its last lines, but a standard error that takes nothing does not
// hold the exit back longer than that.
void log_finish(int wait_ms) noexcept;
