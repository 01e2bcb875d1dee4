// SPDX-License-Identifier: GPL-3.0-or-later
#include "writers/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

bool writeFileAtomically(const std::string& name, const std::string& bytes, std::string* why) {
  std::string temporary = name + ".XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  int error = 0;
  auto check = [&error](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
  };
  check(writeAll(fd, bytes));
  check(::fchmod(fd, 0666 & ~currentUmask()) == 0);  // mkstemp made it 0600
  check(::close(fd) == 0);
  if (error == 0) check(::rename(temporary.c_str(), name.c_str()) == 0);
  if (error != 0) {
    ::unlink(temporary.c_str());
    *why = std::strerror(error);
  }
  return error == 0;
}
