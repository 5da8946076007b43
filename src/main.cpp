// Placeholder entry point; the command line arrives with the task dispatch.
#include <cstdio>

int main() {
  std::puts("Unknown task: ");
  return 0;
}
