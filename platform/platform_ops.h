#ifndef BRAMBLE_PLATFORM_PLATFORM_OPS_H_
#define BRAMBLE_PLATFORM_PLATFORM_OPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

/// How a registry read ended.
enum class RegistryRead {
  KeyNotOpened,
  ValueNotRead,
  ValueRead,
};

/// The operating-system operations the launcher needs; nothing else in the
/// launcher reaches the system.
struct PlatformOps {
  virtual ~PlatformOps() = default;

  /// True when a file or folder of this name exists; a relative name is
  /// resolved against the working folder. Any failure counts as absence.
  virtual bool pathExists(const std::string& name) = 0;

  /// Reads a value under HKEY_LOCAL_MACHINE, in a 32-bit program's view, into
  /// the caller's zero-filled buffer of `capacity` bytes. A value that is
  /// missing leaves the buffer untouched; one that is refused or too large
  /// may leave anything in it.
  virtual RegistryRead readMachineRegistryString(const std::wstring& keyPath,
                                                 const std::string& valueName, char* buffer,
                                                 std::size_t capacity) = 0;

  /// Writes text to standard output unchanged.
  virtual void writeConsole(const std::string& text) = 0;

  /// Runs one line through the command interpreter and returns when it has
  /// finished; everything written before is visible first.
  virtual void runShellCommand(const std::string& line) = 0;

  virtual void sleepMilliseconds(unsigned milliseconds) = 0;

  /// Seconds since the Unix epoch, UTC; negative when the clock can't be read.
  virtual std::int64_t currentTimeSeconds() = 0;
};

#endif  // BRAMBLE_PLATFORM_PLATFORM_OPS_H_
