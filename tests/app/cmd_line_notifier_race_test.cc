// The console notifier called from several threads at once, as the main
// thread and the device-manager service's callback thread do: every line
// comes out whole. Also built alone under ThreadSanitizer
// (pxk_notifier_tsan_tests), which reports any unguarded access.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cmd_line_notifier.h"
#include "support/captured_file.h"
#include "support/scripted_keys.h"

namespace {

using VTX_PXK::test_support::CapturedFile;
using VTX_PXK::test_support::ScriptedKeys;

constexpr int kThreads = 4;
constexpr int kLines = 400;

// Longer than the notifier's first formatting buffer, so that some calls
// take the path that makes a larger one.
const std::string& LongTail() {
  static const std::string tail(3000, 'x');
  return tail;
}

std::string Expected(int thread, int line) {
  std::ostringstream text;
  text << "thread " << thread << " line " << line;
  if (line % 7 == 0) text << " " << LongTail();
  return text.str();
}

void Talk(CmdLineNotifier* notifier, int thread) {
  for (int line = 0; line < kLines; ++line) {
    const char* tail = line % 7 == 0 ? LongTail().c_str() : nullptr;
    switch (line % 3) {
      case 0:
        notifier->MessageF(2, tail ? "thread %d line %d %s" : "thread %d line %d", thread, line, tail);
        break;
      case 1:
        notifier->Print(tail ? "--> thread %d line %d %s\n" : "--> thread %d line %d\n", thread, line, tail);
        break;
      default:
        notifier->Message(1, Expected(thread, line).c_str());
        break;
    }
    notifier->StatInt("line", line);
    notifier->Progress(3, static_cast<uint32_t>(line % 100), -1);
  }
}

TEST(NotifierRaceTest, LinesFromManyThreadsComeOutWhole) {
  CapturedFile out;
  CapturedFile err;
  ScriptedKeys keys;
  {
    CmdLineNotifier notifier(out.get(), err.get(), &keys);
    notifier.SetVerbosity(5);
    notifier.SetNoProgress(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(Talk, &notifier, t);
    for (std::thread& t : threads) t.join();
  }
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int line = 0; line < kLines; ++line) expected.insert("--> " + Expected(t, line));
  std::istringstream text(out.Text());
  std::string line;
  size_t seen = 0;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    ASSERT_EQ(expected.count(line), 1u) << "garbled: " << line.substr(0, 80);
    expected.erase(line);
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<size_t>(kThreads * kLines));
  EXPECT_TRUE(expected.empty());
}

}  // namespace
