#include "launcher/game_command.h"

#include "launcher/build_variant.h"

std::string_view chooseWorld(std::int64_t clockSeconds) {
  const auto rows = static_cast<std::int64_t>(WorldTable.size());
  std::int64_t index = clockSeconds % rows;
  if (index < 0) {  // a failed clock read is negative
    index += rows;
  }
  return WorldTable[static_cast<std::size_t>(index)];
}

namespace {

/// One passed-on argument as it goes into the command: in double quotes,
/// followed by a space. Backslashes just before the closing quote are doubled,
/// so that the game's standard argument splitting gives them back as they were.
/// The command interpreter still replaces a %NAME% in the text with the value
/// of the environment variable NAME where there is one, as a command prompt
/// does: no escape of "%" works alike in Windows' interpreter and in Wine's.
std::string quoteArgument(const std::string& argument) {
  const std::size_t textEnd = argument.find_last_not_of('\\') + 1;  // npos + 1 is 0
  const std::string trailingBackslashes(argument.size() - textEnd, '\\');
  return "\"" + argument + trailingBackslashes + "\" ";
}

std::string modArgument(const GameLocation& location) {
  std::string mod = "\"-mod=";
  if (!location.inGameFolder) {
    mod += installPathText(location);
  }
  mod += "Expansion;";
  mod += kVariantPieces.modEntries;
  mod += "@CBA;@Bramble";
  mod += "\" ";
  return mod;
}

/// The launcher's own arguments, each quoted; one holding a double quote would
/// bend the quoting of the whole line and is left out.
std::string passedOnArguments(int argc, const char* const* argv) {
  std::string passedOn;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.find('"') == std::string::npos) {
      passedOn += quoteArgument(argument);
    }
  }
  return passedOn;
}

}  // namespace

std::string buildGameCommand(const GameLocation& location, int argc, const char* const* argv,
                             PlatformOps& ops) {
  const std::string mod = modArgument(location);
  std::string command(kVariantPieces.startGame);
  command += mod;
  command += chooseWorld(ops.currentTimeSeconds());
  command += " ";
  command += "-noFilePatching -showScriptErrors ";
  command += passedOnArguments(argc, argv);
  return command;
}
