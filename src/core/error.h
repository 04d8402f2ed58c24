#pragma once
// Program-wide error value: a chain of context texts over a cause. The cause may carry a typed
// payload (the Matrix layer puts its failure kind, HTTP status and errcode there).
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

class Error {
public:
    Error() : texts_{std::string{"неизвестная ошибка"}} {}
    explicit Error(std::string cause) : texts_{std::move(cause)} {}

    template <class P>
    static Error with_payload(std::string cause, P payload) {
        Error e(std::move(cause));
        e.payload_ = std::make_shared<const std::any>(std::move(payload));
        return e;
    }

    // Wraps the error in one more context text (the new outermost).
    Error context(std::string text) const& {
        Error e = *this;
        e.texts_.insert(e.texts_.begin(), std::move(text));
        return e;
    }
    Error context(std::string text) && {
        texts_.insert(texts_.begin(), std::move(text));
        return std::move(*this);
    }

    // Outermost first, joined with ": ", as views show it.
    std::string display() const {
        std::string out;
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            if (i) out += ": ";
            out += texts_[i];
        }
        return out;
    }

    const std::vector<std::string>& chain() const { return texts_; }
    const std::string& cause() const { return texts_.back(); }

    template <class P>
    const P* payload() const {
        return payload_ ? std::any_cast<P>(payload_.get()) : nullptr;
    }
    bool has_payload() const { return payload_ != nullptr; }

private:
    std::vector<std::string> texts_;  // outermost first, cause last
    std::shared_ptr<const std::any> payload_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string cause) { return std::unexpected<Error>(Error(std::move(cause))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Whether the error comes from a full disk (or a used-up quota): SQLite's SQLITE_FULL or the
// system's ENOSPC/EDQUOT anywhere in the chain. The layers below hand up only their texts.
bool is_disk_full(const Error& error);

// Adds a context text to a failed result and passes a good one through.
template <class T>
Result<T> with_context(Result<T> r, std::string text) {
    if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(text)));
    return r;
}

}  // namespace kivo
