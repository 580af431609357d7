#include "platform/windows_argument_split.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// Reads a run of backslashes and the double quote after it, if any.
/// Backslashes are literal unless a double quote follows them: then 2n of them
/// give n and the quote opens or closes a quoted part, and 2n+1 give n and a
/// literal quote. Inside a quoted part, two quotes give one literal quote.
void readBackslashesAndQuote(const std::string& line, std::size_t& at, std::string& argument,
                             bool& quoted) {
  std::size_t backslashes = 0;
  for (; at < line.size() && line[at] == '\\'; ++at) ++backslashes;
  if (at == line.size() || line[at] != '"') {
    argument.append(backslashes, '\\');
    return;
  }
  argument.append(backslashes / 2, '\\');
  if (backslashes % 2 == 1) {
    argument += '"';
  } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
    argument += '"';
    ++at;
  } else {
    quoted = !quoted;
  }
  ++at;
}

std::string readArgument(const std::string& line, std::size_t& at) {
  std::string argument;
  bool quoted = false;
  while (at < line.size() && (quoted || !isBlank(line[at]))) {
    if (line[at] == '\\' || line[at] == '"') {
      readBackslashesAndQuote(line, at, argument, quoted);
    } else {
      argument += line[at++];
    }
  }
  return argument;
}

}  // namespace

std::vector<std::string> splitWindowsArguments(const std::string& commandLine) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (true) {
    while (at < commandLine.size() && isBlank(commandLine[at])) ++at;
    if (at == commandLine.size()) return arguments;
    arguments.push_back(readArgument(commandLine, at));
  }
}
