#pragma once
// Writing to a descriptor without losing a piece to a short write or a signal.
#include <cstddef>

// Writes all `len` bytes, retrying short writes and EINTR. False (errno set
// by write) when the descriptor refuses more. Async-signal-safe.
bool write_all(int fd, const void* data, size_t len);
