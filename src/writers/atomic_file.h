// SPDX-License-Identifier: GPL-3.0-or-later
// Files the user keeps, written whole or not at all.
#ifndef ZODIDI_ATOMIC_FILE_H_
#define ZODIDI_ATOMIC_FILE_H_

#include <string>
#include <vector>

/// Writes `bytes` to `name` in the current directory through a temporary file in the
/// same folder, NAME.zodidi-XXXXXX, renamed into place once complete; false (and no
/// temporary left), with the system's reason in *why, on failure.
bool writeFileAtomically(const std::string& name, const std::string& bytes, std::string* why);

/// Whether `entry` is named as writeFileAtomically names its temporaries.
bool isTemporaryName(const std::string& entry);

/// Removes from the current directory the temporaries of writeFileAtomically that a
/// process killed before renaming them left (regular files only, and none that is
/// one of `kept`); the number removed.
int removeLeftTemporaries(const std::vector<std::string>& kept);

#endif  // ZODIDI_ATOMIC_FILE_H_
