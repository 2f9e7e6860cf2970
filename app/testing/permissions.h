// File permissions that bind also when tests and benchmarks run as the
// superuser, for the cases that need a folder that cannot be read.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nalvo {

// Makes file permissions bind the calling thread, and the threads it starts
// from then on, also when the tests run as the superuser: the capabilities
// that override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) leave the
// thread's effective set for the guard's lifetime. Threads started before keep
// theirs. binds() is false when that could not be done.
class PermissionsBind {
public:
    PermissionsBind() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            binds_ = false;
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        binds_ = ::syscall(SYS_capset, &header_, reduced) == 0;
        dropped_ = binds_;
    }
    ~PermissionsBind() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    PermissionsBind(const PermissionsBind&) = delete;
    PermissionsBind& operator=(const PermissionsBind&) = delete;
    bool binds() const { return binds_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool binds_ = true;
    bool dropped_ = false;
};

}  // namespace nalvo
