// CryptoMachine: Olm-encrypted to-device messages other than room keys.
#include "matrix/crypto/machine/machine_impl.h"

namespace mx::crypto {

// Looks the device up before encrypting, so an unknown device fails with nothing queued. An Olm
// error is passed on unchanged and queues nothing either.
Result<void> CryptoMachine::queue_encrypted_to_device(const std::string& user_id, const std::string& device_id,
                                                      std::string_view type, const json& content) {
    auto& d = *d_;
    const Device* device = d.find_device(user_id, device_id);
    if (!device) return fail(crypto_error(CryptoError::UnknownSenderDevice, "unknown device"));
    auto encrypted = d.olm_encrypt(*device, type, content);
    if (!encrypted) return std::unexpected(encrypted.error());
    // The body nests user id, then device id, then the encrypted content, so it names exactly one
    // recipient.
    d.to_device("m.room.encrypted", json{{user_id, {{device_id, *encrypted}}}}, false);
    return {};
}

}  // namespace mx::crypto
