// Jobs for the main thread, from any thread. Every GTK and WebKit call of a worker's
// result, and every answer to the page, goes through here.
#pragma once

#include <functional>

namespace qm::shell {

// Opens the queue: from now on posted jobs run on the thread that runs the default
// main context's loop. Called on the main thread before the window's loop runs.
void open_main_queue();

// Closes the queue as the window goes: jobs posted later, and jobs posted before but
// not run yet, are dropped without running, so none of them meets a window that is
// being torn down or runs on a worker. Called on the main thread.
void close_main_queue();

// Runs `fn` on the main thread: at once when called on the thread that runs the loop,
// else soon after from the loop. While the queue is closed `fn` is dropped; what it
// holds is released on the thread that drops it.
void post_to_main(std::function<void()> fn);

}  // namespace qm::shell
