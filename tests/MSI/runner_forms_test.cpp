// The runner's forms beside the custom actions, as the package's maintainer
// scripts use them: a library's self-registration and the machine values,
// one table of runs in order, each with its exit code and output.
#include <string>
#include <vector>

#include "msi_fixture.h"

using q9test::ActionTest;
using q9test::DumpKey;

namespace {

struct Row {
  std::vector<std::string> args;
  int exitCode;
  std::string output;
};

TEST_F(ActionTest, RunnerRegistersLibrariesAndWritesMachineValues) {
  const std::string clsid = std::string("Software\\Classes\\CLSID\\") + kTestControl;
  const Row rows[] = {
      {{"--set-value", "SOFTWARE\\Q9Pkg\\Shell\\Command", "", "\"/opt/Q9 VPN/q9qnclientW\" \"%1\""}, 0, "result 0\n"},
      {{"--set-value", "SOFTWARE\\Q9Pkg", "Named", "text"}, 0, "result 0\n"},
      {{"--set-dword", "SOFTWARE\\Q9Pkg", "Count", "0x10"}, 0, "result 0\n"},
      {{"--set-binary", "SOFTWARE\\Q9Pkg", "Key", "00fF10"}, 0, "result 0\n"},
      {{"--has-key", "SOFTWARE\\Q9Pkg\\Shell\\Command"}, 0, "result 0\n"},
      {{"--remove-value", "SOFTWARE\\Q9Pkg", "Named"}, 0, "result 0\n"},
      {{"--remove-value", "SOFTWARE\\Q9Pkg", "Count"}, 0, "result 0\n"},
      {{"--remove-value", "SOFTWARE\\Q9Pkg", "Key"}, 0, "result 0\n"},
      // What is not there is no failure to remove.
      {{"--remove-value", "SOFTWARE\\Q9Pkg", "Named"}, 0, "result 0\n"},
      {{"--remove-value", "SOFTWARE\\Q9Pkg\\Missing", "Named"}, 0, "result 0\n"},
      // A key that holds a key or a value stays; an empty one goes, a missing one is no failure.
      {{"--remove-empty-key", "SOFTWARE\\Q9Pkg\\Shell"}, 1, "result 145\n"},
      {{"--remove-empty-key", "SOFTWARE\\Q9Pkg\\Shell\\Command"}, 1, "result 145\n"},
      {{"--remove-key", "SOFTWARE\\Q9Pkg\\Shell"}, 0, "result 0\n"},
      {{"--has-key", "SOFTWARE\\Q9Pkg\\Shell\\Command"}, 1, "result 2\n"},
      {{"--set-value", "SOFTWARE\\Q9Pkg\\Empty\\Leaf", "Named", "text"}, 0, "result 0\n"},
      {{"--remove-value", "SOFTWARE\\Q9Pkg\\Empty\\Leaf", "Named"}, 0, "result 0\n"},
      {{"--remove-empty-key", "SOFTWARE\\Q9Pkg\\Empty\\Leaf"}, 0, "result 0\n"},
      {{"--remove-empty-key", "SOFTWARE\\Q9Pkg\\Empty"}, 0, "result 0\n"},
      {{"--has-key", "SOFTWARE\\Q9Pkg\\Empty"}, 1, "result 2\n"},
      {{"--remove-empty-key", "SOFTWARE\\Q9Pkg\\Empty"}, 0, "result 0\n"},
      {{"--remove-key", "SOFTWARE\\Q9Pkg\\Shell"}, 0, "result 0\n"},
      {{"--register", Q9_TEST_CONTROL_V1}, 0, "result 0x00000000\n"},
      {{"--has-key", clsid + "\\InprocServer32"}, 0, "result 0\n"},
      {{"--unregister", Q9_TEST_CONTROL_V1}, 0, "result 0x00000000\n"},
      {{"--has-key", clsid}, 1, "result 2\n"},
      // A library without the entry, a missing library, forms that are not whole.
      {{"--register", Q9_MSI_INSTALL}, 2, ""},
      {{"--register", "/nonexistent/libnone.so"}, 2, ""},
      {{"--set-value", "SOFTWARE\\Q9Pkg", "Named"}, 2, ""},
      {{"--remove-key", ""}, 2, ""},
      // Numbers that do not fit 32 bits or are no numbers, digits that are not whole bytes.
      {{"--set-dword", "SOFTWARE\\Q9Pkg", "Count", "4294967296"}, 2, ""},
      {{"--set-dword", "SOFTWARE\\Q9Pkg", "Count", "-1"}, 2, ""},
      {{"--set-dword", "SOFTWARE\\Q9Pkg", "Count", "12x"}, 2, ""},
      {{"--set-dword", "SOFTWARE\\Q9Pkg", "Count", ""}, 2, ""},
      {{"--set-binary", "SOFTWARE\\Q9Pkg", "Key", "abc"}, 2, ""},
      {{"--set-binary", "SOFTWARE\\Q9Pkg", "Key", "zz"}, 2, ""},
      {{"--other", "SOFTWARE\\Q9Pkg"}, 2, ""},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    std::vector<std::string> argv{Q9_MSIRUN};
    argv.insert(argv.end(), rows[i].args.begin(), rows[i].args.end());
    const q9test::ActionRun run = q9test::RunProgram(argv);
    EXPECT_EQ(run.exitCode, rows[i].exitCode) << "row " << i;
    EXPECT_EQ(run.output, rows[i].output) << "row " << i;
    if (i == 3) {
      EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q9Pkg"),
                ": Count = DWORD 16\n: Key = TYPE3 size 3\n: Named = SZ \"text\"\nShell:\n"
                "Shell\\Command: @ = SZ \"\"/opt/Q9 VPN/q9qnclientW\" \"%1\"\"\n");
      unsigned char bytes[8] = {};
      DWORD size = sizeof bytes;
      ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q9Pkg", "Key", RRF_RT_REG_BINARY, nullptr, bytes, &size),
                ERROR_SUCCESS);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), std::string("\x00\xff\x10", 3));
    }
  }
  // The key stays, empty: only the values and the tree named went.
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q9Pkg"), ":\n");
}

}  // namespace
