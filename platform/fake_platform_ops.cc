#include "platform/fake_platform_ops.h"

#include <cstring>

bool FakePlatformOps::pathExists(const std::string& name) {
  log.push_back("pathExists " + name);
  return existing.count(name) > 0;
}

RegistryRead FakePlatformOps::readMachineRegistryString(const std::wstring& keyPath,
                                                        const std::string& valueName, char* buffer,
                                                        std::size_t capacity) {
  log.push_back("readMachineRegistryString " + std::string(keyPath.begin(), keyPath.end()) + " " +
                valueName + " " + std::to_string(capacity));
  switch (registry) {
    case FakeRegistry::NoKey:
      return RegistryRead::KeyNotOpened;
    case FakeRegistry::NoValue:
      return RegistryRead::ValueNotRead;
    case FakeRegistry::Refused:
      std::memset(buffer, 'X', capacity);  // what a refused read leaves is undefined
      return RegistryRead::ValueNotRead;
    case FakeRegistry::Value:
      break;
  }
  if (registryValue.size() > capacity) {
    std::memcpy(buffer, registryValue.data(), capacity);  // as a partial read might
    return RegistryRead::ValueNotRead;
  }
  std::memcpy(buffer, registryValue.data(), registryValue.size());
  return RegistryRead::ValueRead;
}

void FakePlatformOps::writeConsole(const std::string& text) {
  log.push_back("writeConsole " + text);
}

void FakePlatformOps::runShellCommand(const std::string& line) {
  log.push_back("runShellCommand " + line);
}

void FakePlatformOps::sleepMilliseconds(unsigned milliseconds) {
  log.push_back("sleepMilliseconds " + std::to_string(milliseconds));
}

std::int64_t FakePlatformOps::currentTimeSeconds() {
  log.push_back("currentTimeSeconds");
  return clock;
}
