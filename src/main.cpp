#include <cstdio>

int main() {
  std::puts("Orvendale: the desktop host is not built yet.");
  return 0;
}
