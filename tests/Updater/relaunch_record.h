// What the relaunch stand-in (relaunch_standin.cpp) recorded of its starts.
#pragma once

#include <fstream>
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
