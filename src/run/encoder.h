// SPDX-License-Identifier: GPL-3.0-or-later
// Running the host's texture encoder on the chunks.
#ifndef ZODIDI_ENCODER_H_
#define ZODIDI_ENCODER_H_

#include <string>
#include <vector>

struct RunState;

/// The encoder's argument list, program path first.
std::vector<std::string> encoderArguments(const RunState& st);

/// Runs ./compimg.exe on "segments.txt" and waits for it; on success prints the
/// avatar's name and releases the library, otherwise returns false with st.failure set.
bool runEncoder(RunState& st);

#endif  // ZODIDI_ENCODER_H_
