#pragma once
// Everything that touches GTK or WebKit runs on the window thread; workers
// hand their results over with this.
#include <functional>

namespace kv::shell {

// Runs `task` on the window thread: at once when called there, else queued
// on its main loop.
void on_main_thread(std::function<void()> task);

}  // namespace kv::shell
