// Tac: reads a file backwards in 40960-byte blocks and hands its complete
// lines to a callback, newest first, until the callback asks to stop. Bytes
// after the file's last line feed (a line still being written) are never
// handed out. A line that does not fit a block (40960 bytes or more with its
// line feed) is skipped and reported once through on_long_line; older lines
// are still read. Anything but a regular file (a named pipe, a device, a
// folder) is refused with an error, never opened for a blocking read.
// Any thread; no shared state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace agent {

inline constexpr std::size_t kTacBlockSize = 40960;

// Receives one line without its line feed; returns false to stop reading.
using TailCB = std::function<bool(std::string_view line)>;

// Processes the lines of one block (see tac.cpp). Returns the carry: the
// length of the leading bytes that belong to a line begun before the block
// (0 when stopped), and whether to go on.
struct BlockResult {
  std::size_t carry = 0;
  bool go_on = true;
};
BlockResult ProcessBlock(std::string_view block, const TailCB& cb, bool at_file_start);

// The highest position at or below start that holds byte c, or -1.
long LastIndexByte(std::string_view block, char c, long start);

util::Error Tac(const std::string& path, const TailCB& cb, const std::function<void()>& on_long_line = {},
                std::size_t block_size = kTacBlockSize);

}  // namespace agent
