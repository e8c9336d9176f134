#pragma once

#include <mutex>

namespace VTX_PXK {

/// Key codes beyond the byte range: an escape sequence (arrow or function
/// key) is reported as kKeyExtended plus its final byte, so that it is never
/// mistaken for a lone Esc.
constexpr int kKeyEscape = 27;
constexpr int kKeyExtended = 0x100;
/// ReadKey's answer when no more input can come (end of file, read error).
constexpr int kKeyEndOfInput = -1;

/// Where single key presses come from: the console, or a script in tests.
class KeySource {
 public:
  virtual ~KeySource() {}
  /// Waits for the next key and returns it without echo: a byte value 1-255,
  /// kKeyExtended + final byte for an escape sequence, or kKeyEndOfInput.
  virtual int ReadKey() = 0;
  /// True when a key can be read at once.
  virtual bool KeyWaiting() = 0;
  /// For a reader that owns the input: true when ReadKey answers at once,
  /// with a key or with kKeyEndOfInput.
  virtual bool InputWaiting() { return KeyWaiting(); }
  /// Discards every key typed but not yet read.
  virtual void FlushKeys() = 0;
  /// True when a person types the keys; keys that come from a pipe or a
  /// file are a script's.
  virtual bool IsInteractive() { return true; }
  /// Makes a ReadKey that waits, and every later one until the next
  /// FlushKeys, answer kKeyEndOfInput at once (a prompt the run must end).
  /// May be called from any thread.
  virtual void CancelRead() {}
};

/// The process's console. On a terminal, keys are read one at a time in
/// raw mode (no echo, no line editing, Ctrl-C as key 3) and the terminal's
/// mode is restored after every call; when standard input is not a terminal,
/// no key is ever waiting, nothing is flushed but a cancelled read, and
/// ReadKey reads plain bytes, which only InputWaiting sees coming (bytes
/// from a pipe or a file, and their end).
class Console : public KeySource {
 public:
  int ReadKey() override;
  bool KeyWaiting() override;
  bool InputWaiting() override;
  void FlushKeys() override;
  /// True when standard input is a terminal.
  bool IsInteractive() override { return IsTerminal(); }
  void CancelRead() override;
  bool IsTerminal() const;

  /// A reader that owns the keys for a while (an interactive terminal)
  /// claims them; readers that only watch for a key (the abort watcher) then
  /// leave them alone. Claims nest.
  void ClaimKeys();
  void ReleaseKeys();
  /// For a watcher: reads a waiting key into `key` unless the keys are
  /// claimed; false when there was none to take. A claim never starts
  /// between the check and the read.
  bool ReadKeyUnlessClaimed(int* key);

 private:
  std::mutex claimMutex_;
  int claims_ = 0;
};

/// Claims the console's keys for the life of the object.
class ScopedKeyClaim {
 public:
  explicit ScopedKeyClaim(Console& console) : console_(console) { console_.ClaimKeys(); }
  ~ScopedKeyClaim() { console_.ReleaseKeys(); }
  ScopedKeyClaim(const ScopedKeyClaim&) = delete;
  ScopedKeyClaim& operator=(const ScopedKeyClaim&) = delete;

 private:
  Console& console_;
};

/// The one console of the process.
Console& GetConsole();

/// Switches standard output to unbuffered, so that progress lines and
/// prompts appear at once.
void SetStdoutUnbuffered();

/// A write to a pipe whose reader has gone (standard output piped into a
/// `head` that has ended, a dropped remote session) fails with EPIPE instead
/// of ending the process: console output that cannot be shown is lost, and
/// the operation under way goes on to its end.
void IgnoreBrokenPipes();

/// A write past the file-size limit (`ulimit -f`) fails with EFBIG instead
/// of ending the process, so that the write reports its failure and its
/// temporary file is removed.
void IgnoreFileSizeLimitSignal();

/// Opens /dev/null on each of standard input, output and error that the
/// process was started without, so that no file the program opens later
/// takes their numbers and receives console text.
void KeepStandardStreamsOpen();

}  // namespace VTX_PXK
