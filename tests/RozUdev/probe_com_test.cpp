/*
 * Registers the API library in a registry held in a temporary directory, creates two of its
 * classes by ProgID and unregisters it again, checking the probe's text and exit codes. The runs
 * share one environment string, which carries the registration from step to step, so their order
 * matters. Creating a class prints its CLSID and then interface names, and the whole list must
 * match, order included.
 */
#include <gtest/gtest.h>

#include "probe_run.h"
#include "temp_dir.h"

namespace {

TEST(ProbeCom, RegistersCreatesAndUnregistersTheApiLibrary) {
  q9test::TempDir dir;
  std::string env = "Q9_REGISTRY_ROOT=" + dir.path() + " TMPDIR=" + dir.path();
  int rc = -1;
  EXPECT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  EXPECT_EQ(rc, 0);
  std::string out = q9test::RunProbe({"com", "create", "RozUdev.ZadEzorirEx"}, &rc, env);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "{752D7011-9A53-497A-B6AF-5FE05EA9E620}\nIUnknown\nIDispatch\nIZadEzorirEx\nIZadEzorirExWithWebLogin\n"
            "IZadEzorirExConnectionSettings\nIZadEzorirExConnectionSettingsEx\nIZadEzorirExConnectionSettingsEx2\n"
            "IZadEzorirExConnectionSettingsEx3\nIZadEzorirExConnectionSettingsEx4\n"
            "IZadEzorirExConnectionSettingsEx5\nIZadEzorirExWithOAuthLogin\nIZadEzorirEx2\nIZadEzorirCfgManager\n"
            "IZadEzorirCfgManagerEx\nIZadEzorirCfgManagerEx2\nIZadEzorirLoginEx\nIZadEzorirLoginEx2\n"
            "IZadEzorirExSession\nIConnectionPointContainer\n");
  out = q9test::RunProbe({"com", "create", "RozUdev.PropertyBagX.1"}, &rc, env);
  EXPECT_EQ(out, "{E810078A-1B16-48C0-8920-0BDF003EA803}\nIUnknown\nIDispatch\nIPropertyBagX\nIPropertyBag\n");
  EXPECT_EQ(q9test::RunProbe({"com", "unregister", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  out = q9test::RunProbe({"com", "create", "RozUdev.ZadEzorirEx"}, &rc, env);
  EXPECT_EQ(rc, 1);
  // 2147746291 is 0x800401F3, CO_E_CLASSSTRING: once unregistered, the ProgID is unknown again.
  EXPECT_EQ(out, "failed 2147746291 no class for RozUdev.ZadEzorirEx\n");
  out = q9test::RunProbe({"com", "register", dir / "none.so"}, &rc, env);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("failed 2147942526 register failed for " + dir / "none.so", 0), 0u) << out;
}

}  // namespace
