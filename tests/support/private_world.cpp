// Every test program runs in folders of its own, whatever the machine holds
// (an installed suite, its desktop entries, machine settings, a user's
// home): before the program's own initialisers and main, a private root is
// made below TMPDIR (else /tmp), and
//   TMPDIR             the root itself (1777, as /tmp: other users' processes
//                      of a test write there; its name is short, since the
//                      sockets of tests live below it and a socket's path has
//                      at most 107 characters),
//   HOME               root/home (0700), with .config, .local/share, .cache
//                      and .local/state in it, which
//   XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME name,
//   XDG_RUNTIME_DIR    root/run (0700),
//   XDG_DATA_DIRS      root/share first, then what it held (else the
//                      standard /usr/local/share:/usr/share, which GTK needs),
//   Q9_REGISTRY_ROOT   root/registry (the user's hive and the machine's),
//   Q9_CERTSTORE_ROOT  root/certstores, Q9_COMMON_APPDATA root/common,
//   Q9_PROGRAM_FILES   root/programs (empty: no installed suite is found),
//   Q9_TEST_PRIVATE_ROOT the root itself.
// A program started with Q9_TEST_PRIVATE_ROOT naming a folder (this program
// again, under a private X server or in namespaces of its own, or a test
// program a test runs) keeps the environment it was given. The root is
// removed once this process and every process it forked without starting a
// program have ended, also when a time-out kills it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "private_world.h"

extern char** environ;

namespace {

[[noreturn]] void Refuse(const std::string& what) {
  std::fprintf(stderr, "%s: %s; the tests do not run in the machine's own folders\n", what.c_str(),
               std::strerror(errno));
  std::_Exit(125);
}

bool IsFolder(const char* path) {
  struct stat st {};
  return path && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Made(const std::string& path, mode_t mode) {
  // The mode exactly, whatever the umask.
  if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) Refuse("cannot make " + path);
  return path;
}

void Set(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) Refuse(std::string("cannot set ") + name);
}

// A shell in a session of its own (not a child of this program, and out of
// reach of a signal to the test's process group) removes the root when the
// pipe's writing end is closed: this process's copy is closed when it ends,
// and the copies of processes it forks when they end or start a program.
void RemoveWhenDone(const std::string& root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Refuse("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Read-only entries a test left are made writable first.
  std::string script = "(cat <&3 >/dev/null; chmod -R u+rwx -- \"$0\"; rm -rf --one-file-system -- \"$0\") & exit 0";
  std::string sh = "sh", c = "-c", folder = root;
  char* argv[] = {sh.data(), c.data(), script.data(), folder.data(), nullptr};
  pid_t shell = 0;
  const int rc = ::posix_spawn(&shell, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[0]);
  if (rc != 0) {
    errno = rc;
    Refuse("cannot start the shell that removes " + root);
  }
  int status = 0;
  while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  // fds[1] stays open, close-on-exec, as long as this process lives.
}

// Before the initialisers of the program's own objects (priority 101 comes
// first among them) and main.
__attribute__((constructor(101))) void MakePrivateWorld() {
  if (IsFolder(std::getenv(q9test::kPrivateRootVariable))) return;
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') base = t;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string root = base + "/q9XXXXXX";
  if (!::mkdtemp(root.data())) Refuse("cannot make a private folder in " + base);
  RemoveWhenDone(root);
  const std::string home = Made(root + "/home", 0700);
  Made(home + "/.local", 0700);
  const std::string data = home + "/.local/share", state = home + "/.local/state";
  const std::string config = home + "/.config", cache = home + "/.cache";
  for (const std::string& f : {data, state, config, cache}) Made(f, 0700);
  const std::string share = Made(root + "/share", 0755);
  std::string dirs = "/usr/local/share:/usr/share";
  if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d) dirs = d;
  Set("HOME", home);
  Set("XDG_CONFIG_HOME", config);
  Set("XDG_DATA_HOME", data);
  Set("XDG_CACHE_HOME", cache);
  Set("XDG_STATE_HOME", state);
  Set("XDG_RUNTIME_DIR", Made(root + "/run", 0700));
  Set("XDG_DATA_DIRS", share + ":" + dirs);
  Set("Q9_REGISTRY_ROOT", Made(root + "/registry", 0755));
  Set("Q9_CERTSTORE_ROOT", Made(root + "/certstores", 0755));
  Set("Q9_COMMON_APPDATA", Made(root + "/common", 0755));
  Set("Q9_PROGRAM_FILES", Made(root + "/programs", 0755));
  // Open to others only once every folder of its own is in place.
  if (::chmod(root.c_str(), 01777) != 0) Refuse("cannot open " + root);
  Set("TMPDIR", root);
  Set(q9test::kPrivateRootVariable, root);
}

}  // namespace
