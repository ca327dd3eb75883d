// qvbench-sink ADDRESS PORT: accepts one TCP connection, reads it to the end
// and prints the byte count and SHA-256 — the same work the fake printer does
// for a document, without the protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sha256.h"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: qvbench-sink ADDRESS PORT\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        perror("qvbench-sink");
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return 1;
    qvemu::Sha256 digest;
    std::vector<uint8_t> buf(1 << 16);
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0) break;
        digest.update(buf.data(), static_cast<size_t>(n));
        total += static_cast<unsigned long long>(n);
    }
    printf("bytes=%llu sha256=%s\n", total, digest.hex_final().c_str());
    close(c);
    close(fd);
    return 0;
}
