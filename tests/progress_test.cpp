// SPDX-License-Identifier: GPL-3.0-or-later
// The progress line: shown on a terminal and cleared at the end, absent otherwise.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class Progress : public ToolTest {
 protected:
  // Runs zodidi in the test folder with standard error on a new pseudo-terminal
  // (or a pipe) and standard output in a file; returns what reached standard error.
  std::string runWithStderr(bool terminal, const std::vector<std::string>& args, int* status) {
    int reader = -1, writer = -1;
    if (terminal) {
      struct termios raw {};
      cfmakeraw(&raw);
      if (::openpty(&reader, &writer, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return "";
      }
    } else {
      int ends[2];
      if (::pipe(ends) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return "";
      }
      reader = ends[0];
      writer = ends[1];
    }
    const std::string outPath = dir_ + ".stdout";
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(writer, 2);
      ::close(reader);
      ::close(writer);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv = {const_cast<char*>(ZODIDI_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ZODIDI_BIN, argv.data());
      ::_exit(127);
    }
    ::close(writer);
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(reader, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // a terminal whose other end closed reads EIO
      text.append(buffer, size_t(got));
    }
    ::close(reader);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    ::unlink(outPath.c_str());
    return text;
  }

  std::vector<std::string> frames(int count) {
    std::vector<std::string> args = {"bob"};
    for (int k = 0; k < count; ++k) {
      std::string name = "f" + std::to_string(k) + ".png";
      writeSolid(path(name), 32, 32, k % 2 == 0 ? kRed : kBlue);
      args.push_back("+" + name);
    }
    return args;
  }
};

// The lines drawn on a terminal: what lies between carriage returns.
std::vector<std::string> drawnLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size() && text[from] == '\r') {
    size_t next = text.find('\r', from + 1);
    if (next == std::string::npos) next = text.size();
    lines.push_back(text.substr(from + 1, next - from - 1));
    from = next;
  }
  if (from != text.size()) lines.push_back("(not drawn from a carriage return)");
  return lines;
}

// On a terminal the line counts the frames up to all of them, each drawn from the
// start of the line, and the last thing written blanks it and returns to its start.
TEST_F(Progress, ATerminalShowsTheLineAndItIsClearedAtTheEnd) {
  int status = -1;
  std::string text = runWithStderr(true, frames(6), &status);
  ASSERT_EQ(status, 0) << text;
  std::vector<std::string> lines = drawnLines(text);
  // At least the first and the last, then the blanking and the empty end.
  ASSERT_GE(lines.size(), 4u) << text;
  EXPECT_EQ(lines.back(), "") << text;
  const std::string blank = lines[lines.size() - 2];
  EXPECT_EQ(lines[0].rfind("Importing frames: 2 of 6, ", 0), 0u) << text;
  EXPECT_EQ(lines[lines.size() - 3].rfind("Importing frames: 6 of 6, ", 0), 0u) << text;
  size_t longest = 0;
  for (size_t k = 0; k + 2 < lines.size(); ++k) {
    EXPECT_EQ(lines[k].rfind("Importing frames: ", 0), 0u) << lines[k];
    EXPECT_EQ(lines[k].substr(lines[k].find_last_not_of(' ') - 1, 2), " s") << lines[k];
    longest = std::max(longest, lines[k].size());
  }
  EXPECT_EQ(blank, std::string(longest, ' '));
}

// Standard error that is no terminal gets nothing, whatever the run does.
TEST_F(Progress, APipeGetsNothing) {
  int status = -1;
  EXPECT_EQ(runWithStderr(false, frames(6), &status), "");
  EXPECT_EQ(status, 0);
  RunResult failed = run({"bob", "+f0.png", "+f1.png", "+missing.png"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");
}

// A frame that fails to read clears the line before the error.
TEST_F(Progress, AReadErrorClearsTheLineFirst) {
  std::vector<std::string> args = frames(4);
  writeText(path("bad.png"), "not a picture");
  args.push_back("+bad.png");
  int status = -1;
  std::string text = runWithStderr(true, args, &status);
  EXPECT_EQ(status, 1);
  std::vector<std::string> lines = drawnLines(text);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_EQ(lines.back(), "") << text;
  EXPECT_EQ(lines[lines.size() - 2], std::string(lines[lines.size() - 3].size(), ' ')) << text;
}

}  // namespace
