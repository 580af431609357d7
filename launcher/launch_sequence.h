#ifndef BRAMBLE_LAUNCHER_LAUNCH_SEQUENCE_H_
#define BRAMBLE_LAUNCHER_LAUNCH_SEQUENCE_H_

#include "launcher/game_location.h"
#include "platform/platform_ops.h"

/// The registry key under HKEY_LOCAL_MACHINE where the game's installer
/// records its path, in the value "Main".
constexpr const wchar_t* kGameRegistryKey = L"SOFTWARE\\Bohemia Interactive Studio\\ArmA 2";

/// Reports whether "@CBA" and "@Bramble" are in the working folder.
void checkAddonFolders(PlatformOps& ops, bool& allFound);

/// Finds the game, in the working folder or through the registry, and reports
/// where.
GameLocation locateGame(PlatformOps& ops, bool& allFound);

/// The launcher's whole run: the checks, then either the game's start or the
/// list of what is missing and a pause. Always returns 0.
int runLaunchSequence(PlatformOps& ops, int argc, const char* const* argv);

#endif  // BRAMBLE_LAUNCHER_LAUNCH_SEQUENCE_H_
