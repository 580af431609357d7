#ifndef BRAMBLE_PLATFORM_WINDOWS_ARGUMENT_SPLIT_H_
#define BRAMBLE_PLATFORM_WINDOWS_ARGUMENT_SPLIT_H_

#include <string>
#include <vector>

/// Splits a command line into arguments as the Microsoft C runtime does for a
/// program's argv, so that tests can see what the game will receive.
std::vector<std::string> splitWindowsArguments(const std::string& commandLine);

#endif  // BRAMBLE_PLATFORM_WINDOWS_ARGUMENT_SPLIT_H_
