#include "launcher/game_location.h"

#include <algorithm>

std::string installPathText(const GameLocation& location) {
  const auto& path = location.installPath;
  return std::string(path.begin(), std::find(path.begin(), path.end(), '\0'));
}
