#ifndef BRAMBLE_PLATFORM_FAKE_PLATFORM_OPS_H_
#define BRAMBLE_PLATFORM_FAKE_PLATFORM_OPS_H_

#include <set>
#include <string>
#include <vector>

#include "platform/platform_ops.h"

/// What the fake registry holds for the one value the launcher reads.
enum class FakeRegistry {
  NoKey,
  NoValue,
  Refused,
  Value,
};

/// Platform operations over a made-up working folder, registry and clock, which
/// record every call in order.
struct FakePlatformOps : PlatformOps {
  /// Names that exist in the working folder, or as absolute paths.
  std::set<std::string> existing;
  FakeRegistry registry = FakeRegistry::NoKey;
  /// The raw bytes of the value when registry is Value; any length.
  std::string registryValue;
  std::int64_t clock = 0;

  /// One line per call: the operation's name and its arguments.
  std::vector<std::string> log;

  bool pathExists(const std::string& name) override;
  RegistryRead readMachineRegistryString(const std::wstring& keyPath, const std::string& valueName,
                                         char* buffer, std::size_t capacity) override;
  void writeConsole(const std::string& text) override;
  void runShellCommand(const std::string& line) override;
  void sleepMilliseconds(unsigned milliseconds) override;
  std::int64_t currentTimeSeconds() override;
};

#endif  // BRAMBLE_PLATFORM_FAKE_PLATFORM_OPS_H_
