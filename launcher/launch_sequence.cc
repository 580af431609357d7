#include "launcher/launch_sequence.h"

#include <string>

#include "launcher/game_command.h"

namespace {

void checkAddonFolder(PlatformOps& ops, const std::string& name, bool& allFound) {
  if (ops.pathExists(name)) {
    ops.writeConsole(name + ": Found\n");
  } else {
    ops.writeConsole(name + ": Not found!\n");
    allFound = false;
  }
}

/// A path that can go into the game's command: room for the separator and the
/// terminating zero, and no double quote to end the quoted mod argument early.
bool fitsCommand(const std::string& path) {
  return path.size() + 2 <= kInstallPathCapacity && path.find('"') == std::string::npos;
}

/// Checks the registry's path on disk and, when it is there, ends it with the
/// mod list's separator.
void checkInstallPath(PlatformOps& ops, GameLocation& location, bool& allFound) {
  const std::string path = installPathText(location);
  if (fitsCommand(path) && ops.pathExists(path)) {
    ops.writeConsole("A2 Path: Found\n");
    location.installPath[path.size()] = ';';
    location.installPath[path.size() + 1] = '\0';
  } else {
    ops.writeConsole("A2 Path: Could not locate ArmA 2 path on disk!\n");
    allFound = false;
  }
}

}  // namespace

void checkAddonFolders(PlatformOps& ops, bool& allFound) {
  checkAddonFolder(ops, "@CBA", allFound);
  checkAddonFolder(ops, "@Bramble", allFound);
}

GameLocation locateGame(PlatformOps& ops, bool& allFound) {
  GameLocation location;
  if (ops.pathExists("Addons") && ops.pathExists("Dta")) {
    ops.writeConsole("A2 Addons: Found\n");
    return location;
  }
  location.inGameFolder = false;
  const RegistryRead read = ops.readMachineRegistryString(
      kGameRegistryKey, "Main", location.installPath.data(), location.installPath.size());
  if (read == RegistryRead::KeyNotOpened) {
    ops.writeConsole("Error finding ArmA 2 installation path in registry!\n");
    allFound = false;
    return location;
  }
  if (read == RegistryRead::ValueNotRead) {
    ops.writeConsole("A2 Path: Error finding path in registry!\n");
    allFound = false;
    location.installPath.fill('\0');  // a refused read may have left part of the value
  }
  checkInstallPath(ops, location, allFound);
  return location;
}

int runLaunchSequence(PlatformOps& ops, int argc, const char* const* argv) {
  bool allFound = true;
  ops.writeConsole("Looking for addon folders...\n\n");
  checkAddonFolders(ops, allFound);
  const GameLocation location = locateGame(ops, allFound);
  ops.writeConsole("\n");
  if (allFound) {
    const std::string command = buildGameCommand(location, argc, argv, ops);
    ops.writeConsole("Success, launching Bramble Front...\n\n");
    ops.runShellCommand(command);
    ops.sleepMilliseconds(5000);
  } else {
    ops.writeConsole(
        "Some data appears to be unavailable. Please check failed items and try again.\n\n");
    ops.runShellCommand("Pause");
  }
  return 0;
}
