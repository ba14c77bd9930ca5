#pragma once
// SIGINT and SIGTERM as a close request: the first such signal is remembered and the window
// layer delivers it as WM_CLOSE at the next message pump, so Ctrl-C ends the program through
// its orderly shutdown. A second signal, before or after the pump took the request, ends the
// process at once with the signal's default action (so Ctrl-C twice stops a stuck script).

namespace tallow::platform {

/// Installs the handlers for SIGINT and SIGTERM. Main thread, before other threads start.
void install_close_signal_handlers();
/// Restores the default actions.
void uninstall_close_signal_handlers();
/// Returns the number of a received close signal once (consumes it), else 0. A window system
/// takes it only when it has a top-level window to deliver WM_CLOSE to, so a signal that
/// arrives during start-up closes the program as soon as its window exists. Safe from any
/// thread.
int take_close_signal();
/// "SIGINT" or "SIGTERM", for the log line that says why the program closes.
const char *close_signal_name(int signal_number);

} // namespace tallow::platform
