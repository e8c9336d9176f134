/*
 * Runs both installers, then hands RunMain the command line without the program name, if any.
 */
#include "app/cmd_line_notifier.h"
#include "app/main_run.h"
#include "app/os_loader_reader.h"
#include "app/plant_file_info.h"

int main(int argc, char** argv) {
  VTX_PXK::InstallPlantImageSupport();
  VTX_PXK::InstallOSLoaderReader();
  return VTX_PXK::RunMain(argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, GetCmdLineNotifier());
}
