// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/encoder.h"

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/run_state.h"

// Starts the external texture encoder as a child process and turns the way it ends into success or
// a recorded failure. runEncoder builds the argument list, spawns the program without a shell,
// waits for it and accepts only a normal exit with status 0. Failures to start, to wait or to
// finish go through encoderFailed, which leaves their reason in st.failure.
extern char** environ;

namespace {

bool encoderFailed(RunState& st, const std::string& program, const std::string& why) {
  return failBecause(&st.failure, program, why, "ERROR trying to run COMPIMG!");
}

// Takes the error number that posix_spawn returns, not errno.
std::string spawnFailure(int error) {
  switch (error) {
    case ENOENT:
      return "not found in the current folder";
    case EACCES:
      return "not executable (no permission to run it)";
    case ENOEXEC:
      return "not a program this system can run";
    default:
      return std::string("could not be started: ") + std::strerror(error);
  }
}

// Decodes a waitpid status: signal 9 gives "killed by signal 9 (SIGKILL)", and a signal without a
// known abbreviation gives the number alone.
std::string endOf(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "ended abnormally";
}

}  // namespace

std::vector<std::string> encoderArguments(const RunState& st) {
  // The option is stored from zero and passed one higher: opt.c of 0 becomes "-c1".
  std::vector<std::string> args = {"./compimg.exe", "-ace", "-c" + std::to_string(st.opt.c + 1),
                                   "-r0", "-pt"};
  if (st.opt.o == 0) args.emplace_back("-t");
  args.emplace_back("-emov");
  args.push_back("-M" + st.filename);
  args.emplace_back("+segments.txt");
  return args;
}

bool runEncoder(RunState& st) {
  std::puts("Encoding texture file...");
  std::vector<std::string> args = encoderArguments(st);
  std::string line;
  std::vector<char*> argv;
  for (std::string& arg : args) {
    line += (line.empty() ? "" : " ") + arg;
    // These pointers refer into the strings of args, so args must stay unchanged until the spawn
    // has returned.
    argv.push_back(&arg[0]);
  }
  argv.push_back(nullptr);
  std::puts(line.c_str());
  std::fflush(stdout);  // the encoder writes to the same stream

  // No shell: the target name reaches the encoder inside its one argument.
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) return encoderFailed(st, args[0], spawnFailure(error));
  // The frames are written and let go: their heaps go back to the system while the
  // encoder starts, not to sit beside it while it runs.
  malloc_trim(0);
  int status = 0;
  // A signal caught by this process can interrupt the wait; the child is still running then, so
  // the wait is repeated.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return encoderFailed(st, args[0], std::string("lost: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return encoderFailed(st, args[0], endOf(status));

  std::printf("\n\n!!! DONE !!!\nYour avatar name is: %s%ds*%dh*%dv*.mov\n", st.filename.c_str(),
              int(st.numFrames), st.piecesX, st.piecesY);
  // Reached only on success; no wand may be used after it.
  MagickWandTerminus();
  return true;
}
