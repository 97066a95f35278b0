// One visual comparison as the visual-diff action makes it: visual_diff_bench BASE CURRENT DIFF
// reads two PNG files, writes the diff image and prints the number of changed pixels.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "imaging/compare.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: visual_diff_bench BASE CURRENT DIFF\n", stderr);
    return 2;
  }
  auto read = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string base = read(argv[1]);
  const std::string current = read(argv[2]);
  auto diff = tarvinex::imaging::ComparePNGs(base, current, 0);
  if (!diff) {
    std::cerr << diff.error().Message() << "\n";
    return 1;
  }
  std::ofstream(argv[3], std::ios::binary) << diff->png;
  std::cout << diff->changed << " " << diff->total << "\n";
  return 0;
}
