// The client's side of the shared block: eight 1024-byte channels, byte 0 of
// each the full flag, the rest a zero-terminated message. The block is a file
// mapped shared ("talox_mmap_file" in the slot) or a System V segment; the
// client creates it before the application starts and removes it at the end.
// Only the client's own user may read or write it (mode 0600): anyone who can
// write the block can send the application control messages.
// This is written independently of the runtime's own channel code, so that a
// layout fault on one side is not mirrored on the other.
#pragma once

#include <string>

namespace client {

enum Channel {
    kProcessControl = 0,
    kGraphicsReply = 3,
    kHeartbeat = 4,
    kAppStatus = 5,
    kTrickleUp = 6,
    kTrickleDown = 7,
};

constexpr int kChannelSize = 1024;
constexpr int kNumChannels = 8;
constexpr int kBlockSize = kChannelSize * kNumChannels;

class SharedBlock {
  public:
    SharedBlock() = default;
    ~SharedBlock();
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    // Creates (or truncates and zeroes) the mapped file at path. False with
    // a reason in *err on failure.
    bool create_mmap(const std::string& path, std::string* err);
    // Creates a fresh System V segment with the key (an existing one of that
    // key is refused). False with a reason in *err on failure.
    bool create_sysv(int key, std::string* err);
    // Unmaps or detaches, and removes the file or segment.
    void destroy();

    void reset();
    // Places a message if the channel is empty; false when it is still full.
    bool send(int channel, const std::string& text);
    // Takes a waiting message; false when the channel is empty.
    bool take(int channel, std::string* text);
    bool full(int channel) const;

  private:
    unsigned char* chan(int c) const { return base_ + c * kChannelSize; }
    unsigned char* base_ = nullptr;
    std::string path_;
    int shmid_ = -1;
};

}  // namespace client
