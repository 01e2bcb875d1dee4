/*
 * Prints the encoder's command line, runs it as a child process, waits for it to finish, and then
 * prints the name of the finished avatar. The chunk grid and frame count must be set beforehand,
 * since they form that name. A failure to start, wait or exit cleanly ends the run through fatal.
 */
#include "encoder.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "fatal.h"
#include "run_state.h"

extern char** environ;

std::vector<std::string> encoderArguments(const RunState& st) {
  std::vector<std::string> args = {"./compimg.exe", "-ace", "-c" + std::to_string(st.opt.c + 1),
                                   "-r0", "-pt"};
  if (st.opt.o == 0) args.emplace_back("-t");
  args.emplace_back("-emov");
  args.push_back("-M" + st.filename);
  args.emplace_back("+segments.txt");
  return args;
}

void runEncoder(RunState& st) {
  std::puts("Encoding texture file...");
  std::vector<std::string> args = encoderArguments(st);
  std::string line;
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  for (std::string& arg : args) {
    line += (line.empty() ? "" : " ") + arg;
    argv.push_back(&arg[0]);
  }
  argv.push_back(nullptr);
  std::puts(line.c_str());
  std::fflush(stdout);  // the encoder writes to the same stream

  // No shell: the target name reaches the encoder inside its one argument.
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    fatal("ERROR trying to run COMPIMG!");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fatal("ERROR trying to run COMPIMG!");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fatal("ERROR trying to run COMPIMG!");

  std::printf("\n\n!!! DONE !!!\nYour avatar name is: %s%ds*%dh*%dv*.mov\n", st.filename.c_str(),
              int(st.numFrames), st.piecesX, st.piecesY);
  // main still owns st, so its wands must be destroyed before the library shuts down.
  st.mw.reset();
  st.pw.reset();
  MagickWandTerminus();
}
