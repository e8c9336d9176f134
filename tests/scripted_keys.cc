/*
 * Runs the hook before choosing a queue, so keys it adds count; typed keys wait behind ahead ones.
 */
#include "scripted_keys.h"

namespace VTX_PXK {
namespace pxktest {

int ScriptedKeys::ReadKey() {
  ++reads_;
  if (hook_) hook_();
  std::deque<int>& from = !ahead_.empty() ? ahead_ : typed_;
  if (from.empty()) return kKeyEndOfInput;
  int key = from.front();
  from.pop_front();
  return key;
}

}  // namespace pxktest
}  // namespace VTX_PXK
