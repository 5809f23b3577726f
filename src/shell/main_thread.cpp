/*
 * Heap-wraps the task for the default GLib main context, which calls it once and then deletes it
 * through the destroy callback.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

namespace kv::shell {

void on_main_thread(std::function<void()> task) {
  using Task = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace kv::shell
