// The least that a launcher's failure path can cost: the interpreter's pause.
#include <cstdlib>

int main() {
  std::system("Pause");  // NOLINT(cert-env33-c)
  return 0;
}
