#pragma once
// Secret material (tokens, passwords, keys, pickles). The memory is wiped whenever it is released,
// including buffers left behind by growth, and the types cannot be streamed or formatted, so a
// secret cannot end up in a log line or an error text by accident.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace mx {

namespace detail {
void cleanse(void* p, std::size_t n) noexcept;

template <class T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const CleansingAllocator<U>&) const noexcept {
        return true;
    }
};
}  // namespace detail

class SecretBytes {
public:
    using Storage = std::vector<std::uint8_t, detail::CleansingAllocator<std::uint8_t>>;

    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : v_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(std::size_t n) : v_(n) {}
    // Takes the bytes and wipes the source vector.
    static SecretBytes take(std::vector<std::uint8_t>& bytes);
    static SecretBytes take(std::vector<std::uint8_t>&& bytes) { return take(bytes); }

    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;
    ~SecretBytes() = default;

    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    const std::uint8_t* data() const { return v_.data(); }
    std::uint8_t* data() { return v_.data(); }
    std::span<const std::uint8_t> bytes() const { return {v_.data(), v_.size()}; }
    std::span<std::uint8_t> mutable_bytes() { return {v_.data(), v_.size()}; }
    void resize(std::size_t n) { v_.resize(n); }
    void clear() { cleanse_and_release(); }

    // Constant time.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b);

private:
    void cleanse_and_release();
    Storage v_;
};

class SecretString {
public:
    using Storage = std::basic_string<char, std::char_traits<char>, detail::CleansingAllocator<char>>;

    SecretString() = default;
    explicit SecretString(std::string_view s) : s_(s.begin(), s.end()) {}
    // Takes the text and wipes the source string.
    static SecretString take(std::string& s);
    static SecretString take(std::string&& s) { return take(s); }

    SecretString(const SecretString&) = default;
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe_inline(); }
    SecretString& operator=(const SecretString& o) {
        if (this != &o) {
            wipe_inline();
            s_ = o.s_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            wipe_inline();
            s_ = std::move(o.s_);
            o.wipe_inline();
        }
        return *this;
    }
    // Short strings live inside the object, where no allocator sees them.
    ~SecretString() { wipe_inline(); }

    std::size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    std::string_view view() const { return {s_.data(), s_.size()}; }
    const char* c_str() const { return s_.c_str(); }
    void append(std::string_view s) { s_.append(s.data(), s.size()); }
    void push_back(char c) { s_.push_back(c); }
    void clear() {
        wipe_inline();
        s_.clear();
    }

    friend bool operator==(const SecretString& a, const SecretString& b);

private:
    void wipe_inline() noexcept { detail::cleanse(s_.data(), s_.capacity()); }
    Storage s_;
};

}  // namespace mx

// Secrets have no text form: formatting one does not compile.
template <class Char>
struct fmt::formatter<mx::SecretBytes, Char> {
    formatter() = delete;
};
template <class Char>
struct fmt::formatter<mx::SecretString, Char> {
    formatter() = delete;
};
static_assert(!fmt::is_formattable<mx::SecretBytes>::value, "secrets must not be formattable");
static_assert(!fmt::is_formattable<mx::SecretString>::value, "secrets must not be formattable");
