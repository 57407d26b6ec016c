#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("kyt 0.30.5\n", stdout);
    return 0;
  }
  return 0;
}
