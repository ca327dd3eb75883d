// qvbench-send ADDRESS PORT FILE: sends a file over one TCP connection with a
// plain read/send loop — the least any sender of those bytes has to do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: qvbench-send ADDRESS PORT FILE\n");
        return 2;
    }
    int in = open(argv[3], O_RDONLY);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &addr.sin_addr);
    if (in < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("qvbench-send");
        return 1;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return 1;
            off += w;
        }
    }
    close(fd);
    close(in);
    return 0;
}
