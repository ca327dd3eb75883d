#pragma once
// Sizes of the device frame, shared by the request and the document frame.
#include <climits>
#include <cstddef>
#include <cstdint>

namespace qvframe {

// Head, total length, code, reserved, JSON length and trailer.
constexpr uint32_t kFrameOverhead = 14;
// The printer may read the total length as a signed count.
constexpr uint64_t kMaxFrameLength = INT32_MAX;
// The JSON length field is 16 bits.
constexpr uint32_t kMaxJsonLength = 0xFFFF;
// The document goes out in pieces of this size, the last one shorter.
constexpr size_t kPieceSize = 2048;

}  // namespace qvframe
