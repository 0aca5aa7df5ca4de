#pragma once

#include <string>

namespace talvo {

// Marks the first running instance of the program under a machine-wide name. The lock is held
// for the life of the object and released by the system when the process ends in any way.
class QVInstanceTracker {
  public:
    // Throws QVException "Unable to create mutex." when the platform refuses the lock object.
    explicit QVInstanceTracker(const std::string& name);
    ~QVInstanceTracker();
    QVInstanceTracker(const QVInstanceTracker&) = delete;
    QVInstanceTracker& operator=(const QVInstanceTracker&) = delete;

    // False when another holder of the name existed already.
    bool isFirstInstance() const { return firstInstance_; }
    const std::wstring& name() const { return name_; }

  private:
    int handle_;
    std::wstring name_;
    bool firstInstance_;
};

}  // namespace talvo
