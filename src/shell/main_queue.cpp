#include "shell/main_queue.hpp"

#include <glib.h>

#include <atomic>

namespace qm::shell {
namespace {

std::atomic<bool> queue_open{false};

using Job = std::function<void()>;

void run_job(Job& job) {
    try {
        job();
    } catch (...) {
        // A posted job must not unwind through the event loop.
    }
}

gboolean dispatch(gpointer data) {
    // Checked again here: the queue may have closed while the job waited.
    if (queue_open.load()) run_job(*static_cast<Job*>(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

void open_main_queue() { queue_open.store(true); }

void close_main_queue() { queue_open.store(false); }

void post_to_main(std::function<void()> fn) {
    if (!queue_open.load()) return;
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        run_job(fn);
        return;
    }
    // Never g_main_context_invoke from a worker: when no thread owns the context (the
    // loop has ended), it would run the job right here, on the worker.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch, new Job(std::move(fn)),
                          [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace qm::shell
