#pragma once
#include <functional>

namespace VTX_PXK {

/// The console's break keys (SIGINT for Ctrl-C, SIGQUIT in place of
/// Ctrl-Break) delivered to a handler on a dedicated thread. The signal
/// handler itself only writes the signal number into a pipe; the handler
/// runs on the thread, so it may take locks and call any code.
class ConsoleControl {
 public:
  /// Receives the signal number (SIGINT or SIGQUIT).
  typedef std::function<void(int signal)> Handler;

  /// Installs the handler for SIGINT and SIGQUIT and starts its thread;
  /// replaces an earlier handler. False when the pipe or thread cannot be
  /// made (the signals then keep their previous disposition).
  static bool Install(Handler handler);
  /// What the break signals are left with once the handler is gone.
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
};

}  // namespace VTX_PXK
