#pragma once
// What the security service tells the security dialog. Every update of a verification names its
// flow, so the dialog can drop what belongs to a flow it no longer follows.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "matrix/core/secret.h"

namespace kivo::security {

struct SecurityUpdate {
    enum class Kind {
        OwnDeviceState,      // state: 0 not yet known, 1 verified, 2 unverified
        RequestReceived,     // device_name, device_id
        RequestReady,        //
        SasEmojis,           // emojis: (symbol, Russian name), in the order to compare
        SasDecimals,         // decimals: three numbers
        SasConfirmed,        // we confirmed, the other side has not yet
        VerificationDone,    //
        VerificationFailed,  // text, shown as it is
        RecoveryKeyCreated,  // recovery_key: of the key storage a first sign-in set up, not kept yet
    };
    Kind kind = Kind::OwnDeviceState;
    std::string flow_id;  // empty for OwnDeviceState
    std::uint8_t state = 0;
    std::string device_name;
    std::string device_id;
    std::vector<std::pair<std::string, std::string>> emojis;
    std::vector<std::uint16_t> decimals;
    std::string text;
    mx::SecretString recovery_key;
};

}  // namespace kivo::security
