// What the relaunch stand-in (relaunch_standin.cpp) recorded of its starts.
#pragma once

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace q9test {

struct RelaunchStart {
  std::string program;
  int arguments = -1;
  std::string input;
  int holding = -1;  // processes whose command line held the input's sid or otc
};

// A session id of 32 hex digits that no other process holds: "holding"
// counts every process of the machine, and tests side by side put the fixed
// ids of their own on command lines.
inline std::string UniqueSid() {
  std::random_device random;
  char text[33];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
  return text;
}

inline std::vector<RelaunchStart> ReadRelaunchRecord(const std::string& file) {
  std::vector<RelaunchStart> starts;
  std::ifstream in(file);
  RelaunchStart s;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char* key) { return line.substr(std::string(key).size()); };
    if (line.rfind("program=", 0) == 0) s.program = value("program=");
    else if (line.rfind("arguments=", 0) == 0) s.arguments = std::stoi(value("arguments="));
    else if (line.rfind("input=", 0) == 0) s.input = value("input=");
    else if (line.rfind("holding=", 0) == 0) s.holding = std::stoi(value("holding="));
    else if (line == "end") {
      starts.push_back(s);
      s = RelaunchStart{};
    }
  }
  return starts;
}

}  // namespace q9test
