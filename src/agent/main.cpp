// korvane-agent's entry. For now it only prints its banner.
#include <cstdio>

int main() {
  std::printf("korvane-agent v1.12.1\n");
  return 0;
}
