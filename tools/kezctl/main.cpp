// kezctl: the operator's command-line tool (see kezctl.h and the README).
#include <iostream>
#include <string>
#include <vector>

#include "tools/kezctl/kezctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kez::ctl::Run(args, std::cout, std::cerr);
}
