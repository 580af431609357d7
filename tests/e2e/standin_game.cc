// Stands in for the game's arma2oa.exe in the end-to-end tests: appends one
// record of how it was started to the file that STANDIN_GAME_RECORD names.
// A record is the time it started (microseconds since 1970, on the clock that
// Linux's time() reads under Wine), its own path, its working folder and then each argument, every
// field as "<length>:<bytes>,", and ends with a line feed.
#define _WIN32_WINNT 0x0602  // for GetSystemTimePreciseAsFileTime
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void writeField(std::FILE* record, const char* text) {
  std::fprintf(record, "%u:", static_cast<unsigned>(std::strlen(text)));
  std::fputs(text, record);
  std::fputc(',', record);
}

long long microsSince1970() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const long long ticks = (static_cast<long long>(now.dwHighDateTime) << 32) |
                          static_cast<long long>(now.dwLowDateTime);
  return (ticks - 116444736000000000LL) / 10;
}

}  // namespace

int main(int argc, char** argv) {
  char started[32];
  std::snprintf(started, sizeof started, "%lld", microsSince1970());
  const char* recordPath = std::getenv("STANDIN_GAME_RECORD");
  if (recordPath == nullptr) {
    return 2;
  }
  std::FILE* record = std::fopen(recordPath, "ab");
  if (record == nullptr) {
    return 3;
  }
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  char folder[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, folder);
  writeField(record, started);
  writeField(record, exe);
  writeField(record, folder);
  for (int i = 1; i < argc; ++i) {
    writeField(record, argv[i]);
  }
  std::fputc('\n', record);
  std::fclose(record);
  return 0;
}
