// SPDX-License-Identifier: GPL-3.0-or-later
// Files the user keeps, written whole or not at all.
#ifndef ZODIDI_ATOMIC_FILE_H_
#define ZODIDI_ATOMIC_FILE_H_

#include <string>

/// Writes `bytes` to `name` in the current directory through a temporary file in the
/// same folder, renamed into place once complete; false (and no temporary left), with
/// the system's reason in *why, on failure.
bool writeFileAtomically(const std::string& name, const std::string& bytes, std::string* why);

#endif  // ZODIDI_ATOMIC_FILE_H_
