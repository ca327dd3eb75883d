#pragma once
// Incremental SHA-256, so the fake printer can fingerprint a document of any
// size without holding it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvemu {

class Sha256 {
public:
    Sha256() { reset(); }
    void reset();
    void update(const uint8_t* data, size_t len);
    // Lower-case hex digest; the object must be reset before reuse.
    std::string hex_final();

private:
    void block(const uint8_t* p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t buf_len_ = 0;
    uint64_t total_ = 0;
};

// Digest of a whole text, for tests and the log.
std::string sha256_hex(const std::string& data);

}  // namespace qvemu
