#include "launcher/launch_sequence.h"
#include "platform/windows_platform_ops.h"

int main(int argc, char** argv) {
  WindowsPlatformOps ops;
  return runLaunchSequence(ops, argc, argv);
}
