/*
 * Hands the arguments after the program name to run and turns its error into exit status 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = vistrel::app::run(args);
  if (!r) {
    std::string line = "fatal: " + r.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
