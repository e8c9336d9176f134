#include <cstdio>

// Entry point. The command-line front end replaces this body.
int main() {
  std::printf("PXK version %d.%d.%d.%d\n", PXK_VERSION_MAJOR, PXK_VERSION_MINOR, PXK_VERSION_PATCH,
              PXK_VERSION_BUILD);
  return 0;
}
