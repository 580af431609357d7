#ifndef BRAMBLE_LAUNCHER_GAME_COMMAND_H_
#define BRAMBLE_LAUNCHER_GAME_COMMAND_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/game_location.h"
#include "platform/platform_ops.h"

/// The worlds the game may open with, one of which is chosen by the clock.
constexpr std::array<std::string_view, 8> WorldTable = {
    "-world=Bramble_Saltcove",
    "-world=Bramble_Saltcove_v2",
    "-world=Bramble_wendle_winter",
    "-world=Bramble_wendle",
    "-world=dustmere",
    "-world=tkv_hollow",
    "-world=skerry",
    "-world=velmora",
};

/// The world for a clock reading: consecutive seconds take consecutive rows.
std::string_view chooseWorld(std::int64_t clockSeconds);

/// The line that starts the game through the command interpreter's "start".
/// Reads the clock once.
std::string buildGameCommand(const GameLocation& location, int argc, const char* const* argv,
                             PlatformOps& ops);

#endif  // BRAMBLE_LAUNCHER_GAME_COMMAND_H_
