#pragma once

#include <cstdint>

// The process's open descriptors: its limit, and one held in reserve for the moment all others
// are in use. Platform calls only: nothing here logs or throws.
namespace talvo::platform {

// Raises the soft limit of open descriptors to the hard limit. Returns 0, with `limit` the soft
// limit now in effect, or the errno of the call that failed, with `limit` as it stands.
int raiseDescriptorLimit(uint64_t& limit);

// One descriptor kept back: released when every other descriptor is in use, it lets a server
// take one waiting connection only to close it, so that the client learns at once that it was
// not served instead of waiting in the backlog.
class SpareDescriptor {
  public:
    // Takes the reserve at once; holds nothing when no descriptor was free.
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // Gives the descriptor back for one use.
    void release();
    // Takes the reserve again unless it is held; false when no descriptor was free.
    bool restore();
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace talvo::platform
