/*
 * Hands out scripted keys, typed-ahead ones first; the hook runs before the queue is chosen, so
 * keys it adds count.
 */
#include "support/scripted_keys.h"

namespace VTX_PXK {
namespace test_support {

int ScriptedKeys::ReadKey() {
  ++reads_;
  if (hook_) hook_();
  std::deque<int>& from = !ahead_.empty() ? ahead_ : typed_;
  if (from.empty()) return kKeyEndOfInput;
  int key = from.front();
  from.pop_front();
  return key;
}

}  // namespace test_support
}  // namespace VTX_PXK
