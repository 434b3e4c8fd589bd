// The firewall service's stand-in as a program: q9fwstandin ENDPOINT
// [PROCEDURE=RESULT[,RESULT...]]... serves until SIGTERM or SIGINT, prints
// "listening" once it serves, then "call LINE" for every call as it comes.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "firewall_standin.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: q9fwstandin ENDPOINT [PROCEDURE=RESULT[,RESULT...]]...\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

  q9test::FirewallServiceStandin standin;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    std::vector<std::uint32_t> results;
    for (std::size_t p = eq + 1; p <= arg.size();) {
      std::size_t comma = arg.find(',', p);
      if (comma == std::string::npos) comma = arg.size();
      results.push_back(static_cast<std::uint32_t>(std::strtoul(arg.substr(p, comma - p).c_str(), nullptr, 0)));
      p = comma + 1;
    }
    standin.Script(arg.substr(0, eq), results);
  }
  standin.OnCall([](const std::string& line) {
    std::printf("call %s\n", line.c_str());
    std::fflush(stdout);
  });
  long rc = standin.Start(argv[1]);
  if (rc != 0) {
    std::fprintf(stderr, "listen failed %ld\n", rc);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  standin.Stop();
  return 0;
}
