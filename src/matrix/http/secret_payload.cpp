#include "matrix/http/secret_payload.h"

#include <new>

#include "matrix/core/secret.h"

namespace mx::http {

SecretPayload::SecretPayload(const json& body) {
    // Serialized straight into wiped storage; the serializer keeps a chunk of the text in its own
    // buffer, so its bytes are zeroed too once it is gone.
    using Serializer = nlohmann::detail::serializer<json>;
    SecretString::Storage text;
    alignas(Serializer) unsigned char place[sizeof(Serializer)];
    auto* serializer = new (place) Serializer(nlohmann::detail::output_adapter<char, SecretString::Storage>(text), ' ',
                                              json::error_handler_t::replace);
    serializer->dump(body, false, false, 0);
    serializer->~Serializer();
    mx::detail::cleanse(place, sizeof(place));
    bytes_ = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

void SecretPayload::wipe() noexcept {
    // In place, not through data(): that would detach and leave the shared copies as they were.
    if (!bytes_.isEmpty())
        mx::detail::cleanse(const_cast<char*>(bytes_.constData()), static_cast<std::size_t>(bytes_.size()));
}

void wipe_strings(json& value) noexcept {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        mx::detail::cleanse(s.data(), s.capacity());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_strings(item);
    }
}

}  // namespace mx::http
