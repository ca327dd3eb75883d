// The TCP frame reader: the input is everything the printer sends on the
// connection, one or more answer frames, arriving through a real socket
// (one end of a socket pair) and read by QVTSocketClient::get_response
// until it fails. Whatever the bytes, the reader must stay inside its
// buffers and end at the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "transport/socket_client.h"

namespace {

class PairClient : public QVTSocketClient {
public:
    explicit PairClient(int fd) : QVTSocketClient(AdoptConnected{}, fd) {}
};

// Frames in the stream never exceed its length; a bound that ends the loop
// even if a reader stopped consuming.
constexpr int kMaxFrames = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The writer runs beside the reader, so a stream larger than the socket
    // buffer cannot block the harness.
    std::thread printer([fd = fds[1], data, size] {
        size_t off = 0;
        while (off < size) {
            ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(fd);
    });
    {
        PairClient client(fds[0]);
        std::string json;
        size_t frames = 0;
        for (int i = 0; i < kMaxFrames && client.get_response(json); ++i) {
            ++frames;
            // A frame is at least its 14 fixed bytes.
            qvfuzz::require(frames * 14 <= size, "more frames read than the stream holds");
            qvfuzz::require(json.find('\0') == std::string::npos, "zero byte inside the handed-over text");
        }
    }
    printer.join();
    return 0;
}
