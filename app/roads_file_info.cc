/*
 * Prints every file left on the command line in order, taking each path before Consume moves on,
 * and stops at the first failure.
 */
#include "app/command_roads.h"

namespace VTX_PXK {

namespace {
constexpr int32_t kFileInfoDetail = 2;
}  // namespace

[[nodiscard]] ResultCode RunFileInfoRoad(CmdLineOptions& options, Notifier& notifier, FileInfoPrinter print) {
  while (options.remaining > 0) {
    const char* path = *options.cursor;
    options.Consume();
    const ResultCode result = print(notifier, path, kFileInfoDetail);
    if (result != kSuccess) return result;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
