// q9probe procout: a tool's output as the details window's text pages read it.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "DetailsHelper.h"
#include "probe.h"
#include "win/codepage.h"

namespace {

int ProcOut(const q9probe::Args& args) {
  const char* usage = "usage: procout SECONDS CMD [ARG...]";
  if (args.size() < 2) return q9probe::Fail(87, usage);
  char* end = nullptr;
  const double seconds = std::strtod(args[0].c_str(), &end);
  // Written as !(seconds > 0) so that "nan", which strtod accepts, is refused too. The upper bound
  // is one day and keeps the conversion to milliseconds well inside long long.
  if (!end || *end || args[0].empty() || !(seconds > 0) || seconds > 86400) return q9probe::Fail(87, "SECONDS must be a positive number");
  CStringW output;
  const std::vector<std::string> command(args.begin() + 1, args.end());
  // The fraction counts down to whole milliseconds: 1.5 becomes 1500, and the rest is cut off.
  if (!CDetailsHelper::GetProcessOutputAsString(command, output,
                                                std::chrono::milliseconds(static_cast<long long>(seconds * 1000))))
    return q9probe::Fail(2, "the tool could not be started");
  const std::string text = WideToUtf8(output.GetString());
  // Written by length and without an added newline, so the output ends just as the text does.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("procout", "SECONDS CMD [ARG...]", ProcOut);
