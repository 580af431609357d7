#ifndef BRAMBLE_LAUNCHER_BUILD_VARIANT_H_
#define BRAMBLE_LAUNCHER_BUILD_VARIANT_H_

#include <array>
#include <cstddef>
#include <string_view>

/// Which game executable a program starts: the release one in the working
/// folder, or the beta patch's under "expansion\beta".
enum class BuildVariant { Release, Beta };

#ifndef BRAMBLE_BUILD_VARIANT
#error "BRAMBLE_BUILD_VARIANT is not defined: define it as Release or Beta, as CMakeLists.txt does"
#endif

/// Fixed when the program is built, by BRAMBLE_BUILD_VARIANT=Release or Beta.
constexpr BuildVariant kBuildVariant = BuildVariant::BRAMBLE_BUILD_VARIANT;

/// The two pieces of the game's command line that differ between the variants.
struct VariantPieces {
  /// Starts the game executable, with its first option.
  std::string_view startGame;
  /// Mod list entries that follow "Expansion;".
  std::string_view modEntries;
};

/// The pieces of each variant, in the order of BuildVariant.
constexpr std::array<VariantPieces, 2> VariantTable = {{
    {"start arma2oa.exe -nosplash ", ""},
    {"start expansion\\beta\\arma2oa.exe -nosplash ",
     "expansion\\beta;expansion\\beta\\expansion;"},
}};

/// The pieces of the variant this program was built as.
constexpr VariantPieces kVariantPieces = VariantTable[static_cast<std::size_t>(kBuildVariant)];

#endif  // BRAMBLE_LAUNCHER_BUILD_VARIANT_H_
