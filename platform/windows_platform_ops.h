/*
 * Backs the launcher's system interface with direct Windows and C runtime calls, keeping no state
 * between them.
 */
#ifndef BRAMBLE_PLATFORM_WINDOWS_PLATFORM_OPS_H_
#define BRAMBLE_PLATFORM_WINDOWS_PLATFORM_OPS_H_

#include "platform/platform_ops.h"

/// The platform operations on the Windows runtime, registry and kernel.
struct WindowsPlatformOps : PlatformOps {
  // Tests existence alone, so a file that can't be read still counts.
  bool pathExists(const std::string& name) override;
  // Opens the key by its wide name but queries the value through the ANSI call, so text arrives in
  // the ANSI code page.
  RegistryRead readMachineRegistryString(const std::wstring& keyPath, const std::string& valueName,
                                         char* buffer, std::size_t capacity) override;
  void writeConsole(const std::string& text) override;
  void runShellCommand(const std::string& line) override;
  void sleepMilliseconds(unsigned milliseconds) override;
  std::int64_t currentTimeSeconds() override;
};

#endif  // BRAMBLE_PLATFORM_WINDOWS_PLATFORM_OPS_H_
