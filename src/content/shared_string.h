#pragma once
// An immutable string shared by reference: display records and styles are copied often (every style
// push of the HTML reader copies the current link), and a copy must never copy long text.
#include <compare>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::content {

class SharedString {
public:
    SharedString() : text_(empty_text()) {}
    SharedString(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedString(const char* text) : SharedString(std::string(text)) {}

    const std::string& str() const { return *text_; }
    std::string_view view() const { return *text_; }
    operator std::string_view() const { return *text_; }
    bool empty() const { return text_->empty(); }
    std::size_t size() const { return text_->size(); }

    friend bool operator==(const SharedString& a, const SharedString& b) {
        return a.text_ == b.text_ || *a.text_ == *b.text_;
    }
    friend bool operator==(const SharedString& a, std::string_view b) { return *a.text_ == b; }

private:
    static const std::shared_ptr<const std::string>& empty_text() {
        static const auto e = std::make_shared<const std::string>();
        return e;
    }
    std::shared_ptr<const std::string> text_;
};

}  // namespace kivo::content
