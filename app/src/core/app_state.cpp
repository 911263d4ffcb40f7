/*
 * Hands out a mutex through a Guard that unlocks it on destruction. A Guard destroyed by exception
 * unwinding first poisons the lock, and lock() then refuses with the caller's sentence.
 */
#include "core/app_state.h"

namespace ledora {

StoreLock::Guard::Guard(StoreLock& lock) : lock_(&lock), exceptions_at_entry_(std::uncaught_exceptions()) {}

StoreLock::Guard::Guard(Guard&& other) noexcept
    : lock_(other.lock_), exceptions_at_entry_(other.exceptions_at_entry_) {
    other.lock_ = nullptr;
}

StoreLock::Guard::~Guard() {
    if (!lock_) return;
    if (std::uncaught_exceptions() > exceptions_at_entry_) lock_->poisoned_.store(true);
    lock_->mutex_.unlock();
}

Result<StoreLock::Guard> StoreLock::lock(const char* busy_sentence) {
    if (poisoned_.load()) return fail(busy_sentence);
    mutex_.lock();
    // Checked again because the previous holder may have poisoned the lock while this call waited.
    if (poisoned_.load()) {
        mutex_.unlock();
        return fail(busy_sentence);
    }
    return Guard(*this);
}

}  // namespace ledora
