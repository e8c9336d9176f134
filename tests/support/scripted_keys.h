#pragma once
#include <deque>
#include <functional>
#include <initializer_list>

#include "platform/console.h"

namespace VTX_PXK {
namespace test_support {

/// A key source that plays a script. Keys "typed ahead" are waiting before a
/// prompt starts and are discarded by FlushKeys; keys "typed" come after.
/// An exhausted script answers kKeyEndOfInput.
class ScriptedKeys : public KeySource {
 public:
  void TypeAhead(std::initializer_list<int> keys) { ahead_.insert(ahead_.end(), keys); }
  void Type(std::initializer_list<int> keys) { typed_.insert(typed_.end(), keys); }
  /// Called before each key is handed out (to look at the caller's state).
  void OnRead(std::function<void()> hook) { hook_ = std::move(hook); }

  int ReadKey() override;
  bool KeyWaiting() override { return !ahead_.empty() || !typed_.empty(); }
  void FlushKeys() override {
    ahead_.clear();
    ++flushes_;
  }
  bool IsInteractive() override { return interactive_; }
  /// The keys come from a script, not from a person at a terminal.
  void SetNotInteractive() { interactive_ = false; }
  int flushes() const { return flushes_; }
  int reads() const { return reads_; }
  size_t left() const { return ahead_.size() + typed_.size(); }

 private:
  std::deque<int> ahead_;
  std::deque<int> typed_;
  std::function<void()> hook_;
  int flushes_ = 0;
  int reads_ = 0;
  bool interactive_ = true;
};

}  // namespace test_support
}  // namespace VTX_PXK
