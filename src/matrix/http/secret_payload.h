#pragma once
// Request bodies that carry a secret (a password, a token): serialized into wiped memory and
// zeroed in place once sent.
#include <QByteArray>

#include <nlohmann/json.hpp>

namespace mx::http {

using json = nlohmann::ordered_json;

// The serialized body of a sensitive request (a password, a token). It is one buffer of exact
// size that wipe() and the destructor zero in place, so every QByteArray sharing it (the
// network layer holds copies of bytes()) reads zeros afterwards; no intermediate text is left
// behind unwiped.
class SecretPayload {
public:
    explicit SecretPayload(const json& body);
    ~SecretPayload() { wipe(); }
    SecretPayload(const SecretPayload&) = delete;
    SecretPayload& operator=(const SecretPayload&) = delete;

    const QByteArray& bytes() const { return bytes_; }
    void wipe() noexcept;

private:
    QByteArray bytes_;
};

// Zeroes every string value of a JSON value in place (keys are names, never secrets).
void wipe_strings(json& value) noexcept;

}  // namespace mx::http
