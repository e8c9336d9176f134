#pragma once
#include <functional>

namespace VTX_PXK {

/// The console's control events delivered to a handler on a dedicated
/// thread: the break keys (SIGINT for Ctrl-C, SIGQUIT in place of
/// Ctrl-Break) and the requests to end (SIGHUP when the terminal closes,
/// SIGTERM at shutdown or a service manager's stop). The signal handler
/// itself only writes the signal number into a pipe; the handler runs on the
/// thread, so it may take locks and call any code.
class ConsoleControl {
 public:
  /// Receives the signal number (SIGINT, SIGQUIT, SIGHUP or SIGTERM).
  typedef std::function<void(int signal)> Handler;
  /// Async-signal-safe work done before a second request to end ends the
  /// process at once (removing temporary files).
  typedef void (*LastCleanup)();

  /// Installs the handler for the control signals and starts its thread;
  /// replaces an earlier handler. False when the pipe or thread cannot be
  /// made (the signals then keep their previous disposition).
  ///
  /// The first SIGHUP or SIGTERM goes to the handler like a break key; a
  /// second one means the run did not end in time, and ends the process
  /// at once by that signal's default action, after the last cleanup.
  static bool Install(Handler handler);
  /// What the control signals are left with once the handler is gone.
  enum class Afterwards {
    kRestorePrevious,  ///< the dispositions they had before Install
    kIgnore,           ///< ignored from then on, so that a break key pressed
                       ///< while the process ends cannot end it
  };
  /// Ends the thread (a handler call in progress is waited for) and sets the
  /// signals' dispositions as `afterwards` says.
  static void Uninstall(Afterwards afterwards = Afterwards::kRestorePrevious);
  /// True between a successful Install and Uninstall.
  static bool IsInstalled();
  /// Sets the cleanup a second request to end runs (null: none).
  static void SetLastCleanup(LastCleanup cleanup);
};

}  // namespace VTX_PXK
