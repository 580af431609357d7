// The least that a launcher can cost: hand a start line of the same kind to
// the command interpreter, then sleep as the launcher does.
#include <windows.h>

#include <cstdlib>

int main() {
  std::system(  // NOLINT(cert-env33-c)
      "start arma2oa.exe -nosplash \"-mod=Expansion;@CBA;@Bramble\" -world=Bramble_Saltcove "
      "-noFilePatching -showScriptErrors ");
  Sleep(5000);
  return 0;
}
