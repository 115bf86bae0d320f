// A test process for the tests of ending one: it starts an Xvfb, a private bus
// and a temporary folder, reports them on fd 3 and waits to be stopped.
#include <unistd.h>

#include <cstdio>

#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

int main() {
  quillmere_test::XvfbServer x;
  quillmere_test::DbusSession bus;
  quillmere_test::TempDir folder;
  FILE* report = fdopen(3, "w");
  if (report == nullptr) return 1;
  std::fprintf(report, "%d %s %d\n", x.pid(), x.display().c_str(), bus.pid());
  std::fflush(report);
  while (true) pause();
}
