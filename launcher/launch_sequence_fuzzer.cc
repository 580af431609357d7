// Drives the whole launch sequence from fuzz input: which names exist, the
// registry's state and raw value, the clock and the player's arguments. Every
// run must end with status 0, and every game command must split, by the
// standard Windows rules, into exactly the pieces it was composed of.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/expected_variant.h"
#include "launcher/game_command.h"
#include "launcher/launch_sequence.h"
#include "platform/fake_platform_ops.h"
#include "platform/windows_argument_split.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

/// The text that the launcher gets from the registry: the value's bytes before
/// the first zero, or nothing where the read fails.
std::string readText(const FakePlatformOps& ops) {
  const std::string& value = ops.registryValue;
  if (ops.registry != FakeRegistry::Value || value.size() > kInstallPathCapacity) return "";
  return value.substr(0, value.find('\0'));
}

std::vector<std::string> expectedGameArguments(const FakePlatformOps& ops,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> expected = splitWindowsArguments(kExpectedStart);
  const bool inGameFolder = ops.existing.count("Addons") > 0 && ops.existing.count("Dta") > 0;
  const std::string installPath = inGameFolder ? "" : readText(ops) + ";";
  expected.push_back("-mod=" + installPath + "Expansion;" + kExpectedModEntries + "@CBA;@Bramble");
  expected.emplace_back(chooseWorld(ops.clock));
  expected.insert(expected.end(), {"-noFilePatching", "-showScriptErrors"});
  std::copy_if(args.begin(), args.end(), std::back_inserter(expected),
               [](const std::string& arg) { return arg.find('"') == std::string::npos; });
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  FakePlatformOps ops;
  for (const char* name : {"@CBA", "@Bramble", "Addons", "Dta"}) {
    if (input.ConsumeBool()) ops.existing.insert(name);
  }
  ops.registry = input.PickValueInArray(
      {FakeRegistry::NoKey, FakeRegistry::NoValue, FakeRegistry::Refused, FakeRegistry::Value});
  ops.clock = input.ConsumeIntegral<std::int64_t>();
  ops.registryValue = input.ConsumeRandomLengthString(2 * kInstallPathCapacity);
  if (input.ConsumeBool()) ops.existing.insert(readText(ops));

  std::vector<std::string> args;
  while (input.remaining_bytes() > 0 && args.size() < 16) {
    const std::string arg = input.ConsumeRandomLengthString(64);
    args.push_back(arg.substr(0, arg.find('\0')));  // argv's texts end at a zero
  }
  std::vector<const char*> argv = {"Bramble_Launcher.exe"};
  std::transform(args.begin(), args.end(), std::back_inserter(argv),
                 [](const std::string& arg) { return arg.c_str(); });

  check(runLaunchSequence(ops, static_cast<int>(argv.size()), argv.data()) == 0);

  // The interpreter runs one line: the game's command, or "Pause".
  const std::string shell = "runShellCommand ";
  const auto isShell = [&](const std::string& entry) { return entry.rfind(shell, 0) == 0; };
  check(std::count_if(ops.log.begin(), ops.log.end(), isShell) == 1);
  const std::string line =
      std::find_if(ops.log.begin(), ops.log.end(), isShell)->substr(shell.size());
  if (line != "Pause") {
    check(splitWindowsArguments(line) == expectedGameArguments(ops, args));
  }
  return 0;
}
