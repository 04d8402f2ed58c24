#pragma once
// The memory behind one libolm object: allocated once, cleared with the object's own olm_clear_*
// and wiped when released. Moving keeps the address, so the libolm pointer stays valid.
#include <cstddef>
#include <utility>

#include "matrix/core/secret.h"

namespace mx::olm::detail {

template <class T, std::size_t (*Clear)(T*)>
class OlmBuffer {
public:
    OlmBuffer() = default;
    template <class Init>
    OlmBuffer(std::size_t size, Init init) : mem_(size) {
        ptr_ = init(mem_.data());
    }
    OlmBuffer(OlmBuffer&& o) noexcept : mem_(std::move(o.mem_)), ptr_(std::exchange(o.ptr_, nullptr)) {}
    OlmBuffer& operator=(OlmBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            mem_ = std::move(o.mem_);
            ptr_ = std::exchange(o.ptr_, nullptr);
        }
        return *this;
    }
    OlmBuffer(const OlmBuffer&) = delete;
    OlmBuffer& operator=(const OlmBuffer&) = delete;
    ~OlmBuffer() { reset(); }

    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    void reset() {
        if (ptr_) Clear(ptr_);
        ptr_ = nullptr;
        mem_.clear();
    }
    SecretBytes mem_;
    T* ptr_ = nullptr;
};

}  // namespace mx::olm::detail
