#include "platform/windows_platform_ops.h"

#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

bool WindowsPlatformOps::pathExists(const std::string& name) {
  return _access(name.c_str(), 0) == 0;
}

RegistryRead WindowsPlatformOps::readMachineRegistryString(const std::wstring& keyPath,
                                                           const std::string& valueName,
                                                           char* buffer, std::size_t capacity) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return RegistryRead::KeyNotOpened;
  }
  DWORD size = static_cast<DWORD>(capacity);
  const LONG status = RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? RegistryRead::ValueRead : RegistryRead::ValueNotRead;
}

void WindowsPlatformOps::writeConsole(const std::string& text) { std::cout << text; }

void WindowsPlatformOps::runShellCommand(const std::string& line) {
  // On a pipe or a file standard output is fully buffered; without this the
  // interpreter's own output would come before ours.
  std::cout.flush();
  // Handing the line to the command interpreter is what this operation is for.
  std::system(line.c_str());  // NOLINT(cert-env33-c)
}

void WindowsPlatformOps::sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

std::int64_t WindowsPlatformOps::currentTimeSeconds() { return _time64(nullptr); }
