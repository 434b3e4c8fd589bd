// Stands in for an updated q9vpn that the access host relaunches: records how
// it was started (its own path, its arguments, its whole standard input) and
// whether any process's command line holds the session identifier or the
// one-time code of that input, then ends as told.
//
//   Q9_RELAUNCH_RECORD  the file the record is written to (appended, one block a start)
//   Q9_RELAUNCH_EXIT    the exit code (default 0); "stay": run on for 5 s first
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The values of "name=" items of a query (up to the next "&").
std::vector<std::string> Values(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    for (std::size_t at = text.find(name + "="); at != std::string::npos; at = text.find(name + "=", at + 1)) {
      if (at != 0 && text[at - 1] != '&' && text[at - 1] != '?') continue;
      std::size_t start = at + name.size() + 1;
      std::string value = text.substr(start, text.find('&', start) - start);
      if (!value.empty()) out.push_back(value);
    }
  }
  return out;
}

// How many processes have a command line holding one of the texts.
int CommandLinesHolding(const std::vector<std::string>& secrets) {
  int count = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Through the stream's buffer: a process that ends while it is read fails
    // the read (ESRCH), which the iterator's way would throw out of main.
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string line = text.str();
    for (const auto& s : secrets)
      if (line.find(s) != std::string::npos) {
        ++count;
        break;
      }
  }
  ::closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) self[n] = '\0';
  const char* exitText = std::getenv("Q9_RELAUNCH_EXIT");
  std::string exitHow = exitText ? exitText : "0";
  if (const char* record = std::getenv("Q9_RELAUNCH_RECORD")) {
    std::ofstream out(record, std::ios::app);
    out << "program=" << self << "\n";
    out << "arguments=" << argc - 1 << "\n";
    out << "input=" << input << "\n";
    out << "holding=" << CommandLinesHolding(Values(input, {"sid", "otc"})) << "\n";
    out << "end\n";
  }
  if (exitHow == "stay") {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  }
  return std::atoi(exitHow.c_str());
}
