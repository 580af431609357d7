#ifndef BRAMBLE_LAUNCHER_GAME_LOCATION_H_
#define BRAMBLE_LAUNCHER_GAME_LOCATION_H_

#include <array>
#include <cstddef>
#include <string>

/// Size of the buffer that receives the installation path from the registry.
constexpr std::size_t kInstallPathCapacity = 512;

/// Where the game was found: in the working folder, or at the path that its
/// installer left in the registry.
struct GameLocation {
  /// True when "Addons" and "Dta" exist in the working folder.
  bool inGameFolder = true;
  /// The registry path followed by ";" once it was found on disk; otherwise
  /// whatever the read left, which need not end in a zero.
  std::array<char, kInstallPathCapacity> installPath{};
};

/// The text in installPath: its bytes before the first zero, never beyond
/// the buffer.
std::string installPathText(const GameLocation& location);

#endif  // BRAMBLE_LAUNCHER_GAME_LOCATION_H_
