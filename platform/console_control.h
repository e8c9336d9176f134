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
  /// Restores the previous signal dispositions and ends the thread.
  static void Uninstall();
  /// True between a successful Install and Uninstall.
  static bool IsInstalled();
};

}  // namespace VTX_PXK
