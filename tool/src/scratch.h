// What one run of rustload makes for itself and must not leave behind: its temporary
// folders and the processes it waits for. A run stopped by SIGINT, SIGTERM or SIGHUP
// removes the one and ends the other before it ends; what a run killed outright (SIGKILL)
// left in /tmp is removed by the next run, once the process that made it is gone.
#pragma once

#include "cache.h"

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace rustload {

namespace fs = std::filesystem;

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (a command that wants Ctrl-C for
// itself may take SIGINT after), and removes the scratch folders of runs that are gone.
// A stopped run says so in one line and ends by the signal that stopped it.
void stop_cleanly_on_signals();

// The folders a stop removes: remember_folder returns a slot (or -1 when all are taken),
// forget_folder gives it back. TemporaryDir uses these; nothing else needs to.
int remember_folder(const fs::path& folder);
void forget_folder(int slot);

// A child process this run waits for, ended (SIGKILL; its whole process group when it has
// one of its own) when the run is stopped, while the object lives.
class ChildOfThisRun {
 public:
  ChildOfThisRun(pid_t pid, bool own_group);
  ~ChildOfThisRun();
  ChildOfThisRun(const ChildOfThisRun&) = delete;
  ChildOfThisRun& operator=(const ChildOfThisRun&) = delete;

 private:
  int slot_ = -1;
};

// A scratch folder of this run: PARENT/rustload-WHAT.PID.XXXXXX, its owner's process id in
// its name, removed when the object goes or the run is stopped.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& what, const fs::path& parent = "/tmp");
  const fs::path& path() const { return dir_.path(); }

 private:
  TemporaryDir dir_;
};

// Removes PARENT/rustload-WHAT.PID.XXXXXX folders of the user's whose process is gone.
void remove_abandoned_scratch(const fs::path& parent);

}  // namespace rustload
