// A private machine and user for profile tests: the setup profile's folder
// (Q9_COMMON_APPDATA), the user's folder (XDG_CONFIG_HOME, which holds the
// key of stored secrets too) and the settings store (Q9_REGISTRY_ROOT), and
// an application side whose flags, answers and clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "StandaloneProfile.h"
#include "capture_log.h"
#include "temp_dir.h"

class TestHost : public IProfileHost {
 public:
  bool IsNormalStart() const override { return normalStart; }
  bool HasControlProgramOptions() const override { return controlProgram; }
  CString GetControlProgramUser() const override { return user; }
  CString GetControlProgramPassword() const override { return password; }
  bool IsAutoLaunch() const override { return autoLaunch; }
  int ShowAppMessageBox(const char* text, UINT type) override {
    boxes.emplace_back(text);
    return type & q9profile::kMbYesNo ? answer : 1;
  }
  DWORD GetTickCount() const override { return tick; }

  bool normalStart = true;
  bool controlProgram = false;
  bool autoLaunch = false;
  CString user, password;  // the password protected for the process
  int answer = q9profile::kIdNo;
  std::vector<std::string> boxes;
  DWORD tick = 5000;
};

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    ::setenv("Q9_COMMON_APPDATA", (dir_ / "etc").c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", (dir_ / "reg").c_str(), 1);
    std::filesystem::create_directories(dir_ / "reg");
    std::filesystem::create_directories(std::filesystem::path(SetupPath()).parent_path());
  }

  std::string SetupPath() const { return dir_ / "etc/Halbrook/Halvern Client/config.q9c"; }
  std::string ClientPath() const { return dir_ / "cfg/Halbrook/VPN/client.q9c"; }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Doc(const std::string& body) { return "<PROFILE>" + body + "</PROFILE>"; }
  void WriteSetup(const std::string& body) const { WriteFile(SetupPath(), Doc(body)); }
  void WriteClient(const std::string& body) const { WriteFile(ClientPath(), Doc(body)); }

  // A new profile object as start-up makes one: Init, then LoadSettings.
  std::unique_ptr<CStandaloneProfile> Start() {
    auto p = std::make_unique<CStandaloneProfile>();
    p->SetHost(&host_);
    p->Init(nullptr, false);
    p->LoadSettings();
    return p;
  }

  static bool Logged(const CaptureLog& log, const std::string& text) {
    for (const auto& l : log.lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  q9test::TempDir dir_;
  TestHost host_;
};
