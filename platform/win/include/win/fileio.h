// Plain descriptor writes shared by the stores that keep their state in files.
#pragma once

#include <cstddef>
#include <string>

namespace win {

// Writes all the bytes to fd, going on after an interruption or a short
// write; false on an error (errno tells which).
bool WriteAll(int fd, const void* data, std::size_t length);
inline bool WriteAll(int fd, const std::string& text) { return WriteAll(fd, text.data(), text.size()); }

}  // namespace win
