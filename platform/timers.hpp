#pragma once
// Waking timed waits on time. Linux lets a thread's timed waits end up to
// its "timer slack" late (50 us by default) so that wake-ups can be merged;
// a thread whose deadline is what a user sees (a terminal's output batch)
// asks for the least slack instead.

namespace platform {

// For the calling thread only; does nothing where there is no such setting.
void wake_on_time();

}  // namespace platform
